#include <gtest/gtest.h>

#include <cstdint>

#include "core/arena.h"
#include "fixtures/bytes.h"
#include "fixtures/webp.h"
#include "formats/decoder.h"
#include "formats/webp/libwebp.h"
#include "formats/webp/webp_header.h"

namespace tessary {
namespace {

using fixtures::Bytes;
using fixtures::ExactBuffer;
using fixtures::WebpKind;

constexpr uint64_t kArenaBlock = 1 << 20;

DecodeTarget target_for(uint32_t width, uint32_t height, bool rgba_if_transparent) {
  DecodeTarget target{width, height, 3, RowLayout::Padded, rgba_if_transparent, ImageStorage{}};
  return target;
}

// Every cut of every kind of file: refused before decoding when the header
// is incomplete, refused as truncated when the first frame is; decoded only
// when every byte the frame needs is there. Never a picture of a file cut
// inside its frame.
TEST(WebpDecode, EveryCutIsRefusedAsTruncatedOnceTheHeaderIsRead) {
  const Bytes rgba = fixtures::noise(12 * 10 * 4, 5);
  const Bytes lossless = fixtures::webp(rgba.data(), 12, 10, 4, WebpKind::Lossless);
  const Bytes second = fixtures::webp(rgba.data(), 12, 10, 3, WebpKind::Lossy);
  const Bytes files[] = {
      fixtures::webp(rgba.data(), 12, 10, 3, WebpKind::Lossy),
      fixtures::webp(rgba.data(), 12, 10, 3, WebpKind::Lossless),
      fixtures::webp(rgba.data(), 12, 10, 4, WebpKind::Lossy),
      lossless,
      fixtures::animated_webp(16, 14, {{fixtures::webp_image_chunks(lossless), 2, 4, 12, 10},
                                       {fixtures::webp_image_chunks(second), 0, 0, 12, 10}}),
  };
  for (const Bytes& file : files) {
    const auto whole = webp_layout(file.data(), file.size());
    ASSERT_TRUE(whole.has_value());
    int truncated = 0;
    for (size_t size = 1; size <= file.size(); ++size) {
      SCOPED_TRACE(size);
      const ExactBuffer buf(file, size);
      if (!webp_layout(buf.data(), buf.size())) continue;  // the gate refuses these
      Arena arena(kArenaBlock);
      const char* error = nullptr;
      const ImageView image = webp_decode(buf.data(), buf.size(),
                                          target_for(whole->canvas.width, whole->canvas.height,
                                                     true),
                                          arena, &error);
      if (size >= whole->first_frame_end) {
        EXPECT_TRUE(valid(image)) << error;
      } else {
        EXPECT_FALSE(valid(image));
        EXPECT_EQ(error, kTruncated);
        ++truncated;
      }
    }
    EXPECT_GT(truncated, 0);
  }
}

// The decoder is held to the dimensions the gate judged.
TEST(WebpDecode, RefusesAFrameOtherThanTheTargets) {
  const Bytes rgb = fixtures::noise(8 * 6 * 3, 9);
  const Bytes file = fixtures::webp(rgb.data(), 8, 6, 3, WebpKind::Lossless);
  for (const auto& [width, height] : {std::pair{8u, 5u}, {7u, 6u}, {9u, 6u}}) {
    Arena arena(kArenaBlock);
    const char* error = nullptr;
    EXPECT_FALSE(valid(webp_decode(file.data(), file.size(), target_for(width, height, false),
                                   arena, &error)));
    EXPECT_EQ(error, kFrameMismatch);
  }
  // A frame whose bitstream is larger than its ANMF rectangle says.
  const Bytes animated =
      fixtures::animated_webp(8, 6, {{fixtures::webp_image_chunks(file), 0, 0, 8, 5}});
  Arena arena(kArenaBlock);
  const char* error = nullptr;
  EXPECT_FALSE(valid(webp_decode(animated.data(), animated.size(), target_for(8, 6, false),
                                 arena, &error)));
  EXPECT_EQ(error, kFrameMismatch);
}

}  // namespace
}  // namespace tessary
