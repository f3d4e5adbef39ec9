#pragma once

#include <cstdint>

namespace tessary {

// Numbering is stored in ValidationResult::format; it differs from the order
// in which the magic patterns are tried (JPEG first).
enum class ImageFormat : uint8_t { Unknown = 0, Png = 1, Jpeg = 2, Webp = 3 };

struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};

// What a file says about itself before any pixel is decoded: what the gate
// judges and the decoders are then held to.
struct ImageHeader {
  ImageFormat format = ImageFormat::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace tessary
