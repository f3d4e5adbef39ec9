#include "codec/jpeg_roundtrip.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <stb_image.h>

#include "codec/encode_buffer.h"
#include "codec/stb_jpeg_writer.h"

namespace tessary {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
struct StbiFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

ImageView fail(const char** error_out, const char* message) {
  if (error_out != nullptr) *error_out = message;
  return {};
}

}  // namespace

ImageView jpeg_roundtrip(const ImageView& src, Arena& arena, uint8_t quality_lo,
                         uint8_t quality_hi, const char** error_out) {
  return jpeg_roundtrip(src, arena, quality_lo, quality_hi, error_out, system_byte_source());
}

ImageView jpeg_roundtrip(const ImageView& src, Arena& arena, uint8_t quality_lo,
                         uint8_t quality_hi, const char** error_out, ByteSource source) {
  if (!valid(src)) return fail(error_out, "jpeg_roundtrip: invalid input ImageView");
  if (quality_lo > quality_hi) return fail(error_out, "jpeg_roundtrip: quality_lo > quality_hi");
  if (quality_lo < 1 || quality_hi > 100)
    return fail(error_out, "jpeg_roundtrip: quality must be in [1, 100]");

  const uint8_t quality = draw_jpeg_quality(quality_lo, quality_hi, source);

  // A JPEG frame header holds 16-bit dimensions; larger views cannot be encoded.
  if (src.width > 65535 || src.height > 65535)
    return fail(error_out, "jpeg_roundtrip: JPEG encoding failed");

  const uint64_t capacity =
      encode_buffer_initial_capacity(src.width, src.height, src.channels);
  std::unique_ptr<uint8_t, FreeDeleter> encoded(static_cast<uint8_t*>(std::malloc(capacity)));
  if (!encoded) return fail(error_out, "jpeg_roundtrip: malloc failed for encode buffer");
  EncodeBuffer buffer{encoded.release(), 0, capacity, false};

  // The writer wants contiguous rows; pack them when the view is padded.
  const uint64_t row_bytes = uint64_t{src.width} * src.channels;
  const void* pixels = src.pixels;
  std::unique_ptr<uint8_t, FreeDeleter> packed;
  if (src.stride != row_bytes) {
    packed.reset(static_cast<uint8_t*>(std::malloc(row_bytes * src.height)));
    if (!packed) {
      std::free(buffer.data);
      return fail(error_out, "jpeg_roundtrip: malloc failed for packed rows");
    }
    for (uint32_t y = 0; y < src.height; ++y) {
      std::memcpy(packed.get() + y * row_bytes, src.pixels + uint64_t{y} * src.stride,
                  row_bytes);
    }
    pixels = packed.get();
  }

  const int written =
      stb_write_jpeg(encode_buffer_append, &buffer, static_cast<int>(src.width),
                     static_cast<int>(src.height), static_cast<int>(src.channels), pixels,
                     quality);
  packed.reset();
  encoded.reset(buffer.data);  // owned again, whatever happened while writing
  if (written == 0 || buffer.size == 0 || buffer.failed || buffer.size > 0x7FFFFFFF)
    return fail(error_out, "jpeg_roundtrip: JPEG encoding failed");

  int width = 0, height = 0, file_channels = 0;
  std::unique_ptr<unsigned char, StbiFree> decoded(
      stbi_load_from_memory(encoded.get(), static_cast<int>(buffer.size), &width, &height,
                            &file_channels, static_cast<int>(src.channels)));
  encoded.reset();
  if (!decoded) return fail(error_out, "jpeg_roundtrip: JPEG decode failed");
  if (width != static_cast<int>(src.width) || height != static_cast<int>(src.height))
    return fail(error_out, "jpeg_roundtrip: decoded dimensions differ from source");

  try {
    const uint64_t bytes = row_bytes * src.height;
    auto* out = static_cast<uint8_t*>(arena.allocate(bytes, 64));
    if (out == nullptr) return fail(error_out, "jpeg_roundtrip: arena allocation failed");
    std::memcpy(out, decoded.get(), bytes);
    return ImageView{out, src.width, src.height, src.channels, static_cast<uint32_t>(row_bytes)};
  } catch (const std::bad_alloc&) {
    return fail(error_out, "jpeg_roundtrip: arena allocation failed");
  }
}

}  // namespace tessary
