#include "formats/webp/libwebp.h"

#include <cstring>

#include <webp/decode.h>

#include "formats/webp/webp_header.h"

namespace tessary {
namespace {

ImageView fail(const char** error_out, const char* message) {
  if (error_out != nullptr) *error_out = message;
  return {};
}

// Data that ran out before the picture did is a cut-off file, not a corrupt
// one.
const char* reason_for(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return kTruncated;
    case VP8_STATUS_OUT_OF_MEMORY: return "libwebp: out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "libwebp: unsupported feature";
    case VP8_STATUS_BITSTREAM_ERROR: return "libwebp: corrupt data";
    default: return "libwebp: decoding failed";
  }
}

}  // namespace

ImageView webp_decode(const uint8_t* data, uint64_t size, const DecodeTarget& target,
                      Arena& arena, const char** error_out) {
  if (target.channels != 3) return fail(error_out, "libwebp: only RGB output is supported");
  const auto layout = webp_layout(data, size);
  if (!layout) return fail(error_out, "libwebp: malformed container");
  if (layout->canvas.width != target.width || layout->canvas.height != target.height)
    return fail(error_out, kFrameMismatch);
  if (layout->first_frame_end > size) return fail(error_out, kTruncated);

  // A still picture is the whole file; an animation's first frame is the
  // image chunks inside its ANMF chunk, which the library reads as it reads
  // them in an animation, placed at the frame's offset.
  const uint8_t* frame = data;
  uint64_t frame_size = size;
  uint32_t x = 0, y = 0, width = target.width, height = target.height;
  if (layout->animated) {
    frame = data + layout->frame_offset;
    frame_size = layout->frame_size;
    x = layout->frame_x;
    y = layout->frame_y;
    width = layout->frame_width;
    height = layout->frame_height;
  }

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail(error_out, "libwebp: version mismatch");
  VP8StatusCode status = WebPGetFeatures(frame, static_cast<size_t>(frame_size), &config.input);
  if (status != VP8_STATUS_OK) return fail(error_out, reason_for(status));
  if (config.input.has_animation) return fail(error_out, "libwebp: animation inside a frame");
  if (static_cast<uint32_t>(config.input.width) != width ||
      static_cast<uint32_t>(config.input.height) != height)
    return fail(error_out, kFrameMismatch);

  const bool covers = width == target.width && height == target.height;
  const bool rgba = target.rgba_if_transparent && (config.input.has_alpha || !covers);
  const uint32_t channels = rgba ? 4 : 3;
  const ImageView decoded = rgba ? allocate_image(arena, target.width, target.height, 4,
                                                  RowLayout::Padded)
                                 : allocate_image(arena, target, 3);
  if (!valid(decoded)) return fail(error_out, kArenaExhausted);
  if (!covers) {
    for (uint32_t row = 0; row < decoded.height; ++row)
      std::memset(row_at(decoded, row), 0, static_cast<size_t>(row_bytes(decoded)));
  }

  // Decoded in place, one thread, rows written where the frame lies.
  config.options.use_threads = 0;
  config.output.colorspace = rgba ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = row_at(decoded, y) + uint64_t{x} * channels;
  config.output.u.RGBA.stride = static_cast<int>(decoded.stride);
  config.output.u.RGBA.size =
      static_cast<size_t>(uint64_t{decoded.stride} * (height - 1) + uint64_t{width} * channels);
  status = WebPDecode(frame, static_cast<size_t>(frame_size), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail(error_out, reason_for(status));
  if (error_out != nullptr) *error_out = nullptr;
  return decoded;
}

}  // namespace tessary
