#pragma once

// PNG through libspng, decoded row by row.

#include <cstdint>

#include "core/arena.h"
#include "core/image_view.h"
#include "formats/decoder.h"

namespace tessary {

// PNG of every colour type, bit depth and interlace, decoded straight into
// rows of the target as 8-bit RGB: grey replicated, palettes expanded
// (indices past the palette black), 16-bit samples reduced to their high
// byte, alpha and tRNS dropped, no gamma or colour-profile conversion. With
// `rgba_if_transparent`, a file with transparency comes back as RGBA rows
// (tRNS applied) in the arena instead.
ImageView png_decode_libspng(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                     Arena& arena, const char** error_out);

}  // namespace tessary
