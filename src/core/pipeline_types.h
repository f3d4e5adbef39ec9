#pragma once

#include <cstdint>

#include "core/image_view.h"

namespace tessary {

// Numbering is part of the interface and does not follow stage order.
enum class PipelineStatus : uint32_t {
  Ok = 0,
  InvalidInput = 1,
  BadDimensions = 2,
  FileTooLarge = 3,
  DecompressionBomb = 4,
  UnsupportedFormat = 5,
  DecodeFailed = 6,
  RoundtripFailed = 7,
  MedianFailed = 8,
};

struct PipelineConfig {
  uint8_t bit_depth = 5;
  uint8_t median_radius = 1;  // carried along; the window is always 3x3
  uint8_t jpeg_quality_lo = 70;
  uint8_t jpeg_quality_hi = 85;
  uint32_t max_width = 8192;
  uint32_t max_height = 8192;
  uint64_t max_file_size = 52428800;
  uint32_t max_ratio = 100;
};

struct PipelineResult {
  ImageView image;
  bool ok = false;
  PipelineStatus status = PipelineStatus::Ok;
  const char* message = nullptr;  // static text, never owned
};

}  // namespace tessary
