#pragma once

#include <cstdint>

#include "core/image_view.h"
#include "validate/validate_header.h"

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
  RandomSourceFailed = 9,
};

// What becomes of transparency: dropped (the colour channels as stored), or
// blended onto the background as a viewer shows it.
enum class AlphaMode : uint8_t { Drop = 0, Composite = 1 };

// Whether a JPEG's EXIF orientation is applied, so that the picture is
// upright as a viewer shows it.
enum class OrientMode : uint8_t { None = 0, Exif = 1 };

// How samples lose their low bits: `Truncate` clears them (a fixed mask),
// `Dither` quantises the picture plus fresh noise and takes the noise back out
// (subtractive dither), so that nothing near a fixed boundary is amplified.
enum class QuantizeMode : uint8_t { Truncate = 0, Dither = 1 };

struct PipelineConfig {
  uint8_t bit_depth = 5;
  QuantizeMode quantize = QuantizeMode::Truncate;
  uint8_t median_radius = 1;  // carried along; the window is always 3x3
  uint8_t jpeg_quality_lo = 70;
  uint8_t jpeg_quality_hi = 85;
  uint32_t max_width = 8192;
  uint32_t max_height = 8192;
  uint64_t max_file_size = 52428800;
  uint32_t max_ratio = 100;
  AlphaMode alpha = AlphaMode::Drop;
  uint8_t background[3] = {255, 255, 255};
  OrientMode orient = OrientMode::None;
  bool keep_jpeg = false;  // keep the round trip's encoded bytes in the result
};

struct PipelineResult {
  ImageView image;
  bool ok = false;
  PipelineStatus status = PipelineStatus::Ok;
  const char* message = nullptr;  // static text, never owned
  ValidationError refusal = ValidationError::Ok;  // the gate's verdict when it refused
  // The sanitized JPEG whose decoding is `image`, in the arena; set only
  // when the configuration asks to keep it.
  const uint8_t* jpeg = nullptr;
  uint64_t jpeg_size = 0;
};

}  // namespace tessary
