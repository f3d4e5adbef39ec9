#include "kernels/targets.h"
#include "kernels/composite_alpha.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/composite_alpha.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tessary {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// t = c*a + bg*(255-a) is at most 255*255, so t + 128 and the correction
// (t + 128) >> 8 stay below 65536: the whole blend fits 16-bit lanes, and
// ((t + 128) + ((t + 128) >> 8)) >> 8 equals t / 255 rounded to nearest for
// every t in that range (255 is odd, so there are no ties to break).
HWY_INLINE uint8_t BlendOne(uint32_t c, uint32_t a, uint32_t bg) {
  const uint32_t t = c * a + bg * (255 - a) + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

template <class D16, class V16>
HWY_INLINE V16 Blend(D16 /*d16*/, V16 c, V16 a, V16 inv_a, V16 bg) {
  const V16 t = hn::Add(hn::Add(hn::Mul(c, a), hn::Mul(bg, inv_a)), hn::Set(D16(), 128));
  return hn::ShiftRight<8>(hn::Add(t, hn::ShiftRight<8>(t)));
}

// One row. The source and destination may be the same bytes (see the
// header), so neither pointer is restrict. Each vector step reads all of its
// pixels before it writes any output, and its output (3 bytes per pixel from
// 3x) ends before the input of the next step (4 bytes per pixel from 4x).
void CompositeAlphaRow(const uint8_t* rgba, uint8_t* rgb, uint32_t width, uint8_t bg_r,
                       uint8_t bg_g, uint8_t bg_b) {
  // Widened lanes set the step: one 8-bit lane per 16-bit lane, so the
  // products never leave their lane and no half has to be split off.
  const hn::ScalableTag<uint16_t> d16;
  const hn::Rebind<uint8_t, decltype(d16)> d8;
  const hn::Rebind<int16_t, decltype(d16)> di16;
  const uint64_t lanes = hn::Lanes(d16);
  const auto vbg_r = hn::Set(d16, bg_r);
  const auto vbg_g = hn::Set(d16, bg_g);
  const auto vbg_b = hn::Set(d16, bg_b);
  const auto v255 = hn::Set(d16, 255);
  uint64_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8, a8;
    hn::LoadInterleaved4(d8, rgba + 4 * x, r8, g8, b8, a8);
    const auto a = hn::PromoteTo(d16, a8);
    const auto inv_a = hn::Sub(v255, a);
    // Every result is at most 255, so the signed saturating narrowing is exact.
    const auto r = hn::DemoteTo(d8, hn::BitCast(di16, Blend(d16, hn::PromoteTo(d16, r8), a,
                                                            inv_a, vbg_r)));
    const auto g = hn::DemoteTo(d8, hn::BitCast(di16, Blend(d16, hn::PromoteTo(d16, g8), a,
                                                            inv_a, vbg_g)));
    const auto b = hn::DemoteTo(d8, hn::BitCast(di16, Blend(d16, hn::PromoteTo(d16, b8), a,
                                                            inv_a, vbg_b)));
    hn::StoreInterleaved3(r, g, b, d8, rgb + 3 * x);
  }
  for (; x < width; ++x) {
    const uint8_t* in = rgba + 4 * x;
    const uint32_t r = in[0], g = in[1], b = in[2], a = in[3];
    uint8_t* out = rgb + 3 * x;
    out[0] = BlendOne(r, a, bg_r);
    out[1] = BlendOne(g, a, bg_g);
    out[2] = BlendOne(b, a, bg_b);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tessary
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessary {

HWY_EXPORT(CompositeAlphaRow);

void composite_alpha(const uint8_t* rgba, uint32_t rgba_stride, uint8_t* rgb,
                     uint32_t rgb_stride, uint32_t width, uint32_t height, uint8_t bg_r,
                     uint8_t bg_g, uint8_t bg_b) {
  for (uint32_t y = 0; y < height; ++y) {
    HWY_DYNAMIC_DISPATCH(CompositeAlphaRow)(rgba + uint64_t{y} * rgba_stride,
                                            rgb + uint64_t{y} * rgb_stride, width, bg_r,
                                            bg_g, bg_b);
  }
}

}  // namespace tessary
#endif  // HWY_ONCE
