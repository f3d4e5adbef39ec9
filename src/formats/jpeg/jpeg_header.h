#pragma once

#include <cstdint>
#include <optional>

#include "formats/image_header.h"
#include "formats/jpeg/jpeg_markers.h"

namespace tessary {

// Width and height from the first SOF0, SOF1 or SOF2 frame header (baseline,
// extended and progressive Huffman), walking the markers before it; other
// frame types are skipped like any segment. Needs at least 6 bytes, and the
// frame header's first 7 payload bytes inside `size`.
std::optional<Dimensions> jpeg_dimensions(const uint8_t* data, uint64_t size);

}  // namespace tessary
