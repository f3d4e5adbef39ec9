#pragma once

#include <cstdint>
#include <optional>

#include "formats/image_header.h"

namespace tessary {

// The eight-byte PNG signature.
bool is_png(const uint8_t* data, uint64_t size);

// Width and height from the IHDR chunk, which must come first, right after
// the signature. Reads at most 24 bytes and never more than `size`.
std::optional<Dimensions> png_dimensions(const uint8_t* data, uint64_t size);

}  // namespace tessary
