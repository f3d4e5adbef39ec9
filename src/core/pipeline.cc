#include "core/pipeline.h"

#include "codec/decode_image.h"
#include "codec/exif_orientation.h"
#include "codec/jpeg_roundtrip.h"
#include "codec/secure_random.h"
#include "kernels/dither_bit_depth.h"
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

// Drops the low bits of every sample as the configuration says. Dithering
// draws its noise seed from the secure source on every call; without one it
// fails rather than fall back to noise an uploader could know.
bool quantize(ImageView& image, const PipelineConfig& config) {
  if (config.quantize == QuantizeMode::Truncate) {
    reduce_bit_depth(image, config.bit_depth);
    return true;
  }
  uint8_t seed[kDitherSeedBytes];
  if (!secure_random_bytes(seed, kDitherSeedBytes)) return false;
  DitherState noise;
  seed_dither(noise, seed);
  dither_bit_depth(image, config.bit_depth, noise);
  return true;
}

}  // namespace

Pipeline::Pipeline(const PipelineConfig& config)
    : config_(config), arena_(kArenaBlockSize) {}

PipelineResult Pipeline::run(const uint8_t* data, uint64_t size, ImageStorage output) noexcept {
  arena_.reset();

  const ValidationResult verdict =
      validate_header(data, size, config_.max_width, config_.max_height, config_.max_file_size,
                      config_.max_ratio);
  if (verdict.code != ValidationError::Ok)
    return failure(status_for(verdict.code), validation_error_message(verdict.code),
                   verdict.code);

  const bool composite = config_.alpha == AlphaMode::Composite;
  ImageView image =
      decode_image(data, size, arena_, nullptr, composite ? config_.background : nullptr);
  if (!valid(image)) return failure(PipelineStatus::DecodeFailed, "image decoding failed");

  // Upright as a viewer shows it, before any pixel is judged by its
  // neighbours.
  if (config_.orient == OrientMode::Exif && verdict.format == ImageFormat::Jpeg) {
    image = orient_image(image, jpeg_exif_orientation(data, size), arena_);
    if (!valid(image)) return failure(PipelineStatus::DecodeFailed, "image decoding failed");
  }

  if (!quantize(image, config_))
    return failure(PipelineStatus::RandomSourceFailed, "secure random source failed");

  image = median_filter_3x3(image, arena_);
  if (!valid(image))
    return failure(PipelineStatus::MedianFailed, "median filter allocation failed");

  KeptJpeg kept;
  image = jpeg_roundtrip(image, arena_, config_.jpeg_quality_lo, config_.jpeg_quality_hi, nullptr,
                         system_byte_source(), config_.keep_jpeg ? &kept : nullptr, output);
  if (!valid(image)) return failure(PipelineStatus::RoundtripFailed, "JPEG roundtrip failed");

  PipelineResult result;
  result.image = image;
  result.ok = true;
  result.jpeg = kept.data;
  result.jpeg_size = kept.size;
  return result;
}

}  // namespace tessary
