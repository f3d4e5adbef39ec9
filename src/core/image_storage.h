#pragma once

// Where an image's rows come from: the call's arena, or storage the caller
// provides so that the image outlives the call (the module's output array).

#include <cstdint>

#include "core/arena.h"
#include "core/image_view.h"

namespace tessary {

enum class RowLayout : uint8_t {
  Padded,  // stride = row bytes rounded up to a multiple of 64
  Packed,  // stride = row bytes
};

// `allocate` is called once with the byte count and returns null when it
// cannot provide them.
struct ImageStorage {
  uint8_t* (*allocate)(void* context, uint64_t bytes) = nullptr;
  void* context = nullptr;
};

// Rows for a width x height image of `channels` interleaved samples, laid out
// as `layout` says: from `storage` when it has an allocator, else from the
// arena, 64-byte aligned. Returns the empty view when a side or the channel
// count is zero, when the stride does not fit 32 bits, or when the rows cannot
// be had (the arena's std::bad_alloc is caught); never throws.
ImageView allocate_image(Arena& arena, uint32_t width, uint32_t height, uint32_t channels,
                         RowLayout layout, ImageStorage storage = {}) noexcept;

}  // namespace tessary
