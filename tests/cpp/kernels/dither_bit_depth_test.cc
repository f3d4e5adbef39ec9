// Dithered bit-depth reduction: every compiled target against a plain
// one-sample-at-a-time reference fed the same generator state, and the
// statistics that make it a dither (zero-mean noise, independent of the
// picture, fresh on every call).

// First, before any Highway header: this file then sees the same HWY_TARGETS
// as the kernel sources.
#include "kernels/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/secure_random.h"
#include "core/image_view.h"
#include "fixtures/guarded_image.h"
#include "fixtures/targets.h"
#include "kernels/dither_bit_depth.h"

namespace tessary {
namespace {

using fixtures::Content;
using fixtures::content_name;
using fixtures::fill;
using fixtures::for_each_target;
using fixtures::Image;
using fixtures::kChannels;
using fixtures::kPads;
using fixtures::kWidths;
using fixtures::same_samples;

uint32_t rotl(uint32_t v, int k) { return (v << k) | (v >> (32 - k)); }

// xoshiro128++ one generator at a time, and the dither one sample at a time.
struct ReferenceDither {
  DitherState state;

  void next_block(uint8_t block[kDitherBlockBytes]) {
    for (int j = 0; j < 8; ++j) {
      uint32_t* s[4] = {&state.s[0][j], &state.s[1][j], &state.s[2][j], &state.s[3][j]};
      const uint32_t out = rotl(*s[0] + *s[3], 7) + *s[0];
      for (int b = 0; b < 4; ++b) block[4 * j + b] = static_cast<uint8_t>(out >> (8 * b));
      const uint32_t t = *s[1] << 9;
      *s[2] ^= *s[0];
      *s[3] ^= *s[1];
      *s[1] ^= *s[2];
      *s[0] ^= *s[3];
      *s[2] ^= t;
      *s[3] = rotl(*s[3], 11);
    }
  }

  void row(uint8_t* samples, uint64_t count, int depth) {
    if (depth < 1 || depth > 7) return;
    const int step = 1 << (8 - depth);
    uint8_t block[kDitherBlockBytes];
    for (uint64_t i = 0; i < count; ++i) {
      if (i % kDitherBlockBytes == 0) next_block(block);
      const uint8_t noise = block[i % kDitherBlockBytes];
      const int u = noise % step;
      const int r = noise >> 7;
      const int k = (samples[i] + u) % step;
      const int y = samples[i] - k + step / 2 - r;
      samples[i] = static_cast<uint8_t>(y < 0 ? 0 : y > 255 ? 255 : y);
    }
  }
};

DitherState seeded(uint32_t salt) {
  std::vector<uint8_t> seed(kDitherSeedBytes);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 73 + salt * 29 + 1);
  DitherState state;
  seed_dither(state, seed.data());
  return state;
}

DitherState fresh_state() {
  uint8_t seed[kDitherSeedBytes];
  EXPECT_TRUE(secure_random_bytes(seed, kDitherSeedBytes));
  DitherState state;
  seed_dither(state, seed);
  return state;
}

bool same_state(const DitherState& a, const DitherState& b) {
  return std::memcmp(a.s, b.s, sizeof a.s) == 0;
}

constexpr int kBitDepths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255};

TEST(DitherBitDepth, EveryTargetMatchesTheReferenceGivenTheSameState) {
  for_each_target([] {
    for (uint32_t c : kChannels)
      for (uint32_t w : kWidths)
        for (uint32_t h : {1u, 3u})
          for (uint32_t pad : kPads)
            for (Content content : {Content::Random, Content::Ramp})
              for (int depth : kBitDepths) {
                SCOPED_TRACE(::testing::Message()
                             << w << "x" << h << "x" << c << " pad " << pad << " "
                             << content_name(content) << " depth " << depth);
                Image img(w, h, c, pad);
                fill(img, content, w * 131 + h * 17 + c + pad);
                ReferenceDither reference{seeded(w + depth)};
                std::vector<uint8_t> want = img.samples();
                const uint64_t row = uint64_t{w} * c;
                for (uint32_t y = 0; y < h; ++y) reference.row(want.data() + y * row, row, depth);

                DitherState state = seeded(w + depth);
                ImageView view = img.view();
                dither_bit_depth(view, static_cast<uint8_t>(depth), state);
                ASSERT_TRUE(same_samples(img.samples(), want, w, c));
                ASSERT_TRUE(img.padding_untouched());
                // The next row would draw the same noise too.
                EXPECT_TRUE(same_state(state, reference.state));
              }
  });
}

TEST(DitherBitDepth, LongRowsCrossChunksAsTheReferenceDoes) {
  // Rows longer than the kernel draws noise for at once, and lengths around
  // whole blocks.
  for_each_target([] {
    for (uint64_t count : {31u, 32u, 33u, 255u, 256u, 257u, 1000u, 4099u}) {
      SCOPED_TRACE(::testing::Message() << "count " << count);
      std::vector<uint8_t> row(count);
      for (uint64_t i = 0; i < count; ++i) row[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
      std::vector<uint8_t> want = row;
      ReferenceDither reference{seeded(3)};
      reference.row(want.data(), count, 5);
      reference.row(want.data(), count, 5);  // twice: the state carries over
      DitherState state = seeded(3);
      dither_bit_depth_row(row.data(), count, 5, state);
      dither_bit_depth_row(row.data(), count, 5, state);
      ASSERT_EQ(row, want);
      EXPECT_TRUE(same_state(state, reference.state));
    }
  });
}

TEST(DitherBitDepth, DepthsOutsideOneToSevenChangeNothingAndDrawNothing) {
  for_each_target([] {
    for (int32_t depth : {0, 8, 9, 255, 256, 257, 263, -1, INT32_MIN}) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth);
      std::vector<uint8_t> row(100);
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 37 + 11);
      const std::vector<uint8_t> before = row;
      DitherState state = seeded(1);
      dither_bit_depth_row(row.data(), row.size(), depth, state);
      EXPECT_EQ(row, before);
      EXPECT_TRUE(same_state(state, seeded(1)));
    }
  });
}

TEST(DitherBitDepth, AnAllZeroSeedStillGivesNoise) {
  const std::vector<uint8_t> zeros(kDitherSeedBytes, 0);
  DitherState state;
  seed_dither(state, zeros.data());
  for (int j = 0; j < 8; ++j)
    EXPECT_NE(state.s[0][j] | state.s[1][j] | state.s[2][j] | state.s[3][j], 0u) << j;
  // Without noise every 100 would come out as one value.
  std::vector<uint8_t> row(4096, 100);
  dither_bit_depth_row(row.data(), row.size(), 5, state);
  EXPECT_NE(std::count(row.begin(), row.end(), row[0]), static_cast<long>(row.size()));
}

// The dither's error y - x for depth d is h - t, where t = k + r takes 0 and
// s with probability 1/(2s) each and 1..s-1 with 1/s each; its variance is
// (s^2 - 1)/12 + 1/4.
double error_variance(int step) { return (double(step) * step - 1) / 12 + 0.25; }

// The clamp aside, the mean is exact: within s/2 of 0 or 255 it is the mean
// of the clamped outcomes.
double expected_mean(int x, int step) {
  double sum = 0;
  for (int t = 0; t <= step; ++t) {
    const double p = (t == 0 || t == step) ? 0.5 / step : 1.0 / step;
    const int y = x + step / 2 - t;
    sum += p * (y < 0 ? 0 : y > 255 ? 255 : y);
  }
  return sum;
}

TEST(DitherBitDepth, FlatPicturesKeepTheirMeanForEveryValueAndDepth) {
  // Enough samples per value that six standard deviations of the measured
  // mean are 0.25 levels: |mean - x| <= 0.25 where the clamp cannot act, and
  // the clamped mean within the same bound near the ends of the range.
  DitherState state = fresh_state();
  for (int depth = 1; depth <= 7; ++depth) {
    const int step = 1 << (8 - depth);
    const double tolerance = 0.25;
    const uint64_t n =
        static_cast<uint64_t>(std::ceil(error_variance(step) * std::pow(6 / tolerance, 2)));
    std::vector<uint8_t> row(n);
    for (int x = 0; x < 256; ++x) {
      std::fill(row.begin(), row.end(), static_cast<uint8_t>(x));
      dither_bit_depth_row(row.data(), n, depth, state);
      uint64_t sum = 0;
      for (uint8_t v : row) sum += v;
      const double mean = double(sum) / double(n);
      const bool clamped = x < step / 2 || x > 255 - step / 2;
      const double want = clamped ? expected_mean(x, step) : x;
      ASSERT_NEAR(mean, want, tolerance) << "depth " << depth << " value " << x;
    }
  }
}

TEST(DitherBitDepth, TheErrorIsIndependentOfThePicture) {
  // For every value the clamp leaves alone, the error must follow the one
  // distribution above: a chi-square test over (value, error) cells, each
  // expecting at least 32 counts, against its mean plus six standard
  // deviations (df + 6 sqrt(2 df)).
  DitherState state = fresh_state();
  for (int depth = 1; depth <= 7; ++depth) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    const int step = 1 << (8 - depth);
    const int first = step / 2, last = 255 - step / 2;
    const uint64_t per_value = 64ull * step;
    std::vector<uint8_t> row(per_value);
    double chi2 = 0;
    uint64_t df = 0;
    for (int x = first; x <= last; ++x) {
      std::fill(row.begin(), row.end(), static_cast<uint8_t>(x));
      dither_bit_depth_row(row.data(), per_value, depth, state);
      std::vector<uint64_t> counts(step + 1, 0);
      for (uint8_t v : row) {
        const int t = x + step / 2 - v;
        ASSERT_TRUE(t >= 0 && t <= step) << "value " << x << " came out as " << int{v};
        ++counts[t];
      }
      for (int t = 0; t <= step; ++t) {
        const double p = (t == 0 || t == step) ? 0.5 / step : 1.0 / step;
        const double expected = p * double(per_value);
        chi2 += (counts[t] - expected) * (counts[t] - expected) / expected;
      }
      df += step;
    }
    EXPECT_LT(chi2, double(df) + 6 * std::sqrt(2.0 * double(df)));
  }
}

TEST(DitherBitDepth, TwoSeedsFromTheSecureSourceGiveDifferentNoise) {
  std::vector<uint8_t> a(4096), b(4096);
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i);
  DitherState first = fresh_state(), second = fresh_state();
  dither_bit_depth_row(a.data(), a.size(), 5, first);
  dither_bit_depth_row(b.data(), b.size(), 5, second);
  // Equal rows would take 4096 equal draws out of at least two outcomes each.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tessary
