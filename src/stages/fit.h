#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/defaults.h"
#include "core/image_view.h"
#include "formats/image_header.h"
#include "kernels/resize.h"

namespace tessary {

// The size a picture is brought to before its low bits go. 0 leaves a bound
// out; a rule with neither bound and multiple_of 1 changes nothing.
struct FitRule {
  uint32_t max_side = defaults::kFitMaxSide;        // the longer side at most this
  uint64_t max_pixels = defaults::kFitMaxPixels;    // width x height at most this
  uint32_t multiple_of = defaults::kFitMultipleOf;  // both sides multiples of this
};

// The filter the fit stage resamples with. The stage resamples the picture
// as stored and writes it turned, which gives the bytes of turning first
// only with the area filter (resize.h).
inline constexpr ResizeFilter kFitFilter = ResizeFilter::Area;

// The size an upright width x height picture is fitted to, in integers:
//  1. The longer side L becomes the largest L' <= L (and <= max_side) for
//     which the shorter side S' = S x L' / L, rounded half up and at least 1,
//     gives L' x S' <= max_pixels. The picture is never enlarged.
//  2. Each side is rounded down to a multiple of multiple_of, and is at least
//     one multiple: a side shorter than multiple_of is the one case where a
//     side grows.
//  3. While that exceeds max_pixels, the longer side loses one multiple (the
//     rounding up of step 2 is what can cause it).
// For the rule to be met, max_side >= multiple_of and
// max_pixels >= multiple_of^2 (the package checks it); otherwise the result
// is the nearest it can come. Sides up to 2^32 - 1.
Dimensions fit_size(uint32_t width, uint32_t height, const FitRule& rule);

// True when the rule can change a picture's size at all.
inline bool fit_active(const FitRule& rule) {
  return rule.max_side != 0 || rule.max_pixels != 0 || rule.multiple_of > 1;
}

// The fit stage: `image` as stored, resampled with kFitFilter and turned
// upright for an EXIF `orientation` (orient_image's 1..8) into a new arena
// image of width x height, the upright size, in one pass; only turned when
// it has the size already, and `image` itself when it needs neither. The
// empty view when the arena fails.
ImageView fit_image(const ImageView& image, uint32_t width, uint32_t height, uint8_t orientation,
                    Arena& arena);

}  // namespace tessary
