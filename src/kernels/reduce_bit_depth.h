#pragma once

#include <cstdint>

#include "core/image_view.h"

namespace tessary {

// Keeps the top `bit_depth` bits of every sample, in place. Depths outside
// 1..7 change nothing. Touches only the first width * channels bytes of each
// row. Precondition: valid(image).
void reduce_bit_depth(ImageView& image, uint8_t bit_depth);

// Dispatched row kernel: masks the first `count` bytes at `row` in place.
void reduce_bit_depth_row(uint8_t* row, uint64_t count, int32_t bit_depth);

}  // namespace tessary
