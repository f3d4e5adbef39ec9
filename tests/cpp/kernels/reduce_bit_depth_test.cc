// Bit-depth reduction on every instruction-set target compiled into the
// library, against a direct mask of every sample.

// First, before any Highway header: this file then sees the same HWY_TARGETS
// as the kernel sources.
#include "kernels/targets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/image_view.h"
#include "fixtures/guarded_image.h"
#include "fixtures/targets.h"
#include "kernels/reduce_bit_depth.h"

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

uint8_t keep_mask(int bit_depth) {
  return bit_depth >= 1 && bit_depth <= 7 ? static_cast<uint8_t>(0xFF << (8 - bit_depth))
                                          : uint8_t{0xFF};
}

std::vector<uint8_t> reference_reduce(const Image& img, int bit_depth) {
  std::vector<uint8_t> out = img.samples();
  for (uint8_t& v : out) v &= keep_mask(bit_depth);
  return out;
}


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

}  // namespace
}  // namespace tessary
