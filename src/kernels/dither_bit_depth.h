#pragma once

#include <cstdint>

#include "core/image_view.h"

namespace tessary {

// The noise source of dithered bit-depth reduction: eight xoshiro128++
// generators side by side, word w of generator j in s[w][j]. Each step of all
// eight gives one block of 32 noise bytes, generator j's output as bytes
// 4j..4j+3 (little endian). Fast, not cryptographic: its strength is that the
// seed comes fresh from the operating system's secure source on every call,
// so an uploader can neither know nor steer the noise.
struct DitherState {
  alignas(32) uint32_t s[4][8];
};
constexpr uint32_t kDitherSeedBytes = sizeof(DitherState::s);
constexpr uint32_t kDitherBlockBytes = 32;

// Fills the state from kDitherSeedBytes seed bytes. A generator whose four
// words would all be zero (which xoshiro never leaves) gets a fixed nonzero
// word instead.
void seed_dither(DitherState& state, const uint8_t* seed);

// Subtractive dither, in place: every sample x of the picture keeps the top
// `bit_depth` bits of x + u, and u is taken back out again. With s =
// 2^(8 - bit_depth), noise byte b, u = b mod s and r = b's top bit:
//
//   k = (x + u) mod s
//   y = clamp(x - k + s/2 - r, 0, 255)
//
// k is uniform on 0..s-1 whatever x is, so away from the ends of the range y
// is x plus noise of mean exactly zero, independent of x: no fixed
// quantisation boundary is left for a picture to straddle. Within s/2 of 0 or
// 255 the clamp moves the mean toward the middle. Depths outside 1..7 change
// nothing and draw no noise. Touches only the first width * channels bytes of
// each row. Precondition: valid(image).
void dither_bit_depth(ImageView& image, uint8_t bit_depth, DitherState& state);

// Dispatched row kernel: dithers the first `count` bytes at `row` in place.
// Sample i of the row takes byte i of the blocks the row draws in turn,
// ceil(count / 32) of them; what the last block leaves over is not used.
void dither_bit_depth_row(uint8_t* row, uint64_t count, int32_t bit_depth, DitherState& state);

}  // namespace tessary
