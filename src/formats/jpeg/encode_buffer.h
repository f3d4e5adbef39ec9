#pragma once

#include <cstdint>

namespace tessary {

// Growable byte buffer on the C heap that collects the encoded JPEG. Once a
// grow fails, `failed` is set and every later write is ignored; the old block
// stays in `data` for the owner to free.
struct EncodeBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  bool failed = false;
};

// Makes room for `needed` bytes in all: the capacity doubles (or becomes
// `needed` when that is more). A failed grow sets `failed`; false then, and
// for every later call.
bool encode_buffer_reserve(EncodeBuffer& buffer, uint64_t needed);

// Appends `length` bytes, doubling the capacity when needed so that appending
// takes amortised constant time. `context` is the EncodeBuffer.
void encode_buffer_append(void* context, void* bytes, int length);

// Starting capacity for an image of these dimensions: half its raw size, or
// 4096 bytes when that is 0.
uint64_t encode_buffer_initial_capacity(uint32_t width, uint32_t height, uint32_t channels);

// An EncodeBuffer for a picture of these dimensions, started at
// encode_buffer_initial_capacity and freed with its owner; `buffer.data` is
// null when the first block could not be had.
struct OwnedEncodeBuffer {
  OwnedEncodeBuffer(uint32_t width, uint32_t height, uint32_t channels);
  ~OwnedEncodeBuffer();
  OwnedEncodeBuffer(const OwnedEncodeBuffer&) = delete;
  OwnedEncodeBuffer& operator=(const OwnedEncodeBuffer&) = delete;

  EncodeBuffer buffer;
};

}  // namespace tessary
