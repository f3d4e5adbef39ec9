#pragma once

#include <cstdint>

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

}  // namespace tessary
