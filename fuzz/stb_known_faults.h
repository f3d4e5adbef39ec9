#pragma once

// Inputs on which the stb_image of Debian 12 (2.27, snapshot 2022-09-08)
// misbehaves in a way our own code does not guard against yet. The fuzz
// targets skip them so that a campaign goes on finding new faults instead of
// rediscovering a known one; set TESSARY_FUZZ_KNOWN_FAULTS=1 in the
// environment to let them through (to reproduce a fault, or to check that a
// remedy holds).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace tessary_fuzz {

inline bool known_faults_enabled() {
  static const bool enabled = std::getenv("TESSARY_FUZZ_KNOWN_FAULTS") != nullptr;
  return enabled;
}

enum class KnownFault {
  None,
  // A DHT whose 16 code counts add up to more than 256: stbi__build_huffman
  // writes past the size[] and code[] arrays of the table, and the symbol
  // loop copies up to 4080 bytes of the file past values[], over the
  // neighbouring tables inside the decoder's state. Decoding then reads at
  // offsets taken from those bytes (a crash, or heap bytes in the image).
  OversizedHuffmanTable,
  // A scan that decodes with a Huffman table no DHT defined: the decoder's
  // state is malloc'd and never cleared, so the table is leftover heap, and
  // stbi__jpeg_huff_decode indexes values[] with offsets taken from it.
  UndefinedHuffmanTable,
};

// The first known fault a JPEG would run into. The walk follows stb_image's
// own reading order: marker segments by their lengths (skipping bytes that
// are not 0xFF where a marker is due, as stb_image does before the frame
// header), and after each SOS the entropy-coded data up to the first marker
// that is neither a stuffed 0xFF nor RSTn. Where stb_image would stop with an
// error the walk stops too; where the two could differ, the walk reports a
// fault rather than miss one.
inline KnownFault jpeg_known_fault(const uint8_t* d, size_t n) {
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return KnownFault::None;
  auto byte_at = [&](size_t i) -> unsigned { return i < n ? d[i] : 0u; };  // stb reads 0 past the end
  bool defined[2][4] = {};  // [DC, AC][table id]
  bool progressive = false;
  size_t p = 2;
  while (p < n) {
    while (p < n && d[p] != 0xFF) ++p;
    while (p < n && d[p] == 0xFF) ++p;
    if (p >= n) return KnownFault::None;
    const uint8_t marker = d[p++];
    const bool has_length = marker == 0xC4 || marker == 0xDA || marker == 0xDB ||
                            marker == 0xDC || marker == 0xDD || marker == 0xFE ||
                            (marker >= 0xC0 && marker <= 0xC2) ||
                            (marker >= 0xE0 && marker <= 0xEF);
    if (!has_length || p + 2 > n) return KnownFault::None;  // EOI, or refused by stb_image
    const size_t length = (size_t{d[p]} << 8) | d[p + 1];
    if (length < 2) return KnownFault::None;  // every such segment is an error to stb_image

    if (marker == 0xC2) progressive = true;
    if (marker == 0xC4) {
      size_t q = p + 2;
      long left = static_cast<long>(length) - 2;
      while (left > 0) {
        const unsigned kind = byte_at(q);
        if ((kind >> 4) > 1 || (kind & 15) > 3) return KnownFault::None;  // refused
        size_t codes = 0;
        for (size_t i = 1; i <= 16; ++i) codes += byte_at(q + i);
        if (codes > 256) return KnownFault::OversizedHuffmanTable;
        defined[kind >> 4][kind & 15] = true;
        q += 17 + codes;
        left -= static_cast<long>(17 + codes);
      }
      if (left != 0) return KnownFault::None;
    }
    if (marker == 0xDA) {
      const unsigned count = byte_at(p + 2);
      const unsigned ss = byte_at(p + 3 + 2 * count);
      const unsigned ah = byte_at(p + 5 + 2 * count) >> 4;
      // Sequential scans use both tables; a progressive DC scan uses the DC
      // table unless it refines; a progressive AC scan uses the AC table.
      const bool uses_dc = !progressive || (ss == 0 && ah == 0);
      const bool uses_ac = !progressive || ss != 0;
      for (unsigned c = 0; c < count; ++c) {
        const unsigned tables = byte_at(p + 4 + 2 * c);
        if ((tables >> 4) > 3 || (tables & 15) > 3) return KnownFault::None;  // refused
        if ((uses_dc && !defined[0][tables >> 4]) || (uses_ac && !defined[1][tables & 15]))
          return KnownFault::UndefinedHuffmanTable;
      }
    }
    p += length;
    if (marker == 0xDA) {
      for (; p < n; ++p) {
        if (d[p] != 0xFF) continue;
        size_t r = p + 1;
        while (r < n && d[r] == 0xFF) ++r;
        if (r >= n) return KnownFault::None;
        if (d[r] != 0x00 && (d[r] < 0xD0 || d[r] > 0xD7)) break;  // the next marker
        p = r;
      }
    }
  }
  return KnownFault::None;
}

// True when the targets should skip the input.
inline bool skip_known_fault(const uint8_t* data, size_t size) {
  return !known_faults_enabled() && jpeg_known_fault(data, size) != KnownFault::None;
}

}  // namespace tessary_fuzz
