#include "formats/jpeg/jpeg_markers.h"

#include "core/byte_order.h"

namespace tessary {
namespace {

// Markers that stand alone, without a length: TEM, RST0-RST7 and EOI.
bool stands_alone(uint8_t code) {
  return code == 0x01 || (code >= 0xD0 && code <= 0xD7) || code == 0xD9;
}

}  // namespace

bool is_jpeg(const uint8_t* data, uint64_t size) {
  return size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

bool JpegMarkerWalker::next(JpegMarker& marker) {
  uint64_t p = next_;
  // Room for at least a marker and a length after the previous segment.
  if (started_ && p + 4 > size_) return false;
  started_ = true;
  if (p >= size_ || data_[p] != 0xFF) return false;
  while (p < size_ && data_[p] == 0xFF) ++p;
  if (p >= size_) return false;
  marker.code = data_[p++];
  marker.position = p;
  marker.length = 0;
  if (!stands_alone(marker.code)) {
    if (p + 2 > size_) return false;
    marker.length = be16(data_ + p);
    if (marker.length < 2) return false;
  }
  next_ = p + marker.length;
  return true;
}

}  // namespace tessary
