#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/image_storage.h"
#include "core/image_view.h"
#include "core/secure_random.h"

namespace tessary {

// Encodes `src` once as a baseline JPEG at a quality drawn uniformly from
// [quality_lo, quality_hi] with the system's secure random source, decodes it
// back and returns the pixels packed (stride = channels * width) in the arena.
// On failure returns the empty view and, when error_out is given, a static
// text. Every heap buffer is released on every path; never throws.
ImageView jpeg_roundtrip(const ImageView& src, Arena& arena, uint8_t quality_lo,
                         uint8_t quality_hi, const char** error_out = nullptr);

// The encoded JPEG a round trip went through, copied into the arena.
struct KeptJpeg {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// The same with the random bytes taken from `source`; when `kept` is given,
// the encoded bytes are copied into the arena and described there; with
// `storage`, the result's rows are decoded into the caller's memory instead
// of the arena; with `fine_dc`, block means are kept to an eighth of a level
// (see jpeg_encode).
ImageView jpeg_roundtrip(const ImageView& src, Arena& arena, uint8_t quality_lo,
                         uint8_t quality_hi, const char** error_out, ByteSource source,
                         KeptJpeg* kept = nullptr, ImageStorage storage = {},
                         bool fine_dc = false);

}  // namespace tessary
