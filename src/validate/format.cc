#include "validate/format.h"

#include <cstring>

namespace tessary {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::optional<Dimensions> parse_png(const uint8_t* data, uint64_t size) {
  if (size < 24) return std::nullopt;
  if (std::memcmp(data + 12, "IHDR", 4) != 0) return std::nullopt;
  return Dimensions{be32(data + 16), be32(data + 20)};
}

// Markers that stand alone, without a length: TEM, RST0-RST7 and EOI.
bool has_no_length(uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0xD9;
}

// Walks the marker segments after SOI up to the first SOF0/SOF1/SOF2 frame
// header. There is no resynchronisation: a non-FF byte where a marker is due
// ends the scan.
std::optional<Dimensions> parse_jpeg(const uint8_t* data, uint64_t size) {
  if (size < 6) return std::nullopt;
  uint64_t p = 2;
  for (;;) {
    if (data[p] != 0xFF) return std::nullopt;
    while (p < size && data[p] == 0xFF) ++p;
    if (p >= size) return std::nullopt;
    const uint8_t marker = data[p++];
    if (!has_no_length(marker)) {
      if (p + 2 > size) return std::nullopt;
      const uint16_t length = be16(data + p);
      if (length < 2) return std::nullopt;
      if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
        if (p + 9 > size) return std::nullopt;
        return Dimensions{be16(data + p + 5), be16(data + p + 3)};
      }
      p += length;
    }
    if (p + 4 > size) return std::nullopt;
  }
}

}  // namespace

ImageFormat detect_format(const uint8_t* data, uint64_t size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return ImageFormat::Jpeg;
  if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return ImageFormat::Png;
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
    return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

std::optional<Dimensions> parse_header_dimensions(const uint8_t* data, uint64_t size,
                                                  ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return parse_png(data, size);
    case ImageFormat::Jpeg:
      return parse_jpeg(data, size);
    default:
      return std::nullopt;
  }
}

}  // namespace tessary
