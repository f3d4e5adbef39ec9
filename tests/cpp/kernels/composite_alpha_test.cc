// composite_alpha on every instruction-set target compiled into the library,
// against a blend computed with a plain division.

// First, before any Highway header, so that this file sees the same
// HWY_TARGETS as the kernel source and SupportedAndGeneratedTargets() lists
// exactly the variants its dispatch table holds.
#include "kernels/targets.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures/targets.h"
#include "kernels/composite_alpha.h"

namespace tessary {
namespace {

using fixtures::for_each_target;

// What a viewer shows: the colour weighted by alpha plus the background
// weighted by the rest, divided by 255 and rounded to nearest. 255 is odd, so
// t / 255 is never exactly halfway and floor((2t + 255) / 510) is the rounding.
uint8_t blend(uint8_t c, uint8_t a, uint8_t bg) {
  const uint32_t t = uint32_t{c} * a + uint32_t{bg} * (255 - a);
  return static_cast<uint8_t>((2 * t + 255) / 510);
}

constexpr uint8_t kSentinel = 0xA5;
constexpr uint64_t kGuard = 64;

// Source and destination in separate buffers, each with kGuard sentinel bytes
// around it and `pad` sentinel bytes after every row.
struct Buffers {
  uint32_t width, height, rgba_stride, rgb_stride;
  std::vector<uint8_t> rgba, rgb;

  Buffers(uint32_t w, uint32_t h, uint32_t rgba_pad, uint32_t rgb_pad)
      : width(w),
        height(h),
        rgba_stride(4 * w + rgba_pad),
        rgb_stride(3 * w + rgb_pad),
        rgba(2 * kGuard + uint64_t{rgba_stride} * h, kSentinel),
        rgb(2 * kGuard + uint64_t{rgb_stride} * h, kSentinel) {}

  uint8_t* in(uint32_t x, uint32_t y) {
    return rgba.data() + kGuard + uint64_t{y} * rgba_stride + 4 * uint64_t{x};
  }
  uint8_t* out(uint32_t x, uint32_t y) {
    return rgb.data() + kGuard + uint64_t{y} * rgb_stride + 3 * uint64_t{x};
  }
  void run(uint8_t r, uint8_t g, uint8_t b) {
    composite_alpha(rgba.data() + kGuard, rgba_stride, rgb.data() + kGuard, rgb_stride, width,
                    height, r, g, b);
  }
};

// Every destination byte that is not a sample still holds the sentinel.
::testing::AssertionResult only_samples_written(const std::vector<uint8_t>& buf,
                                                uint32_t stride, uint32_t row_bytes,
                                                uint32_t height) {
  for (uint64_t i = 0; i < buf.size(); ++i) {
    const bool inside = i >= kGuard && i - kGuard < uint64_t{stride} * height;
    const bool sample = inside && (i - kGuard) % stride < row_bytes;
    if (!sample && buf[i] != kSentinel)
      return ::testing::AssertionFailure() << "byte outside the samples at offset " << i
                                           << " changed to " << int{buf[i]};
  }
  return ::testing::AssertionSuccess();
}

// Alpha mostly at the extremes, where a wrong rounding or a swapped weight
// shows first, and uniform otherwise.
uint8_t random_alpha(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return 255;
    default: return static_cast<uint8_t>(rng());
  }
}

TEST(CompositeAlpha, EveryTargetMatchesTheReferenceOnRandomRows) {
  struct Pads {
    uint32_t rgba, rgb;
  };
  // Tight rows; rows that start unaligned; rows with a wide gap.
  const Pads pads[] = {{0, 0}, {5, 7}, {64, 1}};
  for_each_target([&] {
    for (uint32_t w = 1; w <= 70; ++w)
      for (uint32_t h : {1u, 3u})
        for (const Pads& pad : pads) {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << " pads " << pad.rgba << "/"
                                            << pad.rgb);
          std::mt19937 rng(w * 977 + h * 31 + pad.rgba);
          Buffers buf(w, h, pad.rgba, pad.rgb);
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              uint8_t* p = buf.in(x, y);
              for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(rng());
              p[3] = random_alpha(rng);
            }
          const uint8_t bg[3] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng())};
          const std::vector<uint8_t> source = buf.rgba;
          buf.run(bg[0], bg[1], bg[2]);
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
              for (int k = 0; k < 3; ++k) {
                const uint8_t* p = buf.in(x, y);
                ASSERT_EQ(buf.out(x, y)[k], blend(p[k], p[3], bg[k]))
                    << "x=" << x << " y=" << y << " channel " << k;
              }
          ASSERT_TRUE(only_samples_written(buf.rgb, buf.rgb_stride, 3 * w, h));
          ASSERT_EQ(buf.rgba, source) << "the source changed";
        }
  });
}

TEST(CompositeAlpha, EveryTargetWorksInPlace) {
  for_each_target([] {
    for (uint32_t w = 1; w <= 70; ++w)
      for (uint32_t pad : {0u, 9u}) {
        SCOPED_TRACE(::testing::Message() << "width " << w << " pad " << pad);
        const uint32_t h = 3, stride = 4 * w + pad;
        std::mt19937 rng(w * 13 + pad);
        std::vector<uint8_t> buf(2 * kGuard + uint64_t{stride} * h, kSentinel);
        uint8_t* image = buf.data() + kGuard;
        std::vector<uint8_t> want;
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = image + uint64_t{y} * stride + 4 * x;
            for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(rng());
            p[3] = random_alpha(rng);
          }
        const uint8_t bg[3] = {17, 200, 255};
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) {
              const uint8_t* p = image + uint64_t{y} * stride + 4 * x;
              want.push_back(blend(p[k], p[3], bg[k]));
            }
        composite_alpha(image, stride, image, stride, w, h, bg[0], bg[1], bg[2]);
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
              ASSERT_EQ(image[uint64_t{y} * stride + 3 * x + k], want[(y * w + x) * 3 + k])
                  << "x=" << x << " y=" << y << " channel " << k;
        // Bytes past the input row (4 * width) are no one's.
        ASSERT_TRUE(only_samples_written(buf, stride, 4 * w, h));
      }
  });
}

// Every (colour, alpha, background) triple through the kernel itself: one row
// of all 65,536 (colour, alpha) pairs per background value, the three channels
// each getting the pairs in a different arrangement.
TEST(CompositeAlpha, EveryTargetIsExactForEveryColourAlphaAndBackground) {
  constexpr uint32_t kWidth = 65536;
  std::vector<uint8_t> rgba(4 * kWidth), rgb(3 * kWidth);
  for (uint32_t i = 0; i < kWidth; ++i) {
    const uint8_t c = static_cast<uint8_t>(i), a = static_cast<uint8_t>(i >> 8);
    rgba[4 * i + 0] = c;
    rgba[4 * i + 1] = static_cast<uint8_t>(255 - c);
    rgba[4 * i + 2] = static_cast<uint8_t>(c ^ 0x5A);
    rgba[4 * i + 3] = a;
  }
  for_each_target([&] {
    for (uint32_t bg = 0; bg < 256; ++bg) {
      const uint8_t bgs[3] = {static_cast<uint8_t>(bg), static_cast<uint8_t>(255 - bg),
                              static_cast<uint8_t>(bg ^ 0xC3)};
      composite_alpha(rgba.data(), 4 * kWidth, rgb.data(), 3 * kWidth, kWidth, 1, bgs[0],
                      bgs[1], bgs[2]);
      for (uint32_t i = 0; i < kWidth; ++i)
        for (int k = 0; k < 3; ++k)
          if (rgb[3 * i + k] != blend(rgba[4 * i + k], rgba[4 * i + 3], bgs[k]))
            FAIL() << "colour " << int{rgba[4 * i + k]} << " alpha " << int{rgba[4 * i + 3]}
                   << " background " << int{bgs[k]} << ": got " << int{rgb[3 * i + k]}
                   << ", want " << int{blend(rgba[4 * i + k], rgba[4 * i + 3], bgs[k])};
    }
  });
}

// A picture that looks empty in a viewer: every pixel fully transparent, with
// black "text" strokes hidden in the colour channels of a white field.
TEST(CompositeAlpha, InvisibleTextDisappearsOnWhite) {
  constexpr uint32_t w = 64, h = 16;
  std::vector<uint8_t> rgba(4 * w * h);
  uint32_t text_pixels = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Vertical strokes two pixels wide and a bar across the middle.
      const bool ink = (y >= 3 && y < 13 && x % 8 < 2) || (y == 8 && x >= 4 && x < 60);
      text_pixels += ink;
      uint8_t* p = &rgba[4 * (y * w + x)];
      p[0] = p[1] = p[2] = ink ? 0 : 255;
      p[3] = 0;
    }
  ASSERT_GT(text_pixels, 100u);
  for_each_target([&] {
    std::vector<uint8_t> rgb(3 * w * h, 0);
    composite_alpha(rgba.data(), 4 * w, rgb.data(), 3 * w, w, h, 255, 255, 255);
    EXPECT_EQ(rgb, std::vector<uint8_t>(3 * w * h, 255));
    // On any other background too, only the background is left.
    composite_alpha(rgba.data(), 4 * w, rgb.data(), 3 * w, w, h, 10, 20, 30);
    for (uint32_t i = 0; i < w * h; ++i) {
      ASSERT_EQ(rgb[3 * i + 0], 10);
      ASSERT_EQ(rgb[3 * i + 1], 20);
      ASSERT_EQ(rgb[3 * i + 2], 30);
    }
  });
}

TEST(CompositeAlpha, OpaquePixelsKeepTheirColourExactly) {
  constexpr uint32_t w = 67, h = 5;
  std::mt19937 rng(7);
  std::vector<uint8_t> rgba(4 * w * h), want;
  for (uint32_t i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k) {
      rgba[4 * i + k] = static_cast<uint8_t>(rng());
      want.push_back(rgba[4 * i + k]);
    }
    rgba[4 * i + 3] = 255;
  }
  for_each_target([&] {
    for (uint8_t bg : {0, 128, 255}) {
      std::vector<uint8_t> rgb(3 * w * h, 0x77);
      composite_alpha(rgba.data(), 4 * w, rgb.data(), 3 * w, w, h, bg, bg, bg);
      EXPECT_EQ(rgb, want) << "background " << int{bg};
    }
  });
}

TEST(CompositeAlpha, AnEmptyImageTouchesNothing) {
  std::vector<uint8_t> rgba(64, 0x11), rgb(64, kSentinel);
  for_each_target([&] {
    composite_alpha(rgba.data(), 16, rgb.data(), 12, 0, 4, 1, 2, 3);
    composite_alpha(rgba.data(), 16, rgb.data(), 12, 4, 0, 1, 2, 3);
    EXPECT_EQ(rgb, std::vector<uint8_t>(64, kSentinel));
  });
}

}  // namespace
}  // namespace tessary
