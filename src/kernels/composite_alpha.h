#pragma once

#include <cstdint>

namespace tessary {

// Blends straight (non-premultiplied) RGBA rows onto a solid background as a
// viewer shows them, into RGB rows: out = (c*a + bg*(255-a)) / 255 rounded to
// nearest, per channel, exact integer arithmetic identical on every target.
// A pixel with alpha 0 becomes the background whatever its colour channels
// hold, so nothing the viewer hides reaches later stages.
//
// Reads the first 4 * width bytes of each source row and writes only the
// first 3 * width bytes of each destination row. Works in place when
// rgba == rgb and rgb_stride == rgba_stride: within a row, the output of pixel
// x (3 bytes at 3x) is written only after the input of pixel x (4 bytes at 4x)
// and of every pixel before it has been read, and never reaches the input of a
// pixel not yet read. Any other overlap of source and destination is not
// allowed. Width or height 0 does nothing.
void composite_alpha(const uint8_t* rgba, uint32_t rgba_stride, uint8_t* rgb,
                     uint32_t rgb_stride, uint32_t width, uint32_t height, uint8_t bg_r,
                     uint8_t bg_g, uint8_t bg_b);

}  // namespace tessary
