// The resampling kernel on every instruction-set target compiled into the
// library, against a floating-point rendering of the same filters (within one
// level), and the same bytes from every target.

// First, before any Highway header: this file then sees the same HWY_TARGETS
// as the kernel sources.
#include "kernels/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/arena.h"
#include "core/image_view.h"
#include "fixtures/guarded_image.h"
#include "fixtures/targets.h"
#include "fixtures/views.h"
#include "kernels/orient.h"
#include "kernels/resize.h"

namespace tessary {
namespace {

using fixtures::Content;
using fixtures::content_name;
using fixtures::fill;
using fixtures::for_each_target;
using fixtures::Image;

constexpr double kPi = 3.14159265358979323846;

const char* filter_name(ResizeFilter f) { return f == ResizeFilter::Area ? "area" : "lanczos3"; }

// The weights of output i from their definitions, in doubles: the fraction
// of each source pixel inside the output pixel's span (area), or Lanczos-3
// stretched by the reduction factor, cut at the edges and renormalised.
std::vector<double> reference_weights(ResizeFilter filter, uint32_t source, uint32_t target,
                                      uint32_t i) {
  std::vector<double> w(source, 0.0);
  const double scale = static_cast<double>(source) / target;
  if (filter == ResizeFilter::Area) {
    const double lo = i * scale, hi = (i + 1) * scale;
    for (uint32_t j = 0; j < source; ++j)
      w[j] = std::max(0.0, std::min<double>(hi, j + 1) - std::max<double>(lo, j)) / scale;
    return w;
  }
  const double stretch = std::max(1.0, scale), center = (i + 0.5) * scale;
  const double support = 3.0 * stretch;
  const double first = std::max(0.0, std::floor(center - support + 0.5));
  const double last = std::min<double>(source, std::floor(center + support + 0.5));
  double total = 0.0;
  for (uint32_t j = 0; j < source; ++j) {
    if (j < first || (j >= last && j != first)) continue;
    const double x = (j + 0.5 - center) / stretch;
    w[j] = x == 0.0 ? 1.0
           : std::abs(x) < 3.0 ? std::sin(kPi * x) * std::sin(kPi * x / 3) / (kPi * kPi * x * x / 3)
                               : 0.0;
    total += w[j];
  }
  for (double& v : w) v /= total;
  return w;
}

// Vertical then horizontal, in doubles, rounded once at the end.
std::vector<uint8_t> reference_resize(const Image& src, uint32_t width, uint32_t height,
                                      ResizeFilter filter) {
  const uint32_t c = src.channels();
  std::vector<double> middle(uint64_t{src.width()} * height * c, 0.0);
  for (uint32_t y = 0; y < height; ++y) {
    const std::vector<double> w = reference_weights(filter, src.height(), height, y);
    for (uint32_t j = 0; j < src.height(); ++j) {
      if (w[j] == 0.0) continue;
      for (uint32_t x = 0; x < src.width(); ++x)
        for (uint32_t k = 0; k < c; ++k)
          middle[(uint64_t{y} * src.width() + x) * c + k] += w[j] * src.at(x, j, k);
    }
  }
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const std::vector<double> w = reference_weights(filter, src.width(), width, x);
      for (uint32_t k = 0; k < c; ++k) {
        double v = 0.0;
        for (uint32_t j = 0; j < src.width(); ++j)
          if (w[j] != 0.0) v += w[j] * middle[(uint64_t{y} * src.width() + j) * c + k];
        out.push_back(static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v)))));
      }
    }
  }
  return out;
}

// Within one level of the reference, sample by sample; exact for a constant
// picture, whose weights must add up to one exactly.
::testing::AssertionResult within_one(const std::vector<uint8_t>& got,
                                      const std::vector<uint8_t>& want, uint32_t width,
                                      uint32_t channels) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  for (uint64_t i = 0; i < got.size(); ++i) {
    if (std::abs(int{got[i]} - int{want[i]}) > 1) {
      const uint64_t px = i / channels;
      return ::testing::AssertionFailure()
             << "at x=" << px % width << " y=" << px / width << " channel=" << i % channels
             << ": got " << int{got[i]} << ", reference " << int{want[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  uint32_t src_w, src_h, dst_w, dst_h;
  const char* what;
};

// Source and target sizes: edges of the weight tables rather than typical
// photographs, which the pipeline tests cover.
constexpr Case kCases[] = {
    {1, 1, 1, 1, "one pixel"},
    {1, 40, 1, 7, "one column"},
    {40, 1, 7, 1, "one row"},
    {1, 1000, 1, 9, "1 x N"},
    {37, 23, 37, 23, "target = source"},
    {100, 60, 99, 59, "a factor just below 1"},
    {64, 48, 32, 24, "exactly half"},
    {201, 150, 67, 50, "exactly a third"},
    {97, 131, 40, 37, "unrelated sides"},
    {1000, 3, 1, 1, "huge factor to one pixel"},
    {3, 1000, 2, 3, "huge factor on one axis"},
    {2000, 5, 3, 5, "huge factor, several outputs"},
    {50, 50, 45, 5, "shrunk unevenly"},
    {10, 3, 28, 3, "a side stretched to one multiple"},
    {2, 2, 28, 28, "both sides stretched"},
    {66, 35, 34, 17, "around two vectors"},
};

TEST(Resize, EveryTargetIsWithinOneOfTheReferenceAndLeavesPaddingAlone) {
  for (ResizeFilter filter : {ResizeFilter::Area, ResizeFilter::Lanczos3})
    for (const Case& s : kCases)
      for (uint32_t c : fixtures::kChannels)
        for (Content content : {Content::Random, Content::Checkerboard, Content::Ramp,
                                Content::Constant}) {
          SCOPED_TRACE(::testing::Message()
                       << filter_name(filter) << " " << s.what << ": " << s.src_w << "x"
                       << s.src_h << " -> " << s.dst_w << "x" << s.dst_h << " x" << c << " "
                       << content_name(content));
          Image src(s.src_w, s.src_h, c, 9);
          fill(src, content, s.src_w * 7 + s.dst_h + c);
          const std::vector<uint8_t> want = reference_resize(src, s.dst_w, s.dst_h, filter);
          std::vector<uint8_t> first;
          for_each_target([&] {
            for (uint32_t pad : fixtures::kPads) {
              Image dst(s.dst_w, s.dst_h, c, pad);
              Arena arena(1 << 16);
              ASSERT_TRUE(resize_into(src.view(), dst.view(), filter, arena));
              const std::vector<uint8_t> got = dst.samples();
              if (content == Content::Constant) {
                EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0x5C));
              } else {
                ASSERT_TRUE(within_one(got, want, s.dst_w, c));
              }
              ASSERT_TRUE(dst.padding_untouched());
              ASSERT_TRUE(src.padding_untouched());
              // Every target, every stride: the same bytes.
              if (first.empty()) first = got;
              ASSERT_EQ(got, first);
            }
          });
        }
}

TEST(Resize, AreaResizingThenTurningGivesTheBytesOfTurningThenResizing) {
  // The fit stage shrinks a picture as stored and writes it turned; the
  // bytes must be those of turning first. Odd sides, so that mirrored weights do
  // not line up with the unmirrored ones by accident; shrinks of several
  // factors and a stretch.
  struct Sizes {
    uint32_t src_w, src_h, dst_w, dst_h;
  };
  constexpr Sizes kSizes[] = {
      {37, 23, 17, 11}, {51, 29, 39, 23}, {99, 61, 97, 59}, {13, 7, 29, 9}, {63, 45, 7, 5}};
  for_each_target([&] {
    for (const Sizes& z : kSizes)
      for (uint32_t c : fixtures::kChannels)
        for (uint8_t orientation = 1; orientation <= 8; ++orientation) {
          SCOPED_TRACE(::testing::Message() << z.src_w << "x" << z.src_h << " stored -> "
                                            << z.dst_w << "x" << z.dst_h << " x" << c
                                            << ", orientation " << int{orientation});
          Image src(z.src_w, z.src_h, c, 5);
          fill(src, Content::Random, z.src_w * 31 + c * 7 + orientation);
          const bool turned = orientation >= 5;
          Arena arena(1 << 16);
          // Turned first, then resized to the upright size.
          const ImageView upright = orient_image(src.view(), orientation, arena);
          ASSERT_TRUE(valid(upright));
          const ImageView first = resize_image(upright, turned ? z.dst_h : z.dst_w,
                                               turned ? z.dst_w : z.dst_h, ResizeFilter::Area,
                                               arena);
          // Resized as stored, then turned.
          const ImageView shrunk =
              resize_image(src.view(), z.dst_w, z.dst_h, ResizeFilter::Area, arena);
          ASSERT_TRUE(valid(shrunk));
          const ImageView second = orient_image(shrunk, orientation, arena);
          ASSERT_TRUE(valid(first));
          ASSERT_TRUE(valid(second));
          ASSERT_EQ(second.width, first.width);
          ASSERT_EQ(second.height, first.height);
          const std::vector<uint8_t> want = fixtures::packed_rows(first);
          ASSERT_EQ(fixtures::packed_rows(second), want);
          // Resized as stored and written turned, in one pass, into rows
          // that start unaligned: no byte outside the samples is written.
          Image third(first.width, first.height, c, 9);
          ASSERT_TRUE(resize_into(src.view(), third.view(), ResizeFilter::Area, arena, orientation));
          ASSERT_EQ(third.samples(), want);
          ASSERT_TRUE(third.padding_untouched());
        }
  });
}

TEST(Resize, MirroredOutputsHaveMirroredAreaWeights) {
  // What makes a mirrored picture resize to the mirror of the result. The
  // cumulative sums meet an exact half only when 2^22 divides the source
  // length (the last case), where halves rounded up would tip the weights
  // toward one end.
  constexpr std::pair<uint32_t, uint32_t> kAxes[] = {{2016, 1568}, {9, 4}, {35, 3}, {5, 8},
                                                     {1000, 7}, {1u << 22, 3}};
  for (const auto& [source, target] : kAxes) {
    SCOPED_TRACE(::testing::Message() << source << " -> " << target);
    Arena arena(1 << 20);
    ResizeAxis axis;
    ASSERT_TRUE(resize_axis(source, target, ResizeFilter::Area, arena, axis));
    // Each output's weight per source pixel.
    const auto weight = [&](uint32_t i, uint32_t j) -> int32_t {
      const uint32_t k = j - axis.first[i];
      return j >= axis.first[i] && k < axis.taps ? axis.weights[uint64_t{i} * axis.taps + k] : 0;
    };
    for (uint32_t i = 0; i < target; ++i)
      for (uint32_t j = 0; j < source; ++j)
        ASSERT_EQ(weight(i, j), weight(target - 1 - i, source - 1 - j))
            << "output " << i << ", source pixel " << j;
  }
}

TEST(Resize, WeightsAddUpToOneAndStayInsideTheSource) {
  for (ResizeFilter filter : {ResizeFilter::Area, ResizeFilter::Lanczos3})
    for (const Case& s : kCases)
      for (const auto& [source, target] : {std::pair{s.src_w, s.dst_w}, {s.src_h, s.dst_h}}) {
        SCOPED_TRACE(::testing::Message()
                     << filter_name(filter) << " " << source << " -> " << target);
        Arena arena(1 << 16);
        ResizeAxis axis;
        ASSERT_TRUE(resize_axis(source, target, filter, arena, axis));
        ASSERT_GE(axis.taps, 1u);
        ASSERT_LE(axis.taps, source);
        for (uint32_t i = 0; i < target; ++i) {
          int64_t sum = 0;
          for (uint32_t k = 0; k < axis.taps; ++k) sum += axis.weights[i * axis.taps + k];
          EXPECT_EQ(sum, int64_t{1} << kResizeWeightBits) << "output " << i;
          EXPECT_LE(uint64_t{axis.first[i]} + axis.taps, source) << "output " << i;
          if (filter == ResizeFilter::Area) {
            for (uint32_t k = 0; k < axis.taps; ++k)
              EXPECT_GE(axis.weights[i * axis.taps + k], 0) << "output " << i;
          }
        }
      }
}

TEST(Resize, AreaAtAWholeFactorIsThePlainMeanOfEachBlock) {
  // 2 x 2 blocks of known sums: the area filter must give their rounded mean
  // exactly (the exact rational weights leave nothing to round but the end).
  for_each_target([] {
    Image src(6, 4, 1, 0);
    const uint8_t values[4][6] = {{0, 1, 10, 20, 255, 255},
                                  {1, 0, 30, 41, 255, 254},
                                  {7, 7, 100, 100, 3, 4},
                                  {7, 8, 100, 101, 5, 6}};
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 6; ++x) src.at(x, y, 0) = values[y][x];
    Image dst(3, 2, 1, 0);
    Arena arena(1 << 16);
    ASSERT_TRUE(resize_into(src.view(), dst.view(), ResizeFilter::Area, arena));
    // Sums 2, 101, 1019 / 29, 401, 18, each divided by 4, halves rounded up.
    EXPECT_EQ(dst.samples(), (std::vector<uint8_t>{1, 25, 255, 7, 100, 5}));
  });
}

TEST(Resize, InvalidViewsAndMismatchedChannelsAreRefused) {
  Image src(8, 8, 3, 0), dst(4, 4, 1, 0);
  Arena arena(1 << 16);
  EXPECT_FALSE(resize_into(src.view(), dst.view(), ResizeFilter::Area, arena));
  EXPECT_FALSE(resize_into(ImageView{}, dst.view(), ResizeFilter::Area, arena));
  EXPECT_FALSE(valid(resize_image(src.view(), 0, 4, ResizeFilter::Area, arena)));
  ResizeAxis axis;
  EXPECT_FALSE(resize_axis(0, 4, ResizeFilter::Lanczos3, arena, axis));
  EXPECT_FALSE(resize_axis(4, 0, ResizeFilter::Area, arena, axis));
}

}  // namespace
}  // namespace tessary
