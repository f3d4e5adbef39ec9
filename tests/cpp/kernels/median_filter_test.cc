// The 3x3 median kernels and stage on every instruction-set target compiled
// into the library, each checked against a direct, obviously correct
// rendering of the median.

// First, before any Highway header: this file then sees the same HWY_TARGETS
// as the kernel sources.
#include "kernels/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/image_view.h"
#include "fixtures/guarded_image.h"
#include "fixtures/median_reference.h"
#include "fixtures/targets.h"
#include "fixtures/views.h"
#include "kernels/median_filter.h"

namespace tessary {
namespace {

using fixtures::Content;
using fixtures::content_name;
using fixtures::expect_empty;
using fixtures::fill;
using fixtures::for_each_target;
using fixtures::Image;
using fixtures::kChannels;
using fixtures::kPads;
using fixtures::kWidths;
using fixtures::same_samples;
using fixtures::kContents;
using fixtures::packed_rows;


#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr uint32_t kHeights[] = {1, 2, 3, 4, 7};

// Clamp the nine coordinates, sort the nine samples, take the fifth smallest.
std::vector<uint8_t> reference_median(const Image& img) {
  const auto clamp = [](int64_t v, uint32_t n) {
    return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), n - 1));
  };
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < img.height(); ++y) {
    for (uint32_t x = 0; x < img.width(); ++x) {
      for (uint32_t k = 0; k < img.channels(); ++k) {
        uint8_t nine[9];
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            nine[n++] = img.at(clamp(int64_t{x} + dx, img.width()),
                               clamp(int64_t{y} + dy, img.height()), k);
        std::sort(nine, nine + 9);
        out.push_back(nine[4]);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Median kernels against the definition

enum class Route { SingleChannel, MultiChannel, Scalar, Stage };

const char* route_name(Route r) {
  switch (r) {
    case Route::SingleChannel: return "median3x3_single_channel";
    case Route::MultiChannel: return "median3x3_multi_channel";
    case Route::Scalar: return "fixtures::median3x3_scalar";
    case Route::Stage: return "median_filter_3x3";
  }
  return "?";
}

std::vector<Route> routes_for(uint32_t channels) {
  if (channels == 1)
    return {Route::SingleChannel, Route::MultiChannel, Route::Scalar, Route::Stage};
  return {Route::MultiChannel, Route::Scalar, Route::Stage};
}

// Filters `src` through one route and checks the result against `want`. The
// kernels write into a sentinel-filled destination with padded, unaligned
// rows; the stage into its arena. The source must come out unchanged.
void check_route(Route route, Image& src, const std::vector<uint8_t>& want) {
  SCOPED_TRACE(route_name(route));
  const std::vector<uint8_t> src_before = src.bytes();
  const uint32_t w = src.width(), h = src.height(), c = src.channels();
  if (route == Route::Stage) {
    Arena arena(1 << 20);
    const ImageView out = median_filter_3x3(src.view(), arena);
    ASSERT_NE(out.pixels, nullptr);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.channels, c);
    EXPECT_EQ(out.stride, (w * c + 63) & ~uint32_t{63});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.pixels) % 64, 0u);
    EXPECT_TRUE(same_samples(packed_rows(out), want, w, c));
  } else {
    Image dst(w, h, c, 13);
    switch (route) {
      case Route::SingleChannel:
        median3x3_single_channel(src.data(), dst.data(), w, h, src.stride(), dst.stride());
        break;
      case Route::MultiChannel:
        median3x3_multi_channel(src.data(), dst.data(), w, h, c, src.stride(), dst.stride());
        break;
      default:
        fixtures::median3x3_scalar(src.data(), dst.data(), w, h, c, src.stride(), dst.stride());
        break;
    }
    EXPECT_TRUE(same_samples(dst.samples(), want, w, c));
    EXPECT_TRUE(dst.padding_untouched());
  }
  EXPECT_EQ(src.bytes(), src_before) << "the source was modified";
}

// Single- and multi-channel kernels, the same network one sample at a time
// (fixtures/median_reference.h) and the stage all agree with the definition, and so with one another, on every target.
TEST(Median3x3, EveryRouteAndTargetMatchesTheDefinition) {
  for_each_target([] {
    for (uint32_t c : kChannels)
      for (uint32_t w : kWidths)
        for (uint32_t h : kHeights)
          for (uint32_t pad : kPads)
            for (Content content : kContents) {
              SCOPED_TRACE(::testing::Message() << w << "x" << h << "x" << c << " pad " << pad
                                                << " " << content_name(content));
              Image src(w, h, c, pad);
              fill(src, content, w * 7919 + h * 31 + c * 3 + pad);
              const std::vector<uint8_t> want = reference_median(src);
              for (Route route : routes_for(c)) {
                check_route(route, src, want);
                if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
              }
            }
  });
}

// A band cut from a taller picture, given the rows around it where it has
// them, gives the whole picture's rows there; the mask clears the same bits
// of each as masking afterwards does. Top, middle, bottom and whole-picture
// bands, on every target.
TEST(Median3x3, BandsWithTheirNeighboursMatchTheWholePicture) {
  constexpr uint32_t kHeight = 7;
  const struct {
    uint32_t first, count;
  } bands[] = {{0, 3}, {3, 2}, {5, 2}, {0, kHeight}, {6, 1}};
  for_each_target([&] {
    for (uint32_t c : kChannels)
      for (uint32_t w : kWidths)
        for (const uint8_t mask : {uint8_t{0xFF}, uint8_t{0xF8}, uint8_t{0x80}}) {
          SCOPED_TRACE(::testing::Message() << w << "x" << kHeight << "x" << c << " mask "
                                            << int{mask});
          Image src(w, kHeight, c, 5);
          fill(src, kContents[0], w * 31 + c);
          std::vector<uint8_t> want = reference_median(src);
          for (uint8_t& v : want) v &= mask;
          const uint64_t row = uint64_t{w} * c;
          for (const auto& band : bands) {
            Image dst(w, band.count, c, 13);
            median3x3_band(src.data() + uint64_t{band.first} * src.stride(), dst.data(), w,
                           band.count, c, src.stride(), dst.stride(), band.first > 0,
                           band.first + band.count < kHeight, mask);
            const std::vector<uint8_t> part(want.begin() + band.first * row,
                                            want.begin() + (band.first + band.count) * row);
            EXPECT_TRUE(same_samples(dst.samples(), part, w, c)) << "rows from " << band.first;
            EXPECT_TRUE(dst.padding_untouched());
          }
          if (::testing::Test::HasFailure()) return;
        }
  });
}

// ---------------------------------------------------------------------------
// Small pictures whose result is known by hand

struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> v;  // single channel, row-major
};

Picture blank(uint32_t w, uint32_t h) { return Picture{w, h, std::vector<uint8_t>(w * h, 0)}; }

Picture with_columns(uint32_t w, uint32_t h, std::initializer_list<uint32_t> cols) {
  Picture p = blank(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x : cols) p.v[y * w + x] = 255;
  return p;
}

Picture with_dots(uint32_t w, uint32_t h,
                  std::initializer_list<std::pair<uint32_t, uint32_t>> dots) {
  Picture p = blank(w, h);
  for (auto [x, y] : dots) p.v[y * w + x] = 255;
  return p;
}

struct MedianCase {
  std::string name;
  Picture in, want;
};

std::vector<MedianCase> hand_cases() {
  std::vector<MedianCase> cases = {
      {"1x1", {1, 1, {77}}, {1, 1, {77}}},
      {"column 5,200,7,9", {1, 4, {5, 200, 7, 9}}, {1, 4, {5, 7, 9, 9}}},
      {"row 5,200,7,9", {4, 1, {5, 200, 7, 9}}, {4, 1, {5, 7, 9, 9}}},
      {"2x2", {2, 2, {10, 20, 30, 40}}, {2, 2, {20, 20, 30, 30}}},
      {"constant 40x5", {40, 5, std::vector<uint8_t>(200, 0x5C)},
       {40, 5, std::vector<uint8_t>(200, 0x5C)}},
      {"1-px vertical line in column 3", with_columns(7, 7, {3}), blank(7, 7)},
      {"2-px vertical line in columns 3 and 4", with_columns(7, 7, {3, 4}),
       with_columns(7, 7, {3, 4})},
      // Clamping counts the edge column twice in each window.
      {"1-px line along the left edge", with_columns(7, 7, {0}), with_columns(7, 7, {0})},
      {"1-px line along the right edge", with_columns(7, 7, {6}), with_columns(7, 7, {6})},
      {"2x2 block in the top-left corner",
       with_dots(7, 7, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}),
       with_dots(7, 7, {{0, 0}, {1, 0}, {0, 1}})},
      // Wide enough for the vector loops: the same lines away from the borders
      // of a 70-wide picture, plus both edge lines.
      {"lines across a 70-wide picture", with_columns(70, 5, {0, 20, 21, 40, 55, 69}),
       with_columns(70, 5, {0, 20, 21, 69})},
  };
  // A lone 255 vanishes in the interior, on each edge and in each corner.
  for (uint32_t x : {0u, 2u, 4u}) {
    for (uint32_t y : {0u, 2u, 4u}) {
      cases.push_back({"dot at (" + std::to_string(x) + "," + std::to_string(y) + ")",
                       with_dots(5, 5, {{x, y}}), blank(5, 5)});
    }
  }
  cases.push_back({"dot in a 40-wide row", with_dots(40, 3, {{21, 1}}), blank(40, 3)});
  return cases;
}

// Interleaves the picture with its negative: channel k holds the picture for
// even k and 255 minus it for odd k. The median of nine commutes with
// v -> 255 - v, so the expected output interleaves the same way.
Image interleaved(const Picture& p, uint32_t channels, uint32_t pad) {
  Image img(p.w, p.h, channels, pad);
  for (uint32_t y = 0; y < p.h; ++y)
    for (uint32_t x = 0; x < p.w; ++x)
      for (uint32_t k = 0; k < channels; ++k) {
        const uint8_t v = p.v[y * p.w + x];
        img.at(x, y, k) = (k & 1) ? static_cast<uint8_t>(255 - v) : v;
      }
  return img;
}

TEST(Median3x3, HandComputedPictures) {
  const std::vector<MedianCase> cases = hand_cases();
  for_each_target([&] {
    for (const MedianCase& t : cases) {
      ASSERT_EQ(t.in.v.size(), uint64_t{t.in.w} * t.in.h) << t.name;
      for (uint32_t c : kChannels) {
        SCOPED_TRACE(t.name + ", " + std::to_string(c) + " channel(s)");
        // A 1x1 image sits in a 64-byte row, as the decoder lays it out.
        Image src = interleaved(t.in, c, t.in.w == 1 && t.in.h == 1 ? 64 - c : 5);
        const Image expected = interleaved(t.want, c, 0);
        for (Route route : routes_for(c)) check_route(route, src, expected.samples());
      }
    }
  });
}

TEST(Median3x3, ChannelsAreFilteredIndependently) {
  for_each_target([] {
    for (uint32_t c : {3u, 4u}) {
      for (Route route : {Route::MultiChannel, Route::Stage}) {
        SCOPED_TRACE(::testing::Message() << c << " channels, " << route_name(route));
        Image base(41, 6, c, 3);
        fill(base, Content::Random, 99 + c);
        const std::vector<uint8_t> base_out = reference_median(base);
        for (uint32_t changed = 0; changed < c; ++changed) {
          SCOPED_TRACE(::testing::Message() << "changed channel " << changed);
          Image src = base;
          std::mt19937 rng(changed + 1000);
          for (uint32_t y = 0; y < src.height(); ++y)
            for (uint32_t x = 0; x < src.width(); ++x)
              src.at(x, y, changed) = static_cast<uint8_t>(rng());

          std::vector<uint8_t> out;
          if (route == Route::Stage) {
            Arena arena(1 << 20);
            const ImageView v = median_filter_3x3(src.view(), arena);
            ASSERT_NE(v.pixels, nullptr);
            out = packed_rows(v);
          } else {
            Image dst(src.width(), src.height(), c, 0);
            median3x3_multi_channel(src.data(), dst.data(), src.width(), src.height(), c,
                                    src.stride(), dst.stride());
            out = dst.samples();
          }
          bool changed_channel_moved = false;
          for (uint64_t i = 0; i < out.size(); ++i) {
            if (i % c == changed) {
              changed_channel_moved |= out[i] != base_out[i];
            } else {
              ASSERT_EQ(out[i], base_out[i]) << "sample " << i / c << " channel " << i % c;
            }
          }
          EXPECT_TRUE(changed_channel_moved);
        }
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The stage's output view and its failures

TEST(MedianFilterStage, OutputRowsArePaddedToSixtyFourBytes) {
  struct Case {
    uint32_t w, c, stride;
  };
  const Case cases[] = {{1, 1, 64},  {64, 1, 64},  {65, 1, 128}, {22, 3, 128}, {64, 3, 192},
                        {1, 3, 64},  {1, 4, 64},   {16, 4, 64},  {17, 4, 128}, {1000, 3, 3008}};
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << t.w << ", " << t.c << " channel(s)");
    Image src(t.w, 3, t.c, 7);
    fill(src, Content::Random, t.w + t.c);
    Arena arena(1 << 20);
    const ImageView out = median_filter_3x3(src.view(), arena);
    ASSERT_NE(out.pixels, nullptr);
    EXPECT_EQ(out.stride, t.stride);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.pixels) % 64, 0u);
    // The block comes from the arena and covers every output row.
    EXPECT_GE(out.pixels, arena.first_block()->base);
    EXPECT_LE(out.pixels + uint64_t{out.stride} * out.height,
              arena.first_block()->base + arena.first_block()->used);
    EXPECT_TRUE(same_samples(packed_rows(out), reference_median(src), t.w, t.c));
  }
}

TEST(MedianFilterStage, InvalidInputGivesTheEmptyViewAndAllocatesNothing) {
  std::vector<uint8_t> pixels(4096, 0x33);
  struct Case {
    const char* name;
    ImageView view;
  };
  const Case cases[] = {
      {"2 channels", {pixels.data(), 8, 8, 2, 64}},
      {"0 channels", {pixels.data(), 8, 8, 0, 64}},
      {"5 channels", {pixels.data(), 8, 8, 5, 64}},
      {"stride one short of the row", {pixels.data(), 8, 8, 3, 23}},
      {"stride zero", {pixels.data(), 8, 8, 1, 0}},
      {"null pixels", {nullptr, 8, 8, 3, 64}},
      {"zero width", {pixels.data(), 0, 8, 3, 64}},
      {"zero height", {pixels.data(), 8, 0, 3, 64}},
      // Passes a 32-bit row-length check only by wrapping around.
      {"row length wrapping 32 bits", {pixels.data(), 0x40000001u, 1, 4, 64}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Arena arena(1 << 20);
    expect_empty(median_filter_3x3(t.view, arena));
    EXPECT_EQ(arena.first_block()->used, 0u);
    EXPECT_EQ(arena.first_block()->next, nullptr);
    EXPECT_EQ(pixels, std::vector<uint8_t>(4096, 0x33));
  }
}

TEST(MedianFilterStage, OutputThatCannotBeAllocatedGivesTheEmptyView) {
  // Valid views whose output block cannot exist. No kernel may run: the
  // pixels behind these views are far smaller than the views claim.
  std::vector<uint8_t> pixels(256, 0x33);
  struct Case {
    const char* name;
    ImageView view;
  };
  const Case cases[] = {
      // A row of 2^32 - 1 bytes whose padded stride would need 33 bits.
      {"padded stride beyond 32 bits", {pixels.data(), 0x55555555u, 1, 3, 0xFFFFFFFFu}},
      // About 2^62 bytes of output: the arena's block allocation fails.
      {"output of 2^62 bytes", {pixels.data(), 0x3FFFFFF0u, 0x40000000u, 4, 0xFFFFFFC0u}},
  };
  for (const Case& t : cases) {
    if (kAddressSanitizer && t.view.height > 1) continue;  // ASan aborts instead of throwing
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(valid(t.view));
    Arena arena(1 << 20);
    ImageView out{};
    ASSERT_NO_THROW(out = median_filter_3x3(t.view, arena));
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(out.width, 0u);
    EXPECT_EQ(out.stride, 0u);
    EXPECT_EQ(arena.first_block()->used, 0u);
    EXPECT_EQ(arena.first_block()->next, nullptr);
    EXPECT_EQ(pixels, std::vector<uint8_t>(256, 0x33));
  }
}

}  // namespace
}  // namespace tessary
