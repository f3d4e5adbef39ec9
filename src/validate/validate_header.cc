#include "validate/validate_header.h"

namespace tessary {
namespace {

// 2^62 - 1: the largest pixel count we are willing to even estimate.
constexpr uint64_t kMaxPixelCount = 0x3FFFFFFFFFFFFFFFull;

ValidationResult refuse(ValidationResult r, ValidationError code) {
  r.code = code;
  return r;
}

}  // namespace

ValidationResult validate_header(const uint8_t* data, uint64_t size, uint32_t max_width,
                                 uint32_t max_height, uint64_t max_file_size,
                                 uint32_t max_ratio) {
  ValidationResult r;
  if (data == nullptr) return refuse(r, ValidationError::NullInput);
  if (size < 2) return refuse(r, ValidationError::TooSmall);
  if (size > max_file_size) return refuse(r, ValidationError::FileTooLarge);

  const ImageFormat format = detect_format(data, size);
  if (format == ImageFormat::Unknown) return refuse(r, ValidationError::UnknownFormat);
  r.format = format;
  if (format == ImageFormat::Webp) return refuse(r, ValidationError::UnsupportedFormat);

  const auto dims = parse_header_dimensions(data, size, format);
  if (!dims) return refuse(r, ValidationError::BadHeader);
  r.width = dims->width;
  r.height = dims->height;

  if (r.width == 0 || r.height == 0) return refuse(r, ValidationError::ZeroDimension);
  if (r.width > max_width) return refuse(r, ValidationError::WidthTooLarge);
  if (r.height > max_height) return refuse(r, ValidationError::HeightTooLarge);

  const uint64_t pixels = uint64_t{r.width} * r.height;
  if (pixels > kMaxPixelCount) return refuse(r, ValidationError::PixelCountOverflow);

  if (max_ratio != 0) {
    // Below 2^62 pixels the estimate fits in 64 bits. When size * max_ratio
    // does not, no decoded size can exceed it and the test passes.
    const uint64_t estimate = pixels * 3;
    if (size <= UINT64_MAX / max_ratio && estimate > size * max_ratio)
      return refuse(r, ValidationError::RatioExceeded);
  }
  return r;
}

const char* validation_error_message(ValidationError code) {
  switch (code) {
    case ValidationError::Ok: return "ok";
    case ValidationError::NullInput: return "input pointer is null";
    case ValidationError::TooSmall: return "data too small to be a valid image";
    case ValidationError::FileTooLarge: return "file exceeds maximum allowed size (50 MB)";
    case ValidationError::UnknownFormat: return "unrecognised image format (magic bytes mismatch)";
    case ValidationError::UnsupportedFormat:
      return "image format detected but not accepted (only JPEG and PNG supported in v0.1)";
    case ValidationError::BadHeader: return "could not parse image dimensions from header";
    case ValidationError::WidthTooLarge: return "image width exceeds maximum (8192)";
    case ValidationError::HeightTooLarge: return "image height exceeds maximum (8192)";
    case ValidationError::ZeroDimension: return "image has zero width or height";
    case ValidationError::PixelCountOverflow:
      return "pixel count overflows uint64 \xE2\x80\x94 possible decompression bomb";
    case ValidationError::RatioExceeded:
      return "estimated decompression ratio exceeds limit (100x) \xE2\x80\x94 possible bomb";
  }
  return "unknown validation error";
}

}  // namespace tessary
