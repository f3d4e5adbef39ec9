#include "kernels/targets.h"
#include "kernels/reduce_bit_depth.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/reduce_bit_depth.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tessary {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One loop per depth with its mask as a compile-time constant: full unaligned
// vectors, then the tail byte by byte. Nothing outside [row, row + count).
template <uint8_t kMask>
HWY_INLINE void mask_row(uint8_t* HWY_RESTRICT row, uint64_t count) {
  const hn::ScalableTag<uint8_t> d;
  const uint64_t lanes = hn::Lanes(d);
  const auto mask = hn::Set(d, kMask);
  uint64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    hn::StoreU(hn::And(hn::LoadU(d, row + i), mask), d, row + i);
  }
  for (; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] & kMask);
}

void ReduceBitDepthRow(uint8_t* HWY_RESTRICT row, uint64_t count, int32_t bit_depth) {
  switch (bit_depth) {
    case 1: return mask_row<0x80>(row, count);
    case 2: return mask_row<0xC0>(row, count);
    case 3: return mask_row<0xE0>(row, count);
    case 4: return mask_row<0xF0>(row, count);
    case 5: return mask_row<0xF8>(row, count);
    case 6: return mask_row<0xFC>(row, count);
    case 7: return mask_row<0xFE>(row, count);
    default: return;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tessary
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessary {

HWY_EXPORT(ReduceBitDepthRow);

void reduce_bit_depth_row(uint8_t* row, uint64_t count, int32_t bit_depth) {
  HWY_DYNAMIC_DISPATCH(ReduceBitDepthRow)(row, count, bit_depth);
}

void reduce_bit_depth(ImageView& image, uint8_t bit_depth) {
  if (static_cast<uint8_t>(bit_depth - 1) > 6) return;
  const uint64_t count = uint64_t{image.channels} * image.width;
  for (uint32_t y = 0; y < image.height; ++y) {
    reduce_bit_depth_row(row_at(image, y), count, bit_depth);
  }
}

}  // namespace tessary
#endif  // HWY_ONCE
