#include "codec/exif_orientation.h"

#include <cstring>

namespace tessary {
namespace {

constexpr uint8_t kNone = 1;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

// Little- or big-endian reads inside the TIFF block, by its own byte order.
struct Tiff {
  const uint8_t* data;
  uint64_t size;
  bool little;

  uint16_t u16(uint64_t at) const {
    const uint8_t* p = data + at;
    return static_cast<uint16_t>(little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]);
  }
  uint32_t u32(uint64_t at) const {
    const uint8_t* p = data + at;
    return little ? uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                        (uint32_t{p[3]} << 24)
                  : (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                        uint32_t{p[3]};
  }
};

// The orientation held by a TIFF block (the EXIF payload after "Exif\0\0"),
// every read checked against `size`.
uint8_t tiff_orientation(const uint8_t* data, uint64_t size) {
  if (size < 8) return kNone;
  Tiff t{data, size, false};
  if (std::memcmp(data, "II\x2A\x00", 4) == 0) {
    t.little = true;
  } else if (std::memcmp(data, "MM\x00\x2A", 4) != 0) {
    return kNone;
  }
  // IFD0 may not overlap the 8-byte header.
  const uint64_t ifd = t.u32(4);
  if (ifd < 8 || ifd + 2 > size) return kNone;
  const uint32_t count = t.u16(ifd);
  if (count > kMaxIfdEntries || ifd + 2 + uint64_t{count} * 12 > size) return kNone;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    if (t.u16(entry) != kOrientationTag) continue;
    // The first orientation entry decides, well-formed or not.
    if (t.u16(entry + 2) != kTypeShort || t.u32(entry + 4) != 1) return kNone;
    // A single SHORT sits in the first two bytes of the value field.
    const uint16_t value = t.u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<uint8_t>(value) : kNone;
  }
  return kNone;
}

// Markers that stand alone, without a length: TEM and RST0-RST7.
bool has_no_length(uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

}  // namespace

uint8_t jpeg_exif_orientation(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return kNone;
  uint64_t p = 2;
  // Each turn consumes at least one byte, so the walk is linear in `size`.
  // No resynchronisation: a non-FF byte where a marker is due ends it.
  while (p < size && data[p] == 0xFF) {
    while (p < size && data[p] == 0xFF) ++p;  // fill bytes
    if (p >= size) return kNone;
    const uint8_t marker = data[p++];
    if (marker == 0xDA || marker == 0xD9) return kNone;  // first scan, or the end
    if (marker == 0x00 || marker == 0xD8) return kNone;  // not a marker here
    if (has_no_length(marker)) continue;
    if (p + 2 > size) return kNone;
    const uint64_t length = (uint64_t{data[p]} << 8) | data[p + 1];
    if (length < 2 || p + length > size) return kNone;
    const uint8_t* payload = data + p + 2;
    const uint64_t payload_size = length - 2;
    if (marker == 0xE1 && payload_size >= 6 && std::memcmp(payload, "Exif\0\0", 6) == 0) {
      return tiff_orientation(payload + 6, payload_size - 6);
    }
    p += length;
  }
  return kNone;
}

}  // namespace tessary
