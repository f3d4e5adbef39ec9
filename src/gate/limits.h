#pragma once

#include <cstdint>

#include "core/defaults.h"

namespace tessary {

// What an input may be before anything is decoded. max_ratio 0 switches the
// decompression-ratio test off; it judges only pictures of more than
// ratio_min_pixels pixels.
struct Limits {
  uint32_t max_width = defaults::kMaxWidth;
  uint32_t max_height = defaults::kMaxHeight;
  uint64_t max_file_size = defaults::kMaxFileSize;
  uint32_t max_ratio = defaults::kMaxRatio;
  uint64_t ratio_min_pixels = defaults::kRatioMinPixels;
  uint8_t formats = defaults::kFormats;
  uint8_t known_formats = defaults::kKnownFormats;
};

}  // namespace tessary
