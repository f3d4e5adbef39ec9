#pragma once

#include <cstdint>

namespace tessary {

// A source of single random bytes. `next` writes one byte and returns true, or
// returns false when the request failed. Replaceable so that tests can feed
// exact byte sequences.
struct ByteSource {
  bool (*next)(void* context, uint8_t* out);
  void* context;
};

// One byte from the operating system's cryptographically secure generator
// (getrandom(2) on Linux). Safe from any thread. A short read or any error,
// EINTR included, is a failed request: we never retry or block here.
bool secure_random_byte(uint8_t* out);

// `size` bytes (at most 256, which getrandom(2) hands over in one piece) from
// the same generator; false when the request failed or came back short.
bool secure_random_bytes(uint8_t* out, uint32_t size);

// The process's secure source as a ByteSource.
ByteSource system_byte_source();

// Draws a quality uniformly from [lo, hi] (1 <= lo <= hi <= 100) by rejection
// sampling, one byte per request and at most 16 requests. If a request fails,
// or 16 bytes in a row are rejected, returns the middle of the range (the
// upper middle for an even count).
uint8_t draw_jpeg_quality(uint8_t lo, uint8_t hi, ByteSource source);

}  // namespace tessary
