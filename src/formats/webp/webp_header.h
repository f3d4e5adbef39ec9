#pragma once

#include <cstdint>
#include <cstring>

namespace tessary {

// A RIFF container of WEBP data. Recognised so that it can be refused as a
// format we know but do not decode.
inline bool is_webp(const uint8_t* data, uint64_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

}  // namespace tessary
