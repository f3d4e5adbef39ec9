#include "core/image_storage.h"

#include <new>

namespace tessary {

ImageView allocate_image(Arena& arena, uint32_t width, uint32_t height, uint32_t channels,
                         RowLayout layout, ImageStorage storage) noexcept {
  const uint64_t row = uint64_t{width} * channels;
  const uint64_t stride = layout == RowLayout::Padded ? padded_stride(width, channels) : row;
  if (width == 0 || height == 0 || channels == 0 || stride == 0 || stride > UINT32_MAX)
    return {};
  uint8_t* pixels = nullptr;
  if (storage.allocate != nullptr) {
    pixels = storage.allocate(storage.context, stride * height);
  } else {
    try {
      pixels = static_cast<uint8_t*>(arena.allocate(stride * height, 64));
    } catch (const std::bad_alloc&) {
    }
  }
  if (pixels == nullptr) return {};
  return ImageView{pixels, width, height, channels, static_cast<uint32_t>(stride)};
}

}  // namespace tessary
