#include "formats/jpeg/jpeg_header.h"

#include "core/byte_order.h"

namespace tessary {

std::optional<Dimensions> jpeg_dimensions(const uint8_t* data, uint64_t size) {
  if (size < 6) return std::nullopt;
  JpegMarkerWalker walker(data, size);
  JpegMarker marker;
  while (walker.next(marker)) {
    if (marker.code == 0xC0 || marker.code == 0xC1 || marker.code == 0xC2) {
      // Length, precision, then height and width.
      const uint64_t p = marker.position;
      if (p + 9 > size) return std::nullopt;
      return Dimensions{be16(data + p + 5), be16(data + p + 3)};
    }
  }
  return std::nullopt;
}

}  // namespace tessary
