#include "images.h"

#include <cmath>
#include <cstring>
#include <random>

namespace tessary {
namespace bench {
namespace {

// Broad gradients and a few slow waves per channel, plus a little per-pixel
// noise, so that neither the median nor the codecs see an unrealistically
// flat or random image.
void paint(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
           uint32_t stride) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels + uint64_t{y} * stride;
    const double fy = double(y) / height;
    for (uint32_t x = 0; x < width; ++x) {
      const double fx = double(x) / width;
      for (uint32_t k = 0; k < channels; ++k) {
        const double wave = 40.0 * std::sin(6.0 * fx + 4.0 * fy + 1.7 * k) +
                            20.0 * std::cos(23.0 * fx * fy + k);
        const double base = 60.0 + 90.0 * fx + 50.0 * fy * (k + 1) / channels;
        const int v = int(base + wave) + noise(rng);
        row[uint64_t{x} * channels + k] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
}

}  // namespace

Buffer make_buffer(uint64_t size) {
  Buffer b{hwy::AllocateAligned<uint8_t>(size), size};
  std::memset(b.bytes.get(), 0, size);  // touch every page before timing
  return b;
}

TestImage make_image(uint32_t side, uint32_t channels) {
  const uint32_t stride = padded_stride(side, channels);
  TestImage img{make_buffer(uint64_t{stride} * side), {}};
  img.view = ImageView{img.buffer.bytes.get(), side, side, channels, stride};
  paint(img.view.pixels, side, side, channels, stride);
  return img;
}

}  // namespace bench
}  // namespace tessary
