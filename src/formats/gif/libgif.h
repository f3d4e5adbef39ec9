#pragma once

// GIF through giflib's record-by-record decoder: the first frame only.

#include <cstdint>

#include "core/arena.h"
#include "core/image_view.h"
#include "formats/decoder.h"

namespace tessary {

// A GIF's first frame composed on its logical screen, decoded line by line
// into rows of the target as 8-bit RGB: the frame's own colour table or else
// the global one (neither: refused), indices past the table black, the
// transparent index as its table colour, and the screen outside the frame in
// the background colour (black when the global table does not hold it).
// Records after the first frame are never read. With `rgba_if_transparent`, a
// file with transparency (a transparent index, or a first frame smaller than
// the screen) comes back as RGBA rows in the arena instead, the screen outside
// the frame transparent. A file that ends, or whose image data ends, before
// the frame's last pixel is refused with kTruncated.
ImageView gif_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                     Arena& arena, const char** error_out);

}  // namespace tessary
