#include "formats/jpeg/exif_orientation.h"

#include <cstring>

#include "core/byte_order.h"
#include "formats/jpeg/jpeg_markers.h"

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

  uint16_t u16(uint64_t at) const { return little ? le16(data + at) : be16(data + at); }
  uint32_t u32(uint64_t at) const { return little ? le32(data + at) : be32(data + at); }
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

}  // namespace

uint8_t jpeg_exif_orientation(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size < 4 || !is_jpeg(data, size)) return kNone;
  JpegMarkerWalker walker(data, size);
  JpegMarker marker;
  while (walker.next(marker)) {
    if (marker.code == 0xDA || marker.code == 0xD9) return kNone;  // first scan, or the end
    if (marker.code == 0x00 || marker.code == 0xD8) return kNone;  // not a marker here
    if (marker.length == 0) continue;
    if (marker.position + marker.length > size) return kNone;
    const uint8_t* payload = data + marker.position + 2;
    const uint64_t payload_size = marker.length - 2;
    if (marker.code == 0xE1 && payload_size >= 6 && std::memcmp(payload, "Exif\0\0", 6) == 0)
      return tiff_orientation(payload + 6, payload_size - 6);
  }
  return kNone;
}

}  // namespace tessary
