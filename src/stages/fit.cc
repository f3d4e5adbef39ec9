#include "stages/fit.h"

#include <algorithm>

#include "kernels/orient.h"

namespace tessary {
namespace {

// S x L' / L rounded half up (L odd never gives a half), at least 1. Every
// product fits 64 bits for sides below 2^32.
uint64_t shorter_for(uint64_t longer, uint64_t shorter, uint64_t new_longer) {
  return std::max<uint64_t>(1, (shorter * new_longer + longer / 2) / longer);
}

}  // namespace

Dimensions fit_size(uint32_t width, uint32_t height, const FitRule& rule) {
  if (width == 0 || height == 0) return {width, height};
  const bool wide = width >= height;
  const uint64_t longer = wide ? width : height, shorter = wide ? height : width;

  uint64_t top = longer;
  if (rule.max_side != 0) top = std::min<uint64_t>(top, rule.max_side);
  if (rule.max_pixels != 0 && top * shorter_for(longer, shorter, top) > rule.max_pixels) {
    // L' x S'(L') grows with L': the largest L' within the area, by bisection.
    uint64_t lo = 1, hi = top;  // lo fits (1 x 1 <= max_pixels), hi does not
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (mid * shorter_for(longer, shorter, mid) <= rule.max_pixels ? lo : hi) = mid;
    }
    top = lo;
  }
  uint64_t w = wide ? top : shorter_for(longer, shorter, top);
  uint64_t h = wide ? shorter_for(longer, shorter, top) : top;

  const uint64_t m = std::max<uint32_t>(rule.multiple_of, 1);
  w = std::max(m, w / m * m);
  h = std::max(m, h / m * m);
  while (rule.max_pixels != 0 && w * h > rule.max_pixels && std::max(w, h) > m) {
    (w >= h ? w : h) -= m;
  }
  return {static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX)),
          static_cast<uint32_t>(std::min<uint64_t>(h, UINT32_MAX))};
}

ImageView fit_image(const ImageView& image, uint32_t width, uint32_t height, uint8_t orientation,
                    Arena& arena) {
  if (!valid(image)) return {};
  const bool turned = orientation >= 5 && orientation <= 8;
  const uint32_t stored_width = turned ? height : width, stored_height = turned ? width : height;
  if (image.width == stored_width && image.height == stored_height)
    return orient_image(image, orientation, arena);
  return resize_image(image, stored_width, stored_height, kFitFilter, arena, orientation);
}

}  // namespace tessary
