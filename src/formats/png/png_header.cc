#include "formats/png/png_header.h"

#include <cstring>

#include "core/byte_order.h"

namespace tessary {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

bool is_png(const uint8_t* data, uint64_t size) {
  return size >= 8 && std::memcmp(data, kPngSignature, 8) == 0;
}

std::optional<Dimensions> png_dimensions(const uint8_t* data, uint64_t size) {
  if (size < 24) return std::nullopt;
  if (std::memcmp(data + 12, "IHDR", 4) != 0) return std::nullopt;
  return Dimensions{be32(data + 16), be32(data + 20)};
}

}  // namespace tessary
