#include "codec/decode_image.h"

#include "codec/codec.h"
#include "validate/format.h"

namespace tessary {
namespace {

ImageView fail(const char** error_out, const char* message) {
  if (error_out != nullptr) *error_out = message;
  return {};
}

}  // namespace

ImageView decode_image(const uint8_t* data, uint64_t size, Arena& arena,
                       const char** error_out, const uint8_t* background) {
  if (data == nullptr || size == 0) return fail(error_out, "decode_image: null or empty input");
  if (size > 0x7FFFFFFF) return fail(error_out, "decode_image: input too large (>2GB)");

  // The decoders are held to the dimensions the header declares, the ones
  // the gate judged: a file whose frame says otherwise is not decoded.
  const ImageFormat format = detect_format(data, size);
  if (format != ImageFormat::Jpeg && format != ImageFormat::Png)
    return fail(error_out, "unknown image type");
  const auto declared = parse_header_dimensions(data, size, format);
  if (!declared) return fail(error_out, "decode_image: unreadable header");
  if (declared->width == 0 || declared->height == 0)
    return fail(error_out, "decode_image: decoded zero or negative dimensions");

  const DecodeTarget target{declared->width, declared->height, 3, RowLayout::Padded, background,
                            ImageStorage{}};
  const char* reason = nullptr;
  ImageView image = format == ImageFormat::Jpeg ? jpeg_decode(data, size, target, arena, &reason)
                                                : png_decode(data, size, target, arena, &reason);
  if (!valid(image)) {
    if (reason == kArenaExhausted) return fail(error_out, "decode_image: arena allocation failed");
    return fail(error_out, reason != nullptr ? reason : "decode_image: decoding failed");
  }
  if (error_out != nullptr) *error_out = nullptr;
  return image;
}

}  // namespace tessary
