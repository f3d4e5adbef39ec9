#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/image_view.h"

namespace tessary {

// The filter an output sample is made with, along each axis in turn.
//   Area: the mean of the source area the output pixel covers, each source
//     pixel weighted by the fraction of it inside (a box of the output
//     pixel's width). Its weights are exact rationals.
//   Lanczos3: Lanczos with three lobes, stretched by the reduction factor
//     (as Pillow's LANCZOS), cut off at the picture's edges and renormalised.
enum class ResizeFilter : uint8_t { Area = 0, Lanczos3 = 1 };

// Weights are fixed point with this many fraction bits, each output's summing
// to exactly 1 << kResizeWeightBits.
inline constexpr int kResizeWeightBits = 21;
// Fraction bits of a horizontal sum: the vertical pass keeps its sums exact
// (kResizeWeightBits fraction bits), and the horizontal pass rounds once.
inline constexpr int kResizeSumBits = 2 * kResizeWeightBits;

// One axis's weights: output i is sum over k < taps of
// weights[i * taps + k] * source[first[i] + k]; first[i] + taps never passes
// the source's length. Unused taps have weight 0.
struct ResizeAxis {
  uint32_t* first = nullptr;
  int32_t* weights = nullptr;
  uint32_t taps = 0;
};

// The weights taking `source` samples to `target` along one axis, in the
// arena. False when a length is 0 or the arena cannot provide them.
bool resize_axis(uint32_t source, uint32_t target, ResizeFilter filter, Arena& arena,
                 ResizeAxis& axis);

// Resamples `src` (any size, shrinking or stretching each axis on its own)
// and turns the result upright as orient_image does for an EXIF
// `orientation` (1..8; anything else is 1), writing it into `dst`, which has
// the turned size: for 5..8, `src` is resampled to dst.height x dst.width.
// The same number of channels; exact integer arithmetic: every target gives
// the same bytes. Each output sample is sum_i sum_j wv_i wh_j x_ij rounded
// once, so the result does not depend on which axis is resampled first: with
// the area filter, whose weights are also mirror images of each other at
// mirrored outputs, resampling and turning gives the bytes of
// orient_image first and resampling after. Lanczos3's floating-point
// weights are not held to that. Writes only the first width * channels
// bytes of each row of `dst`; the arena gives the weights and one row of
// intermediate samples. False when either view is invalid, the channel
// counts differ, or the arena fails; never throws.
bool resize_into(const ImageView& src, const ImageView& dst, ResizeFilter filter, Arena& arena,
                 uint8_t orientation = 1);

// resize_into a new arena image, padded rows: `src` resampled to
// width x height, then turned (5..8 swap the sides of the result). The empty
// view on failure.
ImageView resize_image(const ImageView& src, uint32_t width, uint32_t height, ResizeFilter filter,
                       Arena& arena, uint8_t orientation = 1);

// Dispatched row kernels.
// out[i] = sum_k weights[k] * rows[k][i] for i < count, exactly.
void resize_vertical_row(const uint8_t* const* rows, const int32_t* weights, uint32_t taps,
                         uint64_t count, int32_t* out);
// Output pixel x of `channels` samples from the intermediate row `in`
// (kResizeWeightBits fraction bits): the axis's sum, rounded once from
// kResizeSumBits fraction bits and clamped to 0..255, written at
// out + x * step (a step other than `channels` writes the row into a turned
// picture). `in` holds one sample more than the axis reaches, which only
// lands in lanes thrown away.
void resize_horizontal_row(const int32_t* in, const ResizeAxis& axis, uint32_t width,
                           uint32_t channels, uint8_t* out, int64_t step);

}  // namespace tessary
