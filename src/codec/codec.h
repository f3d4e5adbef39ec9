#pragma once

// The one seam between the codec stages and the codec libraries. Each
// library lives behind it in a file of its own (libjpeg_turbo.cc,
// libspng.cc); nothing else includes a codec library's header.
//
// Every function here runs with per-call library state only, prints nothing,
// never throws, and on failure returns the empty view (or false) with a static
// text through `error_out` when that is given.

#include <cstdint>

#include "codec/encode_buffer.h"
#include "core/arena.h"
#include "core/image_view.h"

namespace tessary {

enum class RowLayout : uint8_t {
  Padded,  // stride = row bytes rounded up to a multiple of 64
  Packed,  // stride = row bytes
};

// Storage a caller provides for a decoded image instead of the arena, so that
// the image can be decoded straight into memory that outlives the call (the
// module's output array). `allocate` is called once with the byte count and
// returns null when it cannot provide them.
struct ImageStorage {
  uint8_t* (*allocate)(void* context, uint64_t bytes) = nullptr;
  void* context = nullptr;
};

// What the caller wants out of a decode. A file whose frame does not have
// exactly `width` x `height` pixels is refused before any pixel is decoded.
struct DecodeTarget {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;  // JPEG: 1, 3 or 4 (fourth byte 255); PNG: 3
  RowLayout layout = RowLayout::Padded;
  // PNG only: when set, pixels with transparency (an alpha channel or a tRNS
  // chunk) are blended onto this RGB colour as a viewer shows them, instead
  // of having their alpha dropped.
  const uint8_t* background = nullptr;
  // Where the rows go when not into the arena.
  ImageStorage storage;
};

// JPEG (baseline, progressive, arithmetic; grey, YCbCr, RGB, CMYK, YCCK)
// decoded straight into arena rows. Progressive files with an unreasonable
// number of scans, and files whose working memory would exceed what their
// dimensions justify, are refused.
ImageView jpeg_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                      Arena& arena, const char** error_out);

// PNG of every colour type, bit depth and interlace, decoded straight into
// arena rows as 8-bit RGB: grey replicated, palettes expanded (indices past
// the palette black), 16-bit samples reduced to their high byte, alpha and
// tRNS dropped (or composited, see DecodeTarget), no gamma or colour-profile
// conversion.
ImageView png_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                     Arena& arena, const char** error_out);

// Baseline JPEG of `src` (1, 3 or 4 channels, the fourth ignored) at
// `quality`, read straight from its rows, appended to `out`. Accurate DCT,
// standard Huffman tables, 4:2:0 chroma at quality 90 and below and 4:4:4
// above, a JFIF header and nothing else.
bool jpeg_encode(const ImageView& src, int quality, EncodeBuffer& out,
                 const char** error_out);

// Failure texts the stages translate into their own.
inline constexpr char kArenaExhausted[] = "codec: arena allocation failed";
inline constexpr char kFrameMismatch[] = "codec: frame dimensions differ from the header's";

// Takes the rows of a decoded image from the target's storage, or else from
// the arena. Returns the empty view when they cannot be had; never throws.
ImageView allocate_image(Arena& arena, const DecodeTarget& target) noexcept;

}  // namespace tessary
