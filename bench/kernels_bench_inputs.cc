#include "kernels_bench_inputs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include <spng.h>

#include "formats/jpeg/libjpeg_turbo.h"
#include "formats/format.h"
#include "stages/decode_image.h"
#include "formats/jpeg/encode_buffer.h"
#include "kernels/median_filter.h"
#include "kernels/reduce_bit_depth.h"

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

// Written by libspng row by row from the padded view.
std::vector<uint8_t> encode_png(const ImageView& v) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{v.width, v.height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  int err = ctx == nullptr ? SPNG_EMEM : spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (err == 0) err = spng_set_ihdr(ctx, &ihdr);
  if (err == 0)
    err = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                            SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  for (uint32_t y = 0; err == 0 && y < v.height; ++y)
    err = spng_encode_row(ctx, row_at(v, y), row_bytes(v));
  std::vector<uint8_t> out;
  size_t size = 0;
  if (err == SPNG_EOI) {
    auto* png = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    if (png != nullptr) out.assign(png, png + size);
    std::free(png);
  }
  spng_ctx_free(ctx);
  if (out.empty()) {
    std::fprintf(stderr, "kernels_bench: PNG encoding failed: %s\n", spng_strerror(err));
    std::exit(1);
  }
  return out;
}

// Through the round trip's own encoder.
std::vector<uint8_t> encode_jpeg(const ImageView& v) {
  EncodeBuffer buffer;  // the library writes before it asks for room: start with some
  const bool ok =
      encode_buffer_reserve(buffer, encode_buffer_initial_capacity(v.width, v.height, 3)) &&
      jpeg_encode(v, 90, buffer, nullptr) && !buffer.failed;
  std::vector<uint8_t> out;
  if (ok) out.assign(buffer.data, buffer.data + buffer.size);
  std::free(buffer.data);
  if (out.empty()) {
    std::fprintf(stderr, "kernels_bench: JPEG encoding failed\n");
    std::exit(1);
  }
  return out;
}

KernelImages::Data& KernelImages::build() {
  if (!data_) {
    TestImage rgb = make_image(side_, 3), gray = make_image(side_, 1);
    Buffer rgb_out = make_buffer(rgb.buffer.size), gray_out = make_buffer(gray.buffer.size);
    data_ = std::make_unique<Data>(
        Data{std::move(rgb), std::move(gray), std::move(rgb_out), std::move(gray_out)});
  }
  return *data_;
}

std::shared_ptr<StageInputs> prepare_stage_inputs(const std::vector<uint8_t>& file,
                                                  uint8_t bit_depth) {
  auto prep = std::make_shared<StageInputs>();
  prep->decoded =
      decode_image(file.data(), file.size(), *read_image_header(file.data(), file.size()), prep->arena);
  if (valid(prep->decoded)) {
    ImageView copy = prep->decoded;
    const uint64_t n = uint64_t{copy.stride} * copy.height;
    copy.pixels = static_cast<uint8_t*>(prep->arena.allocate(n, 64));
    std::memcpy(copy.pixels, prep->decoded.pixels, n);
    reduce_bit_depth(copy, bit_depth);
    prep->reduced = copy;
    prep->filtered = median_filter_3x3(prep->reduced, prep->arena);
  }
  return prep;
}

}  // namespace bench
}  // namespace tessary
