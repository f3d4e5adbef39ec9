#include "kernels/targets.h"
#include "kernels/median_filter.h"

#include "core/image_storage.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/median_filter.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tessary {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The same min/max network serves single bytes and whole vectors.
HWY_INLINE uint8_t Mn(uint8_t a, uint8_t b) { return a < b ? a : b; }
HWY_INLINE uint8_t Mx(uint8_t a, uint8_t b) { return a < b ? b : a; }
template <class V>
HWY_INLINE V Mn(V a, V b) { return hn::Min(a, b); }
template <class V>
HWY_INLINE V Mx(V a, V b) { return hn::Max(a, b); }

// Sorts one window row (l, m, r) into lo <= mid <= hi: six operations.
template <class T>
HWY_INLINE void Sort3(T l, T m, T r, T& lo, T& mid, T& hi) {
  const T a = Mn(m, r), b = Mx(m, r);
  lo = Mn(l, a);
  const T t = Mx(l, a);
  mid = Mn(t, b);
  hi = Mx(t, b);
}

// Fifth smallest of nine, 30 min/max operations and no branch: the largest
// row minimum, the median of the row middles and the smallest row maximum
// bracket the median, which is the median of those three.
template <class T>
HWY_INLINE T Median9(T al, T am, T ar, T cl, T cm, T cr, T bl, T bm, T br) {
  T lo_a, mid_a, hi_a, lo_c, mid_c, hi_c, lo_b, mid_b, hi_b;
  Sort3(al, am, ar, lo_a, mid_a, hi_a);
  Sort3(cl, cm, cr, lo_c, mid_c, hi_c);
  Sort3(bl, bm, br, lo_b, mid_b, hi_b);
  const T lmax = Mx(Mx(lo_a, lo_c), lo_b);
  const T hmin = Mn(Mn(hi_a, hi_c), hi_b);
  const T mmed = Mn(Mx(Mn(mid_c, mid_b), mid_a), Mx(mid_c, mid_b));
  return Mn(Mx(lmax, Mn(mmed, hmin)), Mx(mmed, hmin));
}

// Median of the sample at byte i of the three rows, its neighbours lying at
// byte l (left) and byte r (right).
HWY_INLINE uint8_t MedianAt(const uint8_t* a, const uint8_t* c, const uint8_t* b, uint64_t l,
                            uint64_t i, uint64_t r) {
  return Median9(a[l], a[i], a[r], c[l], c[i], c[r], b[l], b[i], b[r]);
}

// One output row of an interleaved image: the first and last pixel are
// clamped in scalar code, so the vector loop over the interior never reads
// outside the row. Neighbours of a sample lie `channels` bytes away.
// Each result is ANDed with `mask`.
HWY_INLINE void MedianRow(const uint8_t* a, const uint8_t* c, const uint8_t* b, uint8_t* out,
                          uint32_t width, uint32_t channels, uint8_t mask) {
  const uint64_t n = uint64_t{width} * channels;
  const uint64_t last = n - channels;  // first byte of the last pixel
  for (uint64_t k = 0; k < channels; ++k) {
    out[k] = MedianAt(a, c, b, k, k, width > 1 ? channels + k : k) & mask;
  }
  if (width >= 3) {
    const hn::ScalableTag<uint8_t> d;
    const uint64_t lanes = hn::Lanes(d);
    const auto vmask = hn::Set(d, mask);
    uint64_t i = channels;
    for (; i + lanes <= last; i += lanes) {
      const uint64_t l = i - channels, r = i + channels;
      const auto v = Median9(hn::LoadU(d, a + l), hn::LoadU(d, a + i), hn::LoadU(d, a + r),
                             hn::LoadU(d, c + l), hn::LoadU(d, c + i), hn::LoadU(d, c + r),
                             hn::LoadU(d, b + l), hn::LoadU(d, b + i), hn::LoadU(d, b + r));
      hn::StoreU(hn::And(v, vmask), d, out + i);
    }
    for (; i < last; ++i) out[i] = MedianAt(a, c, b, i - channels, i, i + channels) & mask;
  }
  if (width >= 2) {
    for (uint64_t i = last; i < n; ++i) out[i] = MedianAt(a, c, b, i - channels, i, i) & mask;
  }
}

// Rows 0..height-1 of a band; the row above the first and the row below the
// last are the band's neighbours when it has them, else its own edge rows
// (the clamp at the picture's top and bottom).
void Median3x3Band(const uint8_t* HWY_RESTRICT src, uint8_t* HWY_RESTRICT dst, uint32_t width,
                   uint32_t height, uint32_t channels, uint32_t src_stride, uint32_t dst_stride,
                   bool has_above, bool has_below, uint8_t mask) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* current = src + uint64_t{y} * src_stride;
    const uint8_t* above = y > 0 || has_above ? current - src_stride : current;
    const uint8_t* below = y + 1 < height || has_below ? current + src_stride : current;
    MedianRow(above, current, below, dst + uint64_t{y} * dst_stride, width, channels, mask);
  }
}

void Median3x3MultiChannel(const uint8_t* HWY_RESTRICT src, uint8_t* HWY_RESTRICT dst,
                           uint32_t width, uint32_t height, uint32_t channels,
                           uint32_t src_stride, uint32_t dst_stride) {
  Median3x3Band(src, dst, width, height, channels, src_stride, dst_stride, false, false, 0xFF);
}

void Median3x3SingleChannel(const uint8_t* HWY_RESTRICT src, uint8_t* HWY_RESTRICT dst,
                            uint32_t width, uint32_t height, uint32_t src_stride,
                            uint32_t dst_stride) {
  Median3x3MultiChannel(src, dst, width, height, 1, src_stride, dst_stride);
}

}  // namespace HWY_NAMESPACE
}  // namespace tessary
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessary {

HWY_EXPORT(Median3x3SingleChannel);
HWY_EXPORT(Median3x3MultiChannel);
HWY_EXPORT(Median3x3Band);

void median3x3_single_channel(const uint8_t* src, uint8_t* dst, uint32_t width,
                              uint32_t height, uint32_t src_stride, uint32_t dst_stride) {
  HWY_DYNAMIC_DISPATCH(Median3x3SingleChannel)(src, dst, width, height, src_stride, dst_stride);
}

void median3x3_multi_channel(const uint8_t* src, uint8_t* dst, uint32_t width,
                             uint32_t height, uint32_t channels, uint32_t src_stride,
                             uint32_t dst_stride) {
  HWY_DYNAMIC_DISPATCH(Median3x3MultiChannel)(src, dst, width, height, channels, src_stride,
                                              dst_stride);
}

void median3x3_band(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height,
                    uint32_t channels, uint32_t src_stride, uint32_t dst_stride, bool has_above,
                    bool has_below, uint8_t mask) {
  HWY_DYNAMIC_DISPATCH(Median3x3Band)(src, dst, width, height, channels, src_stride, dst_stride,
                                      has_above, has_below, mask);
}

ImageView median_filter_3x3(const ImageView& image, Arena& arena) {
  if (!valid(image)) return {};
  // A stride that would not fit its field gives the empty view too.
  const ImageView out = allocate_image(arena, image.width, image.height, image.channels,
                                       RowLayout::Padded);
  if (!valid(out)) return {};
  if (image.channels == 1) {
    median3x3_single_channel(image.pixels, out.pixels, image.width, image.height, image.stride,
                             out.stride);
  } else {
    median3x3_multi_channel(image.pixels, out.pixels, image.width, image.height, image.channels,
                            image.stride, out.stride);
  }
  return out;
}

}  // namespace tessary
#endif  // HWY_ONCE
