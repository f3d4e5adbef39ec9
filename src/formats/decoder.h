#pragma once

// What every decoder backend is asked for, and the failure texts the stages
// translate into their own. Each backend lives under its format's folder in a
// file named after its library; nothing else includes a codec library's
// header. Every backend runs with per-call library state only, prints
// nothing, never throws, and on failure returns the empty view (or false)
// with a static text through `error_out` when that is given.

#include <cstdint>

#include "core/image_storage.h"

namespace tessary {

// What the caller wants out of a decode. A file whose frame does not have
// exactly `width` x `height` pixels is refused before any pixel is decoded.
// JPEG may be decoded at a reduced scale: the rows then hold
// scaled_side(width, scale_eighths) x scaled_side(height, scale_eighths)
// pixels, and the library's output is held to that size.
struct DecodeTarget {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;  // JPEG: 1, 3 or 4 (fourth byte 255); PNG: 3
  RowLayout layout = RowLayout::Padded;
  // PNG only: a file with transparency (an alpha channel or a tRNS chunk)
  // comes back as 4-channel RGBA rows instead, for the caller to blend.
  bool rgba_if_transparent = false;
  // Where the rows go when not into the arena.
  ImageStorage storage;
  // JPEG only: decode at scale_eighths / 8 (1..8) of the frame's size, in the
  // DCT. Every other backend refuses anything but 8.
  uint8_t scale_eighths = 8;
};

// A side of `side` pixels decoded at eighths / 8, as libjpeg computes it:
// rounded up.
inline uint32_t scaled_side(uint32_t side, uint32_t eighths) {
  return static_cast<uint32_t>((uint64_t{side} * eighths + 7) / 8);
}

inline constexpr char kArenaExhausted[] = "codec: arena allocation failed";
inline constexpr char kFrameMismatch[] = "codec: frame dimensions differ from the header's";
// The data ends, or is cut off, before the picture's last row.
inline constexpr char kTruncated[] = "codec: the data ends before the picture does";

// The rows a target asks for.
inline ImageView allocate_image(Arena& arena, const DecodeTarget& target, uint32_t channels) {
  return allocate_image(arena, target.width, target.height, channels, target.layout,
                        target.storage);
}

}  // namespace tessary
