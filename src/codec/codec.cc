#include "codec/codec.h"

namespace tessary {

ImageView allocate_image(Arena& arena, const DecodeTarget& target) noexcept {
  const uint32_t stride = target.layout == RowLayout::Padded
                              ? padded_stride(target.width, target.channels)
                              : static_cast<uint32_t>(uint64_t{target.width} * target.channels);
  if (target.storage.allocate == nullptr)
    return allocate_image(arena, target.width, target.height, target.channels, stride);
  // The arena's allocator checks these itself; the caller's storage cannot.
  if (target.width == 0 || target.height == 0 || stride == 0 ||
      uint64_t{stride} < uint64_t{target.width} * target.channels)
    return {};
  uint8_t* pixels = target.storage.allocate(target.storage.context, uint64_t{stride} * target.height);
  if (pixels == nullptr) return {};
  return ImageView{pixels, target.width, target.height, target.channels, stride};
}

}  // namespace tessary
