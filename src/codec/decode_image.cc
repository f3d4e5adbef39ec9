#include "codec/decode_image.h"

#include <cstring>
#include <memory>
#include <new>

#include <stb_image.h>

#include "codec/jpeg_huffman_guard.h"

namespace tessary {
namespace {

struct StbiFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
using StbiPixels = std::unique_ptr<unsigned char, StbiFree>;

ImageView fail(const char** error_out, const char* message) {
  if (error_out != nullptr) *error_out = message;
  return {};
}

}  // namespace

ImageView decode_image(const uint8_t* data, uint64_t size, Arena& arena,
                       const char** error_out) {
  if (data == nullptr || size == 0) return fail(error_out, "decode_image: null or empty input");
  if (size > 0x7FFFFFFF)
    return fail(error_out, "decode_image: input too large for stb_image (>2GB)");

  if (jpeg_has_oversized_huffman_table(data, size))
    return fail(error_out, "decode_image: JPEG Huffman table declares more than 256 codes");

  int width = 0, height = 0, file_channels = 0;
  StbiPixels decoded(stbi_load_from_memory(data, static_cast<int>(size), &width, &height,
                                           &file_channels, 3));
  if (!decoded) {
    const char* reason = stbi_failure_reason();
    return fail(error_out, reason != nullptr ? reason : "decode_image: unknown stb_image error");
  }
  if (width <= 0 || height <= 0)
    return fail(error_out, "decode_image: decoded zero or negative dimensions");

  const uint32_t row_bytes = 3u * static_cast<uint32_t>(width);
  const uint32_t stride = (row_bytes + 63u) & ~63u;
  try {
    auto* pixels = static_cast<uint8_t*>(arena.allocate(uint64_t{stride} * height, 64));
    if (pixels == nullptr) return fail(error_out, "decode_image: arena allocation failed");
    const uint8_t* src = decoded.get();
    if (stride == row_bytes) {
      std::memcpy(pixels, src, uint64_t{row_bytes} * height);
    } else {
      for (int y = 0; y < height; ++y) {
        std::memcpy(pixels + uint64_t(y) * stride, src + uint64_t(y) * row_bytes, row_bytes);
      }
    }
    if (error_out != nullptr) *error_out = nullptr;
    return ImageView{pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3,
                     stride};
  } catch (const std::bad_alloc&) {
    return fail(error_out, "decode_image: arena allocation failed");
  }
}

}  // namespace tessary
