#pragma once

// The painted pictures kernels_bench measures on: the kernels run over them,
// and the stage benchmarks' files are one of them encoded. Built before any
// timed loop.

// First, before any Highway header: this file then lists the same targets as
// the kernel sources are compiled for.
#include "kernels/targets.h"

#include <hwy/aligned_allocator.h>

#include <cstdint>

#include "core/image_view.h"

namespace tessary {
namespace bench {

struct Buffer {
  hwy::AlignedFreeUniquePtr<uint8_t[]> bytes;
  uint64_t size = 0;
};

// Zeroed, so that every page is touched before timing.
Buffer make_buffer(uint64_t size);

// An interleaved image with rows padded to 64 bytes, as the decoder lays
// them out, painted once with a smooth picture with some texture.
struct TestImage {
  Buffer buffer;
  ImageView view;
};

TestImage make_image(uint32_t side, uint32_t channels);

}  // namespace bench
}  // namespace tessary
