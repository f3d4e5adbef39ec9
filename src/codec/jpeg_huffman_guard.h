#pragma once

#include <cstdint>

namespace tessary {

// True when a DHT segment that stb_image would read declares more than 256
// codes. The stb_image of 2022 (Debian 12's among others) builds the table
// before checking that count and then writes past the table's arrays inside
// its own state; later releases refuse such a table, and so do we, before the
// bytes reach the decoder. Not a JPEG, or no such segment: false.
bool jpeg_has_oversized_huffman_table(const uint8_t* data, uint64_t size);

}  // namespace tessary
