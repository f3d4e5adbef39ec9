#pragma once

#include <cstdint>
#include <cstring>

namespace tessary {

// Non-owning view of an 8-bit interleaved image. Row y starts at
// pixels + y * stride; bytes of a row past width * channels belong to no pixel.
// A view with every field zero is the "empty view" stages return on failure.
struct ImageView {
  uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t stride = 0;
};

// True when the view can be read as an image. The row-length product is taken
// in 64 bits: a width large enough to wrap 32-bit arithmetic would otherwise
// let a view through whose rows are far longer than its stride.
inline bool valid(const ImageView& v) {
  return v.pixels != nullptr && v.width != 0 && v.height != 0 &&
         (v.channels == 1 || v.channels == 3 || v.channels == 4) &&
         uint64_t{v.stride} >= uint64_t{v.width} * v.channels;
}

// Bytes of pixel data in one row.
inline uint64_t row_bytes(const ImageView& v) { return uint64_t{v.width} * v.channels; }

// Row length rounded up to a multiple of 64 so that every row starts on a
// 64-byte boundary; 0 when that does not fit a 32-bit stride.
inline uint32_t padded_stride(uint32_t width, uint32_t channels) {
  const uint64_t padded = (uint64_t{width} * channels + 63) & ~uint64_t{63};
  return padded > UINT32_MAX ? 0 : static_cast<uint32_t>(padded);
}

// Pointer to the first byte of row y.
inline uint8_t* row_at(const ImageView& v, uint32_t y) {
  return v.pixels + uint64_t{y} * v.stride;
}

// Copies the pixel bytes of every row of `src` into `dst`, whose rows lie
// `dst_stride` bytes apart: one block move when neither side is padded.
inline void copy_rows(const ImageView& src, uint8_t* dst, uint64_t dst_stride) {
  const uint64_t bytes = row_bytes(src);
  if (src.stride == bytes && dst_stride == bytes) {
    std::memcpy(dst, src.pixels, bytes * src.height);
    return;
  }
  for (uint32_t y = 0; y < src.height; ++y)
    std::memcpy(dst + uint64_t{y} * dst_stride, row_at(src, y), bytes);
}

}  // namespace tessary
