#include "core/pipeline.h"

#include "codec/decode_image.h"
#include "codec/jpeg_roundtrip.h"
#include "kernels/median_filter.h"
#include "kernels/reduce_bit_depth.h"
#include "validate/validate_header.h"

namespace tessary {
namespace {

PipelineResult failure(PipelineStatus status, const char* message) {
  return PipelineResult{ImageView{}, false, status, message};
}

PipelineStatus status_for(ValidationError code) {
  switch (code) {
    case ValidationError::FileTooLarge:
      return PipelineStatus::FileTooLarge;
    case ValidationError::UnsupportedFormat:
      return PipelineStatus::UnsupportedFormat;
    case ValidationError::BadHeader:
    case ValidationError::WidthTooLarge:
    case ValidationError::HeightTooLarge:
    case ValidationError::ZeroDimension:
      return PipelineStatus::BadDimensions;
    case ValidationError::PixelCountOverflow:
    case ValidationError::RatioExceeded:
      return PipelineStatus::DecompressionBomb;
    default:
      return PipelineStatus::InvalidInput;
  }
}

}  // namespace

Pipeline::Pipeline(const PipelineConfig& config)
    : config(config), arena(kArenaBlockSize) {}

PipelineResult Pipeline::run(const uint8_t* data, uint64_t size) noexcept {
  arena.reset();

  const ValidationResult verdict = validate_header(
      data, size, config.max_width, config.max_height, config.max_file_size, config.max_ratio);
  if (verdict.code != ValidationError::Ok)
    return failure(status_for(verdict.code), validation_error_message(verdict.code));

  ImageView image = decode_image(data, size, arena);
  if (!valid(image)) return failure(PipelineStatus::DecodeFailed, "image decoding failed");

  reduce_bit_depth(image, config.bit_depth);

  image = median_filter_3x3(image, arena);
  if (!valid(image))
    return failure(PipelineStatus::MedianFailed, "median filter allocation failed");

  image = jpeg_roundtrip(image, arena, config.jpeg_quality_lo, config.jpeg_quality_hi);
  if (!valid(image)) return failure(PipelineStatus::RoundtripFailed, "JPEG roundtrip failed");

  return PipelineResult{image, true, PipelineStatus::Ok, nullptr};
}

}  // namespace tessary
