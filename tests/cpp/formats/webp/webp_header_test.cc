#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fixtures/bytes.h"
#include "fixtures/webp.h"
#include "formats/format.h"
#include "formats/webp/webp_header.h"

namespace tessary {
namespace {

using fixtures::Bytes;
using fixtures::cat;
using fixtures::ExactBuffer;
using fixtures::riff_chunk;
using fixtures::riff_webp;
using fixtures::WebpFrame;
using fixtures::WebpKind;

Bytes encoded(uint32_t width, uint32_t height, uint32_t channels, WebpKind kind) {
  const Bytes pixels = fixtures::noise(uint64_t{width} * height * channels, width + height);
  return fixtures::webp(pixels.data(), width, height, channels, kind);
}

std::optional<WebpLayout> layout_of(const Bytes& bytes, size_t size) {
  const ExactBuffer buf(bytes, size);
  return webp_layout(buf.data(), buf.size());
}
std::optional<WebpLayout> layout_of(const Bytes& bytes) { return layout_of(bytes, bytes.size()); }

void set_le32(Bytes& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The canvas and what the first frame is, for every kind of file an encoder
// writes and for animations assembled around its frames.
TEST(WebpLayout, CanvasAndFirstFrameOfEveryKind) {
  const Bytes lossy = encoded(33, 17, 3, WebpKind::Lossy);
  const Bytes lossless = encoded(5, 300, 3, WebpKind::Lossless);
  const Bytes lossy_alpha = encoded(20, 10, 4, WebpKind::Lossy);
  const Bytes lossless_alpha = encoded(7, 9, 4, WebpKind::Lossless);
  const WebpFrame first{fixtures::webp_image_chunks(lossless_alpha), 4, 2, 7, 9};
  const WebpFrame second{fixtures::webp_image_chunks(lossy), 0, 0, 33, 17};
  const Bytes animated = fixtures::animated_webp(40, 30, {first, second});

  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t width, height;
    bool animated, alpha;
  } cases[] = {
      {"VP8", lossy, 33, 17, false, false},
      {"VP8L", lossless, 5, 300, false, false},
      {"VP8X with ALPH", lossy_alpha, 20, 10, false, true},
      {"VP8L with alpha", lossless_alpha, 7, 9, false, true},
      {"animation", animated, 40, 30, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = layout_of(c.bytes);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->canvas.width, c.width);
    EXPECT_EQ(layout->canvas.height, c.height);
    EXPECT_EQ(layout->animated, c.animated);
    EXPECT_EQ(layout->alpha, c.alpha);
    const auto dims = parse_header_dimensions(c.bytes.data(), c.bytes.size(), ImageFormat::Webp);
    ASSERT_TRUE(dims.has_value());
    EXPECT_EQ(dims->width, c.width);
    if (!c.animated) EXPECT_EQ(layout->first_frame_end, c.bytes.size());
  }

  // The first ANMF's frame: its rectangle, and its image chunks exactly.
  const auto layout = layout_of(animated);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->frame_x, 4u);
  EXPECT_EQ(layout->frame_y, 2u);
  EXPECT_EQ(layout->frame_width, 7u);
  EXPECT_EQ(layout->frame_height, 9u);
  ASSERT_EQ(layout->frame_size, first.image.size());
  EXPECT_EQ(Bytes(animated.begin() + layout->frame_offset,
                  animated.begin() + layout->frame_offset + layout->frame_size),
            first.image);
  EXPECT_LT(layout->first_frame_end, animated.size()) << "the second frame is not needed";
}

// Sizes that lie, headers that are not what they claim, frames off the canvas:
// no layout. A file cut inside a chunk's payload still has one, whose first
// frame ends past the data.
TEST(WebpLayout, LiesAndDamageAreRefused) {
  const Bytes lossy = encoded(16, 16, 3, WebpKind::Lossy);
  const Bytes lossless = encoded(16, 16, 3, WebpKind::Lossless);
  const Bytes frame = fixtures::webp_image_chunks(lossless);
  Bytes chunk_past_riff = lossy;
  set_le32(chunk_past_riff, 16, static_cast<uint32_t>(lossy.size()));  // VP8 size > container
  Bytes riff_too_small = lossy;
  set_le32(riff_too_small, 4, 4);  // "WEBP" and no chunk
  Bytes riff_huge_size = lossy;
  set_le32(riff_huge_size, 4, 0xFFFFFFF0u);  // a container larger than the file: cut short
  Bytes not_key_frame = lossy;
  not_key_frame[20] |= 1;
  Bytes bad_start_code = lossy;
  bad_start_code[23] = 0x9C;
  Bytes vp8l_signature = lossless;
  vp8l_signature[20] = 0x2E;
  Bytes vp8l_version = lossless;
  vp8l_version[24] |= 0x20;
  const Bytes unknown_first = riff_webp(cat({riff_chunk("ICCP", Bytes(20, 1)),
                                             fixtures::webp_image_chunks(lossy)}));
  const Bytes off_canvas = fixtures::animated_webp(20, 20, {{frame, 6, 0, 16, 16}});
  const Bytes no_frame = fixtures::animated_webp(20, 20, {});
  Bytes anmf_short = fixtures::animated_webp(20, 20, {{frame, 0, 0, 16, 16}});
  set_le32(anmf_short, 12 + 18 + 14 + 4, 12);  // ANMF shorter than its own header

  struct Case {
    const char* what;
    Bytes bytes;
    size_t size;
  } refused[] = {
      {"chunk past the container", chunk_past_riff, chunk_past_riff.size()},
      {"container without a chunk", riff_too_small, riff_too_small.size()},
      {"VP8 inter frame", not_key_frame, not_key_frame.size()},
      {"VP8 start code", bad_start_code, bad_start_code.size()},
      {"VP8L signature", vp8l_signature, vp8l_signature.size()},
      {"VP8L version", vp8l_version, vp8l_version.size()},
      {"unknown chunk first", unknown_first, unknown_first.size()},
      {"frame off the canvas", off_canvas, off_canvas.size()},
      {"animation without a frame", no_frame, no_frame.size()},
      {"ANMF shorter than its header", anmf_short, anmf_short.size()},
      {"RIFF header alone", lossy, 12},
      {"cut in the first chunk header", lossy, 19},
      {"cut in the VP8 frame header", lossy, 29},
      {"cut in the VP8L header", lossless, 24},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(layout_of(c.bytes, c.size).has_value()) << c.what;
  }

  const auto cut = layout_of(lossy, 40);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->first_frame_end, lossy.size());
  const auto huge = layout_of(riff_huge_size);
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(huge->first_frame_end, riff_huge_size.size());
}

// Every prefix of every kind of file is either refused or read with the
// canvas of the whole file, its first frame never ending before the data
// does unless the frame is complete; each read stays inside the prefix
// (AddressSanitizer sees the exact buffer).
TEST(WebpLayout, EveryPrefixIsReadInsideItself) {
  const Bytes lossless = encoded(6, 5, 4, WebpKind::Lossless);
  const Bytes files[] = {
      encoded(9, 7, 3, WebpKind::Lossy), lossless, encoded(9, 7, 4, WebpKind::Lossy),
      fixtures::animated_webp(10, 10, {{fixtures::webp_image_chunks(lossless), 2, 4, 6, 5}}),
  };
  for (const Bytes& file : files) {
    const auto whole = layout_of(file);
    ASSERT_TRUE(whole.has_value());
    for (size_t size = 0; size < file.size(); ++size) {
      SCOPED_TRACE(size);
      const auto cut = layout_of(file, size);
      if (!cut) continue;
      EXPECT_EQ(cut->canvas.width, whole->canvas.width);
      EXPECT_EQ(cut->canvas.height, whole->canvas.height);
      EXPECT_EQ(cut->first_frame_end, whole->first_frame_end);
    }
  }
}

}  // namespace
}  // namespace tessary
