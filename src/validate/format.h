#pragma once

#include <cstdint>
#include <optional>

namespace tessary {

// Numbering is stored in ValidationResult::format; it differs from the order
// in which the magic patterns are tried (JPEG first).
enum class ImageFormat : uint8_t { Unknown = 0, Png = 1, Jpeg = 2, Webp = 3 };

struct Dimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Recognises a file by its leading magic bytes; reads at most 12 bytes and
// never more than `size`.
ImageFormat detect_format(const uint8_t* data, uint64_t size);

// Reads the declared dimensions of a PNG or JPEG header without decoding.
// `format` must be what detect_format returned for the same bytes. Every read
// is bounded by `size`; truncated data fails with nullopt.
std::optional<Dimensions> parse_header_dimensions(const uint8_t* data, uint64_t size,
                                                  ImageFormat format);

}  // namespace tessary
