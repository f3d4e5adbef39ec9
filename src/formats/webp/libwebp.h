#pragma once

// WebP through libwebp's decoder, straight into our rows.

#include <cstdint>

#include "core/arena.h"
#include "core/image_view.h"
#include "formats/decoder.h"

namespace tessary {

// WebP, lossy or lossless, with or without alpha, decoded into rows of the
// target as 8-bit RGB (alpha dropped: the colour as stored). An animation
// gives its first frame on its canvas: only that frame's chunks are handed to
// the library, so the frames after it cost nothing; canvas pixels outside the
// frame are transparent black. With `rgba_if_transparent`, a file that may
// have transparency (an alpha channel, or a first frame smaller than the
// canvas) comes back as RGBA rows in the arena instead. A file cut before its
// first frame ends (for a still picture, before its container ends) is
// refused with kTruncated.
ImageView webp_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                      Arena& arena, const char** error_out);

}  // namespace tessary
