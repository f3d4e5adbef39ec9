#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "fixtures/bytes.h"
#include "fixtures/gif.h"
#include "formats/format.h"
#include "formats/gif/gif_header.h"

namespace tessary {
namespace {

using fixtures::Bytes;
using fixtures::ExactBuffer;
using fixtures::GifFrame;
using fixtures::GifPicture;

const std::vector<uint8_t> kPalette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};

GifFrame frame(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  return GifFrame{left, top, width, height, fixtures::noise(width * height, 3), {}, false, -1};
}

Bytes gif_with(uint32_t width, uint32_t height, std::vector<GifFrame> frames,
               std::vector<uint8_t> palette = kPalette) {
  for (GifFrame& f : frames)
    for (uint8_t& i : f.indices) i %= 4;
  return fixtures::gif(GifPicture{width, height, std::move(palette), 0, std::move(frames)});
}

std::optional<GifLayout> layout_of(const Bytes& bytes, size_t size) {
  const ExactBuffer buf(bytes, size);
  return gif_layout(buf.data(), buf.size());
}

void set_le16(Bytes& bytes, size_t at, uint16_t v) {
  bytes[at] = static_cast<uint8_t>(v);
  bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(GifLayout, ScreenAndFirstFrame) {
  GifFrame transparent = frame(3, 4, 5, 6);
  transparent.transparent = 2;
  GifFrame local = frame(0, 0, 10, 10);
  local.palette = {9, 9, 9, 8, 8, 8};
  GifFrame interlaced = frame(1, 1, 9, 20);
  interlaced.interlace = true;
  struct Case {
    const char* what;
    Bytes bytes;
    GifLayout expected;
  } cases[] = {
      {"GIF87a, one frame", gif_with(10, 10, {frame(0, 0, 10, 10)}), {{10, 10}, 0, 0, 10, 10}},
      {"GIF89a, graphic control block first", gif_with(20, 30, {transparent, frame(0, 0, 20, 30)}),
       {{20, 30}, 3, 4, 5, 6}},
      {"local table, no global one", gif_with(10, 10, {local}, {}), {{10, 10}, 0, 0, 10, 10}},
      {"interlaced frame at the corner", gif_with(10, 21, {interlaced}), {{10, 21}, 1, 1, 9, 20}},
      {"largest screen", gif_with(65535, 3, {frame(65534, 2, 1, 1)}),
       {{65535, 3}, 65534, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    const auto layout = layout_of(c.bytes, c.bytes.size());
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->screen.width, c.expected.screen.width);
    EXPECT_EQ(layout->screen.height, c.expected.screen.height);
    EXPECT_EQ(layout->frame_left, c.expected.frame_left);
    EXPECT_EQ(layout->frame_top, c.expected.frame_top);
    EXPECT_EQ(layout->frame_width, c.expected.frame_width);
    EXPECT_EQ(layout->frame_height, c.expected.frame_height);
    const auto dims = parse_header_dimensions(c.bytes.data(), c.bytes.size(), ImageFormat::Gif);
    ASSERT_TRUE(dims.has_value());
    EXPECT_EQ(dims->width, c.expected.screen.width);
  }
}

// A first frame off the screen or without pixels, no frame before the
// trailer, an unknown block, a file that ends first: no layout.
TEST(GifLayout, FramesOffTheScreenAndDamageAreRefused) {
  const Bytes plain = gif_with(10, 10, {frame(0, 0, 10, 10)});
  // The descriptor of the first frame follows the screen and the 4-entry table.
  const size_t descriptor = 13 + 12;
  ASSERT_EQ(plain[descriptor], 0x2C);
  auto with_field = [&](size_t field, uint16_t value) {
    Bytes out = plain;
    set_le16(out, descriptor + 1 + field, value);
    return out;
  };
  Bytes trailer_first = plain;
  trailer_first[descriptor] = 0x3B;
  Bytes unknown_block = plain;
  unknown_block[descriptor] = 0x2D;
  Bytes screen_zero = plain;
  set_le16(screen_zero, 6, 0);
  GifFrame second = frame(0, 0, 10, 10);
  second.transparent = 1;
  const Bytes extension_first = gif_with(10, 10, {second});

  struct Case {
    const char* what;
    Bytes bytes;
    size_t size;
  } cases[] = {
      {"frame right of the screen", with_field(0, 1), plain.size()},
      {"frame below the screen", with_field(2, 5), plain.size()},
      {"frame wider than the screen", with_field(4, 11), plain.size()},
      {"frame without rows", with_field(6, 0), plain.size()},
      {"frame without columns", with_field(4, 0), plain.size()},
      {"left edge wraps 16 bits", with_field(0, 65535), plain.size()},
      {"screen of zero width", screen_zero, plain.size()},
      {"trailer before any frame", trailer_first, plain.size()},
      {"unknown block", unknown_block, plain.size()},
      {"signature alone", plain, 6},
      {"screen descriptor cut", plain, 12},
      {"colour table cut", plain, 20},
      {"descriptor cut", plain, descriptor + 9},
      {"cut inside the graphic control block", extension_first, 13 + 12 + 5},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(layout_of(c.bytes, c.size).has_value()) << c.what;
  }
  EXPECT_TRUE(layout_of(plain, descriptor + 10).has_value()) << "the descriptor is all it needs";
}

}  // namespace
}  // namespace tessary
