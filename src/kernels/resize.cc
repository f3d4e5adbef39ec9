#include "kernels/targets.h"
#include "kernels/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/image_storage.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/resize.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tessary {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Vertical pass: one intermediate row from `taps` source rows, across the
// whole row at once, exact: no rounding here, so that the one rounding at the
// end of the horizontal pass sees sum_i sum_j wv_i wh_j x_ij whichever axis
// went first. 32-bit lanes hold each sum: the weights' absolute values sum to
// less than 2^(kResizeWeightBits + 1), so |sum| < 2^30.
template <uint32_t kTaps>
HWY_INLINE void VerticalRow(const uint8_t* const* HWY_RESTRICT rows,
                            const int32_t* HWY_RESTRICT weights, uint32_t taps, uint64_t count,
                            int32_t* HWY_RESTRICT out) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const uint64_t lanes = hn::Lanes(d32);
  if (kTaps != 0) taps = kTaps;
  uint64_t i = 0;
  if constexpr (kTaps != 0) {
    // The rows and weights in registers for the whole row.
    const uint8_t* r[kTaps];
    hn::Vec<decltype(d32)> w[kTaps];
    for (uint32_t k = 0; k < kTaps; ++k) {
      r[k] = rows[k];
      w[k] = hn::Set(d32, weights[k]);
    }
    for (; i + lanes <= count; i += lanes) {
      auto acc = hn::Mul(hn::PromoteTo(d32, hn::LoadU(d8, r[0] + i)), w[0]);
      for (uint32_t k = 1; k < kTaps; ++k)
        acc = hn::Add(acc, hn::Mul(hn::PromoteTo(d32, hn::LoadU(d8, r[k] + i)), w[k]));
      hn::StoreU(acc, d32, out + i);
    }
  } else {
    for (; i + lanes <= count; i += lanes) {
      auto acc = hn::Mul(hn::PromoteTo(d32, hn::LoadU(d8, rows[0] + i)), hn::Set(d32, weights[0]));
      for (uint32_t k = 1; k < taps; ++k) {
        const auto v = hn::PromoteTo(d32, hn::LoadU(d8, rows[k] + i));
        acc = hn::Add(acc, hn::Mul(v, hn::Set(d32, weights[k])));
      }
      hn::StoreU(acc, d32, out + i);
    }
  }
  for (; i < count; ++i) {
    int32_t acc = 0;
    for (uint32_t k = 0; k < taps; ++k) acc += weights[k] * int32_t{rows[k][i]};
    out[i] = acc;
  }
}

void ResizeVerticalRow(const uint8_t* const* HWY_RESTRICT rows,
                       const int32_t* HWY_RESTRICT weights, uint32_t taps, uint64_t count,
                       int32_t* HWY_RESTRICT out) {
  switch (taps) {
    case 1: return VerticalRow<1>(rows, weights, taps, count, out);
    case 2: return VerticalRow<2>(rows, weights, taps, count, out);
    case 3: return VerticalRow<3>(rows, weights, taps, count, out);
    case 4: return VerticalRow<4>(rows, weights, taps, count, out);
    default: return VerticalRow<0>(rows, weights, taps, count, out);
  }
}

#if HWY_TARGET != HWY_SCALAR && HWY_MAX_BYTES >= 32
// The odd 32-bit lanes, which hold the upper halves of 64-bit lanes.
alignas(32) constexpr int32_t kUpperHalves[8] = {1, 3, 5, 7, 1, 3, 5, 7};
#endif

// The horizontal pass's one rounding, of a 64-bit sum with kResizeSumBits
// fraction bits, clamped to a sample.
HWY_INLINE uint8_t RoundSample(int64_t acc) {
  const int64_t v = (acc + (int64_t{1} << (kResizeSumBits - 1))) >> kResizeSumBits;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Horizontal pass, one output pixel at a time, its taps lying side by side
// in the intermediate row. The products need 64 bits.
//
// Where a vector holds four 64-bit lanes, a pixel's channels sit in one
// vector, one multiply-add per tap: the tap's four samples (a 4th channel,
// or the next pixel's first sample, whose lane is thrown away; the row has
// a spare sample at its end for the last one) times the tap's weight.
// Elsewhere, scalar sums per channel. With the tap count a constant
// (kTaps > 0) the loops unroll completely; a shrink by less than 2 has at
// most 3 area taps.
//
// Pixel x goes to out + x * step: step is the channel count (kContiguous)
// for a row written as it lies, anything else when the row is written into
// a turned picture (a column, or backwards).
template <uint32_t kChannels, uint32_t kTaps, bool kContiguous>
HWY_INLINE void HorizontalPixels(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis,
                                 uint32_t width, uint8_t* HWY_RESTRICT out, int64_t step) {
  if constexpr (kContiguous) step = kChannels;
  const uint32_t taps = kTaps != 0 ? kTaps : axis.taps;
  // In locals: the stores to `out` could otherwise alias them.
  const uint32_t* HWY_RESTRICT first = axis.first;
  const int32_t* HWY_RESTRICT weights = axis.weights;
#if HWY_TARGET != HWY_SCALAR && HWY_MAX_BYTES >= 32
  if constexpr (kChannels >= 3) {
    const hn::CappedTag<int64_t, 4> d64;
    const hn::Repartition<int32_t, decltype(d64)> dw;  // the same bits as 32-bit lanes
    const hn::Rebind<int32_t, decltype(d64)> d32;      // one 32-bit lane per 64-bit one
    const hn::Rebind<uint8_t, decltype(d64)> d8;
    const auto half = hn::Set(d64, int64_t{1} << (kResizeSumBits - 1));
    // The upper 32 bits of each sum, which an arithmetic shift by the rest
    // of kResizeSumBits rounds down as a 64-bit one would.
    const auto upper = hn::SetTableIndices(dw, kUpperHalves);
    for (uint32_t x = 0; x < width; ++x) {
      const int32_t* w = weights + uint64_t{x} * taps;
      const int32_t* src = in + uint64_t{first[x]} * kChannels;
      auto acc = half;
#pragma GCC unroll 4
      for (uint32_t t = 0; t < taps; ++t) {
        const auto v = hn::PromoteTo(d64, hn::LoadU(d32, src + t * kChannels));
        // MulEven reads the low 32 bits of each 64-bit lane.
        acc = hn::Add(acc, hn::MulEven(hn::BitCast(dw, v), hn::Set(dw, w[t])));
      }
      const auto high = hn::ShiftRight<kResizeSumBits - 32>(hn::BitCast(dw, acc));
      const auto samples = hn::LowerHalf(hn::TableLookupLanes(high, upper));
      const auto bytes = hn::DemoteTo(d8, samples);  // saturating: the clamp to 0..255
      uint8_t* o = out + int64_t{x} * step;
      if (kChannels == 4 || (kContiguous && x + 1 < width)) {
        hn::StoreU(bytes, d8, o);  // 3 channels: the next pixel overwrites the 4th
      } else {
        uint8_t last[4];
        hn::StoreU(bytes, d8, last);
        std::memcpy(o, last, kChannels);
      }
    }
    return;
  }
#endif
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t* w = weights + uint64_t{x} * taps;
    const int32_t* src = in + uint64_t{first[x]} * kChannels;
    int64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
#pragma GCC unroll 4
    for (uint32_t t = 0; t < taps; ++t) {
      const int64_t weight = w[t];
      const int32_t* p = src + t * kChannels;
      a0 += weight * p[0];
      if constexpr (kChannels >= 3) {
        a1 += weight * p[1];
        a2 += weight * p[2];
      }
      if constexpr (kChannels == 4) a3 += weight * p[3];
    }
    uint8_t* o = out + int64_t{x} * step;
    o[0] = RoundSample(a0);
    if constexpr (kChannels >= 3) {
      o[1] = RoundSample(a1);
      o[2] = RoundSample(a2);
    }
    if constexpr (kChannels == 4) o[3] = RoundSample(a3);
  }
}

template <uint32_t kChannels, bool kContiguous>
HWY_INLINE void HorizontalRow(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis,
                              uint32_t width, uint8_t* HWY_RESTRICT out, int64_t step) {
  switch (axis.taps) {
    case 1: return HorizontalPixels<kChannels, 1, kContiguous>(in, axis, width, out, step);
    case 2: return HorizontalPixels<kChannels, 2, kContiguous>(in, axis, width, out, step);
    case 3: return HorizontalPixels<kChannels, 3, kContiguous>(in, axis, width, out, step);
    case 4: return HorizontalPixels<kChannels, 4, kContiguous>(in, axis, width, out, step);
    default: return HorizontalPixels<kChannels, 0, kContiguous>(in, axis, width, out, step);
  }
}

template <uint32_t kChannels>
HWY_INLINE void HorizontalRow(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis,
                              uint32_t width, uint8_t* HWY_RESTRICT out, int64_t step) {
  if (step == kChannels) return HorizontalRow<kChannels, true>(in, axis, width, out, step);
  return HorizontalRow<kChannels, false>(in, axis, width, out, step);
}

void ResizeHorizontalRow(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis, uint32_t width,
                         uint32_t channels, uint8_t* HWY_RESTRICT out, int64_t step) {
  switch (channels) {
    case 1: return HorizontalRow<1>(in, axis, width, out, step);
    case 3: return HorizontalRow<3>(in, axis, width, out, step);
    case 4: return HorizontalRow<4>(in, axis, width, out, step);
    default: return;  // valid() views have 1, 3 or 4
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tessary
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessary {

HWY_EXPORT(ResizeVerticalRow);
HWY_EXPORT(ResizeHorizontalRow);

void resize_vertical_row(const uint8_t* const* rows, const int32_t* weights, uint32_t taps,
                         uint64_t count, int32_t* out) {
  HWY_DYNAMIC_DISPATCH(ResizeVerticalRow)(rows, weights, taps, count, out);
}

void resize_horizontal_row(const int32_t* in, const ResizeAxis& axis, uint32_t width,
                           uint32_t channels, uint8_t* out, int64_t step) {
  HWY_DYNAMIC_DISPATCH(ResizeHorizontalRow)(in, axis, width, channels, out, step);
}

namespace {

constexpr int64_t kOne = int64_t{1} << kResizeWeightBits;

template <class T>
T* take(Arena& arena, uint64_t count) {
  try {
    return static_cast<T*>(arena.allocate(count * sizeof(T), 64));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Pillow's Lanczos: sinc(x) * sinc(x / 3) on [-3, 3).
double lanczos3(double x) {
  if (!(x >= -3.0 && x < 3.0)) return 0.0;
  if (x == 0.0) return 1.0;
  const double pi = 3.14159265358979323846;
  return std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x / 3.0);
}

// The source window [lo, hi) of output i.
struct Window {
  uint32_t lo, hi;
};

Window area_window(uint64_t i, uint64_t source, uint64_t target) {
  // Output i covers [i * source, (i + 1) * source) in units of 1/target of a
  // source pixel.
  const uint64_t lo = i * source / target;
  const uint64_t hi = ((i + 1) * source + target - 1) / target;
  return {static_cast<uint32_t>(lo), static_cast<uint32_t>(std::min(hi, source))};
}

double lanczos_center(uint64_t i, uint32_t source, uint32_t target) {
  return (static_cast<double>(i) + 0.5) * source / target;
}

double lanczos_support(uint32_t source, uint32_t target) {
  return 3.0 * std::max(1.0, static_cast<double>(source) / target);
}

Window lanczos_window(uint64_t i, uint32_t source, uint32_t target) {
  const double center = lanczos_center(i, source, target);
  const double support = lanczos_support(source, target);
  const double lo = std::max(0.0, std::floor(center - support + 0.5));
  const double hi = std::min(static_cast<double>(source), std::floor(center + support + 0.5));
  return {static_cast<uint32_t>(lo), static_cast<uint32_t>(std::max(hi, lo + 1))};
}

// n / d rounded to the nearest integer, halves to even. Rounding that is
// symmetric about every even integer: kOne - round(x) == round(kOne - x), so
// the partial sums from the right end round to what those from the left do.
uint64_t divide_half_even(uint64_t n, uint64_t d) {
  const uint64_t q = n / d, r = n % d;
  if (2 * r > d || (2 * r == d && (q & 1) != 0)) return q + 1;
  return q;
}

// Integer weights from cumulative sums: each weight is the difference of two
// rounded partial sums, so every output's weights add up to exactly kOne and
// no rounding error accumulates along a long window. Halves rounded to even
// make the weights of output i the mirror image of those of output
// target - 1 - i, so that a mirrored picture is resized to the mirror of the
// result.
void area_weights(uint64_t i, uint32_t source, uint32_t target, Window w, int32_t* out) {
  const uint64_t start = i * source, end = (i + 1) * source;
  int64_t previous = 0;
  for (uint32_t j = w.lo; j < w.hi; ++j) {
    const uint64_t covered = std::min(uint64_t{j + 1} * target, end) - start;
    const int64_t cumulative = static_cast<int64_t>(divide_half_even(covered * kOne, source));
    out[j - w.lo] = static_cast<int32_t>(cumulative - previous);
    previous = cumulative;
  }
}

void lanczos_weights(uint64_t i, uint32_t source, uint32_t target, Window w, int32_t* out) {
  const double center = lanczos_center(i, source, target);
  const double scale = std::max(1.0, static_cast<double>(source) / target);
  double total = 0.0;
  for (uint32_t j = w.lo; j < w.hi; ++j) total += lanczos3((j + 0.5 - center) / scale);
  int64_t previous = 0;
  double running = 0.0;
  for (uint32_t j = w.lo; j < w.hi; ++j) {
    running += lanczos3((j + 0.5 - center) / scale);
    // The last partial sum is exactly one whatever the rounding on the way.
    const int64_t cumulative =
        j + 1 == w.hi ? kOne : std::llround(running / total * static_cast<double>(kOne));
    out[j - w.lo] = static_cast<int32_t>(cumulative - previous);
    previous = cumulative;
  }
}

}  // namespace

bool resize_axis(uint32_t source, uint32_t target, ResizeFilter filter, Arena& arena,
                 ResizeAxis& axis) {
  if (source == 0 || target == 0) return false;
  const auto window = [&](uint64_t i) {
    return filter == ResizeFilter::Area ? area_window(i, source, target)
                                        : lanczos_window(i, source, target);
  };
  uint32_t taps = 1;
  for (uint64_t i = 0; i < target; ++i) {
    const Window w = window(i);
    taps = std::max(taps, w.hi - w.lo);
  }
  axis.taps = taps;
  axis.first = take<uint32_t>(arena, target);
  axis.weights = take<int32_t>(arena, uint64_t{target} * taps);
  if (axis.first == nullptr || axis.weights == nullptr) return false;
  for (uint64_t i = 0; i < target; ++i) {
    const Window w = window(i);
    int32_t* weights = axis.weights + i * taps;
    std::fill(weights, weights + taps, 0);
    // The window's taps, then zero weights up to `taps`; near the far edge
    // the window slides back so that the zeros lie before it instead.
    const uint32_t first = std::min(w.lo, source - taps);
    int32_t* own = weights + (w.lo - first);
    if (filter == ResizeFilter::Area) {
      area_weights(i, source, target, w, own);
    } else {
      lanczos_weights(i, source, target, w, own);
    }
    axis.first[i] = first;
  }
  return true;
}

namespace {

// Where the resized picture's pixel (x, y) lands in the turned one: byte
// offset base + x * step_x + y * step_y, for a resized picture of
// width x height (before the turn) and the turned picture's row stride.
// orient_image's mapping, the other way round.
struct Placement {
  int64_t base, step_x, step_y;
};

// Rows resized together for a turned picture (see resize_into): 8 rows of
// 1568 RGB pixels are 37 KiB.
constexpr uint32_t kBandRows = 8;

// Pixel x's band of kBytes bytes to to + x * step, for x < width.
template <uint64_t kBytes>
void copy_band(const uint8_t* band, uint8_t* to, uint32_t width, int64_t step) {
  for (uint32_t x = 0; x < width; ++x)
    std::memcpy(to + int64_t{x} * step, band + uint64_t{x} * kBytes, kBytes);
}

Placement place(uint8_t orientation, uint32_t width, uint32_t height, uint32_t channels,
                uint32_t stride) {
  const int64_t c = channels, row = stride;
  const int64_t last_x = int64_t{width - 1}, last_y = int64_t{height - 1};
  switch (orientation) {
    case 2: return {last_x * c, -c, row};                  // to (W-1-x, y)
    case 3: return {last_x * c + last_y * row, -c, -row};  // to (W-1-x, H-1-y)
    case 4: return {last_y * row, c, -row};                // to (x, H-1-y)
    case 5: return {0, row, c};                            // to (y, x)
    case 6: return {last_y * c, row, -c};                  // to (H-1-y, x)
    case 7: return {last_y * c + last_x * row, -row, -c};  // to (H-1-y, W-1-x)
    case 8: return {last_x * row, -row, c};                // to (y, W-1-x)
    default: return {0, c, row};
  }
}

}  // namespace

bool resize_into(const ImageView& src, const ImageView& dst, ResizeFilter filter, Arena& arena,
                 uint8_t orientation) {
  if (!valid(src) || !valid(dst) || src.channels != dst.channels) return false;
  if (orientation < 1 || orientation > 8) orientation = 1;
  // The resized picture's sides, before the turn.
  const bool turned = orientation >= 5;
  const uint32_t width = turned ? dst.height : dst.width;
  const uint32_t height = turned ? dst.width : dst.height;
  ResizeAxis across, down;
  if (!resize_axis(src.width, width, filter, arena, across) ||
      !resize_axis(src.height, height, filter, arena, down))
    return false;
  const uint64_t count = row_bytes(src);
  // One spare sample past the row's end: the horizontal pass reads a
  // pixel's samples four at a time.
  int32_t* middle = take<int32_t>(arena, count + 1);
  const uint8_t** rows = take<const uint8_t*>(arena, down.taps);
  if (middle == nullptr || rows == nullptr) return false;
  middle[count] = 0;
  const Placement at = place(orientation, width, height, dst.channels, dst.stride);
  const auto resize_row = [&](uint32_t y, uint8_t* out, int64_t step) {
    for (uint32_t k = 0; k < down.taps; ++k) rows[k] = row_at(src, down.first[y] + k);
    resize_vertical_row(rows, down.weights + uint64_t{y} * down.taps, down.taps, count, middle);
    resize_horizontal_row(middle, across, width, dst.channels, out, step);
  };
  if (!turned) {
    // Each row lands in one row of `dst`, forwards or backwards.
    for (uint32_t y = 0; y < height; ++y)
      resize_row(y, dst.pixels + at.base + int64_t{y} * at.step_y, at.step_x);
    return true;
  }
  // Each row lands in a column of `dst`. Written there pixel by pixel, every
  // store would touch another row's cache line; instead a band of rows is
  // resized into a small buffer laid out as `dst` wants it, each pixel x's
  // band of samples side by side, and copied out a band of a row at a time.
  const uint64_t c = dst.channels;
  uint8_t* band = take<uint8_t>(arena, uint64_t{width} * kBandRows * c);
  if (band == nullptr) return false;
  for (uint32_t y0 = 0; y0 < height; y0 += kBandRows) {
    const uint32_t band_rows = std::min(kBandRows, height - y0);
    const uint64_t group = band_rows * c;  // one pixel's band
    for (uint32_t k = 0; k < band_rows; ++k) {
      // A later row lies further along a row of `dst` when step_y > 0.
      const uint32_t slot = at.step_y > 0 ? k : band_rows - 1 - k;
      resize_row(y0 + k, band + slot * c, static_cast<int64_t>(group));
    }
    const int64_t lowest = at.step_y > 0 ? y0 : y0 + band_rows - 1;
    uint8_t* to = dst.pixels + at.base + lowest * at.step_y;
    // A full band of RGB or RGBA in copies of a constant size, which the
    // compiler inlines: a call per 24 bytes would cost more than the copy.
    if (band_rows == kBandRows && c == 3) {
      copy_band<kBandRows * 3>(band, to, width, at.step_x);
    } else if (band_rows == kBandRows && c == 4) {
      copy_band<kBandRows * 4>(band, to, width, at.step_x);
    } else {
      for (uint32_t x = 0; x < width; ++x)
        std::memcpy(to + int64_t{x} * at.step_x, band + uint64_t{x} * group, group);
    }
  }
  return true;
}

ImageView resize_image(const ImageView& src, uint32_t width, uint32_t height, ResizeFilter filter,
                       Arena& arena, uint8_t orientation) {
  if (!valid(src)) return {};
  const bool turned = orientation >= 5 && orientation <= 8;
  const ImageView out = allocate_image(arena, turned ? height : width, turned ? width : height,
                                       src.channels, RowLayout::Padded);
  if (!valid(out) || !resize_into(src, out, filter, arena, orientation)) return {};
  return out;
}

}  // namespace tessary
#endif  // HWY_ONCE
