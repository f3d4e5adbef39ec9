// The pixel kernels (bit-depth reduction and the 3x3 median) on every
// instruction-set target compiled into the library, each checked against a
// direct, obviously correct rendering of what the kernel computes.

// First, before any Highway header: this file then sees the same HWY_TARGETS
// as the kernel sources, so SupportedAndGeneratedTargets() lists exactly the
// variants their dispatch tables hold.
#include "kernels/targets.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/image_view.h"
#include "kernels/median_filter.h"
#include "kernels/reduce_bit_depth.h"

namespace tessary {
namespace {

// ---------------------------------------------------------------------------
// Targets

std::vector<int64_t> compiled_targets() {
  hwy::SetSupportedTargetsForTest(0);
  return hwy::SupportedAndGeneratedTargets();
}

// Restores normal dispatch even when a test body bails out early.
struct TargetPin {
  explicit TargetPin(int64_t target) { hwy::SetSupportedTargetsForTest(target); }
  ~TargetPin() { hwy::SetSupportedTargetsForTest(0); }
  TargetPin(const TargetPin&) = delete;
  TargetPin& operator=(const TargetPin&) = delete;
};

// Runs `body` once per compiled target, with the dispatched entry points
// forced onto that target.
template <class Body>
void for_each_target(Body&& body) {
  const std::vector<int64_t> targets = compiled_targets();
  ASSERT_FALSE(targets.empty());
  for (int64_t target : targets) {
    SCOPED_TRACE(std::string("target ") + hwy::TargetName(target));
    TargetPin pin(target);
    body();
  }
}

TEST(KernelTargets, ExactlyAvx2AndTheBaselineAreCompiled) {
  const std::vector<int64_t> targets = compiled_targets();
  std::set<std::string> names;
  for (int64_t t : targets) names.insert(hwy::TargetName(t));
  std::string listed;
  for (const auto& n : names) listed += n + " ";
  SCOPED_TRACE("compiled and supported: " + listed);

  if ((hwy::SupportedTargets() & HWY_AVX2) == 0) GTEST_SKIP() << "CPU without AVX2";
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(names.count("AVX2"), 1u);
  // The other one is the baseline the compiler targets without extra flags,
  // which is also what median3x3_scalar runs on: SSE2 with Highway 1.2; with
  // Highway 1.0.x, which has no SSE2 target, EMU128, or SCALAR under GCC
  // before 12.3 (Highway considers EMU128 miscompiled there).
  EXPECT_TRUE(std::count(targets.begin(), targets.end(), int64_t{HWY_STATIC_TARGET}) == 1)
      << "baseline " << hwy::TargetName(HWY_STATIC_TARGET);
  EXPECT_EQ(names.count("SSE2") + names.count("EMU128") + names.count("SCALAR"), 1u);
#if HWY_MAJOR > 1 || (HWY_MAJOR == 1 && HWY_MINOR >= 2)
  // From 1.2 on Highway has an SSE2 target, and it must be the baseline
  // every test above also ran on.
  EXPECT_EQ(names.count("SSE2"), 1u);
#endif
  // On an AVX-512 machine these would be picked first were they compiled.
  for (const char* absent :
       {"AVX3", "AVX3_DL", "AVX3_ZEN4", "AVX3_SPR", "AVX10_2", "SSE4", "SSSE3"}) {
    EXPECT_EQ(names.count(absent), 0u) << absent;
  }
}

// ---------------------------------------------------------------------------
// Images with guarded padding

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

constexpr uint8_t kSentinel = 0xA5;
constexpr uint64_t kGuard = 64;

// An interleaved image in a buffer that has kGuard bytes before the first row,
// `pad` bytes after each row's samples and kGuard bytes after the last row;
// everything that is not a sample starts out as kSentinel.
class Image {
 public:
  Image(uint32_t width, uint32_t height, uint32_t channels, uint32_t pad)
      : width_(width),
        height_(height),
        channels_(channels),
        stride_(width * channels + pad),
        bytes_(2 * kGuard + uint64_t{stride_} * height, kSentinel) {}

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return channels_; }
  uint32_t stride() const { return stride_; }
  uint8_t* data() { return bytes_.data() + kGuard; }
  const uint8_t* data() const { return bytes_.data() + kGuard; }
  ImageView view() { return ImageView{data(), width_, height_, channels_, stride_}; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  uint8_t& at(uint32_t x, uint32_t y, uint32_t k) {
    return data()[uint64_t{y} * stride_ + uint64_t{x} * channels_ + k];
  }
  uint8_t at(uint32_t x, uint32_t y, uint32_t k) const {
    return data()[uint64_t{y} * stride_ + uint64_t{x} * channels_ + k];
  }

  // Samples in row-major, channel-interleaved order without padding.
  std::vector<uint8_t> samples() const {
    std::vector<uint8_t> out;
    out.reserve(uint64_t{width_} * height_ * channels_);
    for (uint32_t y = 0; y < height_; ++y)
      for (uint32_t x = 0; x < width_; ++x)
        for (uint32_t k = 0; k < channels_; ++k) out.push_back(at(x, y, k));
    return out;
  }

  void set_samples(const std::vector<uint8_t>& packed) {
    uint64_t i = 0;
    for (uint32_t y = 0; y < height_; ++y)
      for (uint32_t x = 0; x < width_; ++x)
        for (uint32_t k = 0; k < channels_; ++k) at(x, y, k) = packed[i++];
  }

  // The first byte outside the samples that no longer holds the sentinel.
  ::testing::AssertionResult padding_untouched() const {
    const uint64_t row = uint64_t{width_} * channels_;
    for (uint64_t i = 0; i < bytes_.size(); ++i) {
      const bool before = i < kGuard;
      const uint64_t off = i - kGuard;
      const bool inside = !before && off < uint64_t{stride_} * height_;
      const bool sample = inside && off % stride_ < row;
      if (!sample && bytes_[i] != kSentinel) {
        return ::testing::AssertionFailure()
               << "byte " << (before ? "before the image" : inside ? "in row padding"
                                                                    : "after the image")
               << " at buffer offset " << i << " is " << int{bytes_[i]};
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  uint32_t width_, height_, channels_, stride_;
  std::vector<uint8_t> bytes_;
};

::testing::AssertionResult same_samples(const std::vector<uint8_t>& got,
                                        const std::vector<uint8_t>& want, uint32_t width,
                                        uint32_t channels) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  for (uint64_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      const uint64_t px = i / channels;
      return ::testing::AssertionFailure()
             << "first difference at x=" << px % width << " y=" << px / width
             << " channel=" << i % channels << ": got " << int{got[i]} << ", want "
             << int{want[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

// Samples of an ImageView that does not come from an Image (the stage's).
std::vector<uint8_t> view_samples(const ImageView& v) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < v.height; ++y) {
    const uint8_t* row = row_at(v, y);
    out.insert(out.end(), row, row + uint64_t{v.width} * v.channels);
  }
  return out;
}

enum class Content { Random, Ramp, SaltAndPepper, Checkerboard, Constant };
constexpr Content kContents[] = {Content::Random, Content::Ramp, Content::SaltAndPepper,
                                 Content::Checkerboard, Content::Constant};

const char* content_name(Content c) {
  switch (c) {
    case Content::Random: return "random";
    case Content::Ramp: return "ramp";
    case Content::SaltAndPepper: return "salt-and-pepper";
    case Content::Checkerboard: return "checkerboard";
    case Content::Constant: return "constant";
  }
  return "?";
}

void fill(Image& img, Content content, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint32_t y = 0; y < img.height(); ++y) {
    for (uint32_t x = 0; x < img.width(); ++x) {
      for (uint32_t k = 0; k < img.channels(); ++k) {
        uint8_t v = 0;
        switch (content) {
          case Content::Random: v = static_cast<uint8_t>(byte(rng)); break;
          // Every byte value appears along a row of 256 samples or more.
          case Content::Ramp: v = static_cast<uint8_t>(x * img.channels() + k + 7 * y); break;
          case Content::SaltAndPepper:
            v = byte(rng) < 24 ? 255 : byte(rng) < 24 ? 0 : 128;
            break;
          case Content::Checkerboard: v = ((x + y + k) & 1) ? 255 : 0; break;
          case Content::Constant: v = 0x5C; break;
        }
        img.at(x, y, k) = v;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// References

uint8_t keep_mask(int bit_depth) {
  return bit_depth >= 1 && bit_depth <= 7 ? static_cast<uint8_t>(0xFF << (8 - bit_depth))
                                          : uint8_t{0xFF};
}

std::vector<uint8_t> reference_reduce(const Image& img, int bit_depth) {
  std::vector<uint8_t> out = img.samples();
  for (uint8_t& v : out) v &= keep_mask(bit_depth);
  return out;
}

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
// Bit-depth reduction

// Below, at and above one and two vectors of both targets (16 and 32 bytes),
// and one long row.
constexpr uint32_t kWidths[] = {1, 2, 3, 6, 12, 13, 17, 18, 33, 34, 35, 65, 1000};
constexpr uint32_t kHeights[] = {1, 2, 3, 4, 7};
constexpr uint32_t kChannels[] = {1, 3, 4};
constexpr uint32_t kPads[] = {0, 9};  // tight rows, and rows that start unaligned
constexpr int kBitDepths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255};

TEST(ReduceBitDepth, EveryTargetKeepsExactlyTheTopBitsOfEverySample) {
  for_each_target([] {
    for (uint32_t c : kChannels)
      for (uint32_t w : kWidths)
        for (uint32_t h : {1u, 2u, 3u, 5u})
          for (uint32_t pad : kPads)
            for (Content content : {Content::Random, Content::Ramp})
              for (int depth : kBitDepths) {
                SCOPED_TRACE(::testing::Message()
                             << w << "x" << h << "x" << c << " pad " << pad << " "
                             << content_name(content) << " depth " << depth);
                Image img(w, h, c, pad);
                fill(img, content, w * 131 + h * 17 + c + pad);
                const std::vector<uint8_t> want = reference_reduce(img, depth);
                ImageView view = img.view();
                reduce_bit_depth(view, static_cast<uint8_t>(depth));
                ASSERT_TRUE(same_samples(img.samples(), want, w, c));
                ASSERT_TRUE(img.padding_untouched());
                EXPECT_EQ(view.pixels, img.data());
                EXPECT_EQ(view.stride, img.stride());
              }
  });
}

TEST(ReduceBitDepth, KnownSampleValues) {
  struct Case {
    int depth;
    uint8_t in, out;
  };
  const Case cases[] = {
      {1, 0x7F, 0x00}, {1, 0x80, 0x80}, {1, 0xC3, 0x80}, {1, 0xFF, 0x80},
      {5, 0xFF, 0xF8}, {5, 0x0F, 0x08}, {5, 0x07, 0x00}, {7, 0xFF, 0xFE},
      {7, 0x01, 0x00}, {2, 0x7F, 0x40}, {4, 0x1F, 0x10}, {6, 0x03, 0x00},
  };
  for_each_target([&] {
    for (const Case& t : cases) {
      // 1 sample (tail only) and 37 (vectors plus a tail on both targets).
      for (uint32_t w : {1u, 37u}) {
        SCOPED_TRACE(::testing::Message() << "depth " << t.depth << " in " << int{t.in}
                                          << " width " << w);
        Image img(w, 1, 1, 64 - w);
        for (uint32_t x = 0; x < w; ++x) img.at(x, 0, 0) = t.in;
        ImageView view = img.view();
        reduce_bit_depth(view, static_cast<uint8_t>(t.depth));
        EXPECT_EQ(img.samples(), std::vector<uint8_t>(w, t.out));
        EXPECT_TRUE(img.padding_untouched());
      }
    }
  });
}

TEST(ReduceBitDepth, RowKernelIgnoresDepthsOutsideOneToSeven) {
  // The row kernel takes a 32-bit depth: values whose low byte is 1..7 must
  // not be mistaken for those depths.
  for_each_target([] {
    for (int32_t depth : {0, 8, 9, 255, 256, 257, 263, -1, -255, INT32_MIN}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth);
      std::vector<uint8_t> row(100);
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 37 + 11);
      const std::vector<uint8_t> before = row;
      reduce_bit_depth_row(row.data(), row.size(), depth);
      EXPECT_EQ(row, before);
    }
    // A count of zero touches nothing, whatever the depth.
    std::vector<uint8_t> row(40, 0xFF);
    reduce_bit_depth_row(row.data(), 0, 1);
    EXPECT_EQ(row, std::vector<uint8_t>(40, 0xFF));
  });
}

// ---------------------------------------------------------------------------
// Median kernels against the definition

enum class Route { SingleChannel, MultiChannel, Scalar, Stage };

const char* route_name(Route r) {
  switch (r) {
    case Route::SingleChannel: return "median3x3_single_channel";
    case Route::MultiChannel: return "median3x3_multi_channel";
    case Route::Scalar: return "median3x3_scalar";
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
    EXPECT_TRUE(same_samples(view_samples(out), want, w, c));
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
        median3x3_scalar(src.data(), dst.data(), w, h, c, src.stride(), dst.stride());
        break;
    }
    EXPECT_TRUE(same_samples(dst.samples(), want, w, c));
    EXPECT_TRUE(dst.padding_untouched());
  }
  EXPECT_EQ(src.bytes(), src_before) << "the source was modified";
}

// Single- and multi-channel kernels, the scalar reference body and the stage
// all agree with the definition, and so with one another, on every target.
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
            out = view_samples(v);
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
    EXPECT_GE(out.pixels, arena.head->base);
    EXPECT_LE(out.pixels + uint64_t{out.stride} * out.height,
              arena.head->base + arena.head->used);
    EXPECT_TRUE(same_samples(view_samples(out), reference_median(src), t.w, t.c));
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
    const ImageView out = median_filter_3x3(t.view, arena);
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(out.width, 0u);
    EXPECT_EQ(out.height, 0u);
    EXPECT_EQ(out.channels, 0u);
    EXPECT_EQ(out.stride, 0u);
    EXPECT_EQ(arena.head->used, 0u);
    EXPECT_EQ(arena.head->next, nullptr);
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
    EXPECT_EQ(arena.head->used, 0u);
    EXPECT_EQ(arena.head->next, nullptr);
    EXPECT_EQ(pixels, std::vector<uint8_t>(256, 0x33));
  }
}

}  // namespace
}  // namespace tessary
