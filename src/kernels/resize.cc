#include "kernels/targets.h"
#include "kernels/resize.h"

#include <algorithm>
#include <cmath>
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

constexpr int kVerticalShift = kResizeWeightBits - kResizeMiddleBits;

// Vertical pass: one intermediate row from `taps` source rows, across the
// whole row at once. 32-bit lanes hold each product exactly: the weights'
// absolute values sum to less than 2, so |sum| < 2^22 * 255.
void ResizeVerticalRow(const uint8_t* const* HWY_RESTRICT rows,
                       const int32_t* HWY_RESTRICT weights, uint32_t taps, uint64_t count,
                       int32_t* HWY_RESTRICT out) {
  const hn::ScalableTag<int32_t> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const uint64_t lanes = hn::Lanes(d32);
  const auto half = hn::Set(d32, 1 << (kVerticalShift - 1));
  uint64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    auto acc = half;
    for (uint32_t k = 0; k < taps; ++k) {
      const auto v = hn::PromoteTo(d32, hn::LoadU(d8, rows[k] + i));
      acc = hn::Add(acc, hn::Mul(v, hn::Set(d32, weights[k])));
    }
    hn::StoreU(hn::ShiftRight<kVerticalShift>(acc), d32, out + i);
  }
  for (; i < count; ++i) {
    int32_t acc = 1 << (kVerticalShift - 1);
    for (uint32_t k = 0; k < taps; ++k) acc += weights[k] * int32_t{rows[k][i]};
    out[i] = acc >> kVerticalShift;  // arithmetic, as the vector shift
  }
}

// Horizontal pass: one output pixel at a time, its taps lying side by side
// in the intermediate row, all channels summed together. 64-bit sums:
// intermediate samples carry kResizeMiddleBits more bits than the weights
// leave room for in 32. With the tap count a constant (kTaps > 0) the loops
// unroll completely; a shrink by less than 2 has at most 3 area taps.
template <uint32_t kChannels, uint32_t kTaps>
HWY_INLINE void HorizontalPixels(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis,
                                 uint32_t width, uint8_t* HWY_RESTRICT out) {
  constexpr int kShift = kResizeWeightBits + kResizeMiddleBits;
  constexpr int64_t kHalf = int64_t{1} << (kShift - 1);
  const uint32_t taps = kTaps != 0 ? kTaps : axis.taps;
  const auto store = [](int64_t acc, uint8_t* to) {
    const int64_t v = acc < 0 ? 0 : acc >> kShift;
    *to = static_cast<uint8_t>(v > 255 ? 255 : v);
  };
  for (uint32_t x = 0; x < width; ++x) {
    const int32_t* w = axis.weights + uint64_t{x} * taps;
    const int32_t* src = in + uint64_t{axis.first[x]} * kChannels;
    // One sum per channel, in registers.
    int64_t a0 = kHalf, a1 = kHalf, a2 = kHalf, a3 = kHalf;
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
    uint8_t* o = out + uint64_t{x} * kChannels;
    store(a0, o);
    if constexpr (kChannels >= 3) {
      store(a1, o + 1);
      store(a2, o + 2);
    }
    if constexpr (kChannels == 4) store(a3, o + 3);
  }
}

template <uint32_t kChannels>
HWY_INLINE void HorizontalRow(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis,
                              uint32_t width, uint8_t* HWY_RESTRICT out) {
  switch (axis.taps) {
    case 1: return HorizontalPixels<kChannels, 1>(in, axis, width, out);
    case 2: return HorizontalPixels<kChannels, 2>(in, axis, width, out);
    case 3: return HorizontalPixels<kChannels, 3>(in, axis, width, out);
    case 4: return HorizontalPixels<kChannels, 4>(in, axis, width, out);
    default: return HorizontalPixels<kChannels, 0>(in, axis, width, out);
  }
}

void ResizeHorizontalRow(const int32_t* HWY_RESTRICT in, const ResizeAxis& axis, uint32_t width,
                         uint32_t channels, uint8_t* HWY_RESTRICT out) {
  switch (channels) {
    case 1: return HorizontalRow<1>(in, axis, width, out);
    case 3: return HorizontalRow<3>(in, axis, width, out);
    case 4: return HorizontalRow<4>(in, axis, width, out);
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
                           uint32_t channels, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(ResizeHorizontalRow)(in, axis, width, channels, out);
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

// Integer weights from cumulative sums: each weight is the difference of two
// rounded partial sums, so every output's weights add up to exactly kOne and
// no rounding error accumulates along a long window.
void area_weights(uint64_t i, uint32_t source, uint32_t target, Window w, int32_t* out) {
  const uint64_t start = i * source, end = (i + 1) * source;
  int64_t previous = 0;
  for (uint32_t j = w.lo; j < w.hi; ++j) {
    const uint64_t covered = std::min(uint64_t{j + 1} * target, end) - start;
    const int64_t cumulative = static_cast<int64_t>((covered * kOne + source / 2) / source);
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

bool resize_into(const ImageView& src, const ImageView& dst, ResizeFilter filter, Arena& arena) {
  if (!valid(src) || !valid(dst) || src.channels != dst.channels) return false;
  ResizeAxis across, down;
  if (!resize_axis(src.width, dst.width, filter, arena, across) ||
      !resize_axis(src.height, dst.height, filter, arena, down))
    return false;
  const uint64_t count = row_bytes(src);
  int32_t* middle = take<int32_t>(arena, count);
  const uint8_t** rows = take<const uint8_t*>(arena, down.taps);
  if (middle == nullptr || rows == nullptr) return false;
  for (uint32_t y = 0; y < dst.height; ++y) {
    for (uint32_t k = 0; k < down.taps; ++k) rows[k] = row_at(src, down.first[y] + k);
    resize_vertical_row(rows, down.weights + uint64_t{y} * down.taps, down.taps, count, middle);
    resize_horizontal_row(middle, across, dst.width, dst.channels, row_at(dst, y));
  }
  return true;
}

ImageView resize_image(const ImageView& src, uint32_t width, uint32_t height, ResizeFilter filter,
                       Arena& arena) {
  if (!valid(src)) return {};
  const ImageView out = allocate_image(arena, width, height, src.channels, RowLayout::Padded);
  if (!valid(out) || !resize_into(src, out, filter, arena)) return {};
  return out;
}

}  // namespace tessary
#endif  // HWY_ONCE
