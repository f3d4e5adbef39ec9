#pragma once

#include <cstdint>
#include <vector>

namespace tessary {
namespace bench {

// memcpy/SIZE, then reduce_bit_depth, dither_bit_depth, median_multi and
// median_single on each of `targets` (TARGET/SIZE), then median_scalar/SIZE:
// SIZE x SIZE pixels, throughput in bytes of image samples per second.
void register_kernels(uint32_t side, const std::vector<int64_t>& targets);

}  // namespace bench
}  // namespace tessary
