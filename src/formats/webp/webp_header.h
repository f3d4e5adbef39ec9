#pragma once

// WebP's RIFF container: the chunks before the first frame's image data, read
// without decoding a pixel.

#include <cstdint>
#include <optional>

#include "formats/image_header.h"

namespace tessary {

// "RIFF", a size, "WEBP": at least 12 bytes.
bool is_webp(const uint8_t* data, uint64_t size);

// Where a WebP file's canvas and first frame are.
struct WebpLayout {
  Dimensions canvas;
  bool animated = false;
  // The VP8X alpha flag, or the VP8L header's alpha hint: the file may have
  // transparency.
  bool alpha = false;
  // Where the bytes the first frame needs end; past `size` for a file cut
  // short. A still picture needs its whole container (the library checks the
  // container's size against the data); an animation its first ANMF chunk.
  uint64_t first_frame_end = 0;
  // An animation's first frame: its rectangle on the canvas and its image
  // chunks (an optional ALPH, then VP8 or VP8L) inside the ANMF chunk.
  uint32_t frame_x = 0;
  uint32_t frame_y = 0;
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  uint64_t frame_offset = 0;
  uint64_t frame_size = 0;
};

// Walks the RIFF chunks up to the canvas size: from a VP8 (lossy) or VP8L
// (lossless) chunk directly, from VP8X for the extended format, and for an
// animation on to its first ANMF chunk, whose frame must lie on the canvas.
// Every chunk must end inside the RIFF container and the container declare
// at least one chunk; what the walk reads must be inside `size`. Anything
// else is nullopt.
std::optional<WebpLayout> webp_layout(const uint8_t* data, uint64_t size);

// The canvas of webp_layout.
std::optional<Dimensions> webp_dimensions(const uint8_t* data, uint64_t size);

}  // namespace tessary
