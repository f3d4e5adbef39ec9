#pragma once

#include <cstdint>

#include "validate/format.h"

namespace tessary {

enum class ValidationError : uint32_t {
  Ok = 0,
  NullInput = 1,
  TooSmall = 2,
  FileTooLarge = 3,
  UnknownFormat = 4,
  UnsupportedFormat = 5,
  BadHeader = 6,
  WidthTooLarge = 7,
  HeightTooLarge = 8,
  ZeroDimension = 9,
  PixelCountOverflow = 10,
  RatioExceeded = 11,
};

struct ValidationResult {
  ValidationError code = ValidationError::Ok;
  ImageFormat format = ImageFormat::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The gate: decides from the size and header alone, before any decoding,
// whether the bytes may reach the decoder. Never throws, never allocates.
// max_ratio 0 switches the decompression-ratio test off.
ValidationResult validate_header(const uint8_t* data, uint64_t size, uint32_t max_width,
                                 uint32_t max_height, uint64_t max_file_size,
                                 uint32_t max_ratio);

// Fixed UTF-8 text for a code; "unknown validation error" for any other value.
const char* validation_error_message(ValidationError code);

}  // namespace tessary
