#include "kernels/targets.h"
#include "kernels/dither_bit_depth.h"

#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/dither_bit_depth.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tessary {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Noise is drawn this many bytes at a time, so that the generators' state is
// loaded and stored once per chunk rather than once per block.
constexpr uint64_t kChunkBytes = 8 * kDitherBlockBytes;

// Steps the eight generators `blocks` times, writing one 32-byte block each.
// The generators run in as many vectors as the target needs to hold eight
// 32-bit lanes; every target writes the same bytes.
HWY_INLINE void draw_noise(DitherState& state, uint8_t* HWY_RESTRICT noise, uint64_t blocks) {
  const hn::CappedTag<uint32_t, 8> d;
  const size_t lanes = hn::Lanes(d);
  for (size_t j = 0; j < 8; j += lanes) {
    auto s0 = hn::Load(d, state.s[0] + j);
    auto s1 = hn::Load(d, state.s[1] + j);
    auto s2 = hn::Load(d, state.s[2] + j);
    auto s3 = hn::Load(d, state.s[3] + j);
    for (uint64_t b = 0; b < blocks; ++b) {
      // xoshiro128++: rotl(s0 + s3, 7) + s0.
      const auto out = hn::Add(hn::RotateRight<25>(hn::Add(s0, s3)), s0);
      hn::StoreU(out, d, reinterpret_cast<uint32_t*>(noise + b * kDitherBlockBytes) + j);
      const auto t = hn::ShiftLeft<9>(s1);
      s2 = hn::Xor(s2, s0);
      s3 = hn::Xor(s3, s1);
      s1 = hn::Xor(s1, s2);
      s0 = hn::Xor(s0, s3);
      s2 = hn::Xor(s2, t);
      s3 = hn::RotateRight<21>(s3);  // rotl 11
    }
    hn::Store(s0, d, state.s[0] + j);
    hn::Store(s1, d, state.s[1] + j);
    hn::Store(s2, d, state.s[2] + j);
    hn::Store(s3, d, state.s[3] + j);
  }
}

// y = clamp(x + h - t, 0, 255) with h = s/2 and t = k + r in 0..s, in
// saturating byte arithmetic: at most one of (h - t) and (t - h) is positive,
// so adding the one and subtracting the other clamps exactly once. k needs no
// widening: the low bits of x + u are right even when the byte wraps.
template <uint32_t kStep>
HWY_INLINE void dither_span(uint8_t* HWY_RESTRICT row, const uint8_t* HWY_RESTRICT noise,
                            uint64_t count) {
  const hn::ScalableTag<uint8_t> d;
  const uint64_t lanes = hn::Lanes(d);
  const auto low = hn::Set(d, static_cast<uint8_t>(kStep - 1));
  const auto half = hn::Set(d, static_cast<uint8_t>(kStep / 2));
  uint64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    const auto x = hn::LoadU(d, row + i);
    const auto b = hn::LoadU(d, noise + i);
    const auto k = hn::And(hn::Add(x, hn::And(b, low)), low);
    const auto t = hn::Add(k, hn::ShiftRight<7>(b));
    const auto y = hn::SaturatedSub(hn::SaturatedAdd(x, hn::SaturatedSub(half, t)),
                                    hn::SaturatedSub(t, half));
    hn::StoreU(y, d, row + i);
  }
  for (; i < count; ++i) {
    const int k = (row[i] + (noise[i] & (kStep - 1))) & (kStep - 1);
    const int y = row[i] - k + int{kStep / 2} - (noise[i] >> 7);
    row[i] = static_cast<uint8_t>(y < 0 ? 0 : y > 255 ? 255 : y);
  }
}

template <uint32_t kStep>
HWY_NOINLINE void dither_row(uint8_t* HWY_RESTRICT row, uint64_t count, DitherState& state) {
  HWY_ALIGN uint8_t noise[kChunkBytes];
  for (uint64_t i = 0; i < count; i += kChunkBytes) {
    const uint64_t n = count - i < kChunkBytes ? count - i : kChunkBytes;
    draw_noise(state, noise, (n + kDitherBlockBytes - 1) / kDitherBlockBytes);
    dither_span<kStep>(row + i, noise, n);
  }
}

void DitherBitDepthRow(uint8_t* HWY_RESTRICT row, uint64_t count, int32_t bit_depth,
                       DitherState& state) {
  switch (bit_depth) {
    case 1: return dither_row<128>(row, count, state);
    case 2: return dither_row<64>(row, count, state);
    case 3: return dither_row<32>(row, count, state);
    case 4: return dither_row<16>(row, count, state);
    case 5: return dither_row<8>(row, count, state);
    case 6: return dither_row<4>(row, count, state);
    case 7: return dither_row<2>(row, count, state);
    default: return;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tessary
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessary {

HWY_EXPORT(DitherBitDepthRow);

void seed_dither(DitherState& state, const uint8_t* seed) {
  std::memcpy(state.s, seed, kDitherSeedBytes);
  for (int j = 0; j < 8; ++j) {
    if ((state.s[0][j] | state.s[1][j] | state.s[2][j] | state.s[3][j]) == 0)
      state.s[0][j] = 0x9E3779B9u;
  }
}

void dither_bit_depth_row(uint8_t* row, uint64_t count, int32_t bit_depth, DitherState& state) {
  HWY_DYNAMIC_DISPATCH(DitherBitDepthRow)(row, count, bit_depth, state);
}

void dither_bit_depth(ImageView& image, uint8_t bit_depth, DitherState& state) {
  if (static_cast<uint8_t>(bit_depth - 1) > 6) return;
  const uint64_t count = uint64_t{image.channels} * image.width;
  for (uint32_t y = 0; y < image.height; ++y) {
    dither_bit_depth_row(row_at(image, y), count, bit_depth, state);
  }
}

}  // namespace tessary
#endif  // HWY_ONCE
