#include "codec/codec.h"

namespace tessary {

ImageView allocate_image(Arena& arena, const DecodeTarget& target) noexcept {
  if (target.width == 0 || target.height == 0) return {};
  const uint32_t stride = target.layout == RowLayout::Padded
                              ? padded_stride(target.width, target.channels)
                              : static_cast<uint32_t>(uint64_t{target.width} * target.channels);
  if (stride == 0 || uint64_t{stride} < uint64_t{target.width} * target.channels) return {};
  const uint64_t bytes = uint64_t{stride} * target.height;
  if (target.storage.allocate != nullptr) {
    uint8_t* pixels = target.storage.allocate(target.storage.context, bytes);
    if (pixels == nullptr) return {};
    return ImageView{pixels, target.width, target.height, target.channels, stride};
  }
  return allocate_image(arena, target.width, target.height, target.channels, stride);
}

}  // namespace tessary
