#include "codec/jpeg_huffman_guard.h"

namespace tessary {

// Walks the segments in the order stb_image reads them: by their lengths,
// skipping any byte that is not 0xFF where a marker is due, and after each SOS
// over the entropy-coded data up to the first marker that is neither a stuffed
// 0xFF nor RSTn. Where stb_image would stop with an error the walk stops too:
// nothing after that point reaches its table builder.
bool jpeg_has_oversized_huffman_table(const uint8_t* d, uint64_t n) {
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return false;
  auto byte_at = [&](uint64_t i) -> unsigned { return i < n ? d[i] : 0u; };  // stb reads 0 past the end
  uint64_t p = 2;
  while (p < n) {
    while (p < n && d[p] != 0xFF) ++p;
    while (p < n && d[p] == 0xFF) ++p;
    if (p >= n) return false;
    const uint8_t marker = d[p++];
    const bool has_length = marker == 0xC4 || marker == 0xDA || marker == 0xDB ||
                            marker == 0xDC || marker == 0xDD || marker == 0xFE ||
                            (marker >= 0xC0 && marker <= 0xC2) ||
                            (marker >= 0xE0 && marker <= 0xEF);
    if (!has_length || p + 2 > n) return false;  // EOI, or what stb_image refuses
    const uint64_t length = (uint64_t{d[p]} << 8) | d[p + 1];
    if (length < 2) return false;
    if (marker == 0xC4) {
      uint64_t q = p + 2;
      int64_t left = static_cast<int64_t>(length) - 2;
      while (left > 0) {
        const unsigned kind = byte_at(q);
        if ((kind >> 4) > 1 || (kind & 15) > 3) return false;  // refused before building
        uint64_t codes = 0;
        for (uint64_t i = 1; i <= 16; ++i) codes += byte_at(q + i);
        if (codes > 256) return true;
        q += 17 + codes;
        left -= static_cast<int64_t>(17 + codes);
      }
      if (left != 0) return false;
    }
    p += length;
    if (marker == 0xDA) {
      for (; p < n; ++p) {
        if (d[p] != 0xFF) continue;
        uint64_t r = p + 1;
        while (r < n && d[r] == 0xFF) ++r;
        if (r >= n) return false;
        if (d[r] != 0x00 && (d[r] < 0xD0 || d[r] > 0xD7)) break;  // the next marker
        p = r;
      }
    }
  }
  return false;
}

}  // namespace tessary
