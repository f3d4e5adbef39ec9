#include "core/pipeline.h"

#include "codec/decode_image.h"
#include "codec/exif_orientation.h"
#include "codec/jpeg_roundtrip.h"
#include "kernels/median_filter.h"
#include "kernels/orient.h"
#include "kernels/reduce_bit_depth.h"
#include "validate/validate_header.h"

namespace tessary {
namespace {

PipelineResult failure(PipelineStatus status, const char* message,
                       ValidationError refusal = ValidationError::Ok) {
  PipelineResult result;
  result.status = status;
  result.message = message;
  result.refusal = refusal;
  return result;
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
    return failure(status_for(verdict.code), validation_error_message(verdict.code),
                   verdict.code);

  const bool composite = config.alpha == AlphaMode::Composite;
  ImageView image =
      decode_image(data, size, arena, nullptr, composite ? config.background : nullptr);
  if (!valid(image)) return failure(PipelineStatus::DecodeFailed, "image decoding failed");

  // Upright as a viewer shows it, before any pixel is judged by its
  // neighbours.
  if (config.orient == OrientMode::Exif && verdict.format == ImageFormat::Jpeg) {
    image = orient_image(image, jpeg_exif_orientation(data, size), arena);
    if (!valid(image)) return failure(PipelineStatus::DecodeFailed, "image decoding failed");
  }

  reduce_bit_depth(image, config.bit_depth);

  image = median_filter_3x3(image, arena);
  if (!valid(image))
    return failure(PipelineStatus::MedianFailed, "median filter allocation failed");

  KeptJpeg kept;
  image = jpeg_roundtrip(image, arena, config.jpeg_quality_lo, config.jpeg_quality_hi, nullptr,
                         system_byte_source(), config.keep_jpeg ? &kept : nullptr);
  if (!valid(image)) return failure(PipelineStatus::RoundtripFailed, "JPEG roundtrip failed");

  PipelineResult result;
  result.image = image;
  result.ok = true;
  result.jpeg = kept.data;
  result.jpeg_size = kept.size;
  return result;
}

}  // namespace tessary
