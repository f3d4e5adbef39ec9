// The PNG decoders side by side, for bench/compare/png_decoders.py: libspng
// (row by row, with the settings our libspng backend had) and libpng through
// our backend (formats/png/libpng.h), once for the whole picture and once in
// bands of 16 rows as a streaming caller reads it. Each input path is decoded
// by all three in turn, the order rotating round by round, each into an
// arena of its own that is reset (not freed) between rounds, so that the
// figures are the decoders' work and not first-touch page faults.
//
//   png_decoders ROUNDS PATH...
//
// prints one JSON line per path: the seconds of every round per decoder, and
// whether the pixels agree, in RGB and, for files with transparency, in
// RGBA (tRNS applied), whole and in bands.
#include <spng.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/image_storage.h"
#include "core/image_view.h"
#include "formats/decoder.h"
#include "formats/png/libpng.h"
#include "formats/png/png_header.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::Arena;
using tessary::DecodeTarget;
using tessary::ImageView;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "png_decoders: %s\n", message.c_str());
  std::exit(1);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// libspng as our pipeline used it: progressive row decoding into padded
// rows, chunk limits at the file's size, CRC errors fatal on critical chunks.
ImageView spng_decode(const std::vector<uint8_t>& data, const DecodeTarget& target, Arena& arena) {
  struct Free {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
  };
  std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(0));
  const size_t limit = std::max<size_t>(data.size(), size_t{8} << 20);
  int err = spng_set_png_buffer(ctx.get(), data.data(), data.size());
  if (err == 0) err = spng_set_image_limits(ctx.get(), target.width, target.height);
  if (err == 0) err = spng_set_chunk_limits(ctx.get(), data.size(), limit);
  if (err == 0) err = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  spng_ihdr ihdr{};
  if (err == 0) err = spng_get_ihdr(ctx.get(), &ihdr);
  if (err != 0) return {};
  spng_trns trns{};
  const bool has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                         ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const bool rgba =
      target.rgba_if_transparent && (has_alpha || spng_get_trns(ctx.get(), &trns) == 0);
  const ImageView out = tessary::allocate_image(arena, target.width, target.height, rgba ? 4 : 3,
                                                tessary::RowLayout::Padded);
  if (!tessary::valid(out)) return {};
  err = spng_decode_image(ctx.get(), nullptr, 0, rgba ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8,
                          SPNG_DECODE_PROGRESSIVE | (rgba ? SPNG_DECODE_TRNS : 0));
  while (err == 0) {
    spng_row_info row{};
    err = spng_get_row_info(ctx.get(), &row);
    if (err != 0) break;
    if (row.row_num >= out.height) return {};
    err = spng_decode_row(ctx.get(), tessary::row_at(out, row.row_num), tessary::row_bytes(out));
  }
  return err == SPNG_EOI ? out : ImageView{};
}

ImageView libpng_whole(const std::vector<uint8_t>& data, const DecodeTarget& target, Arena& arena) {
  return tessary::png_decode(data.data(), data.size(), target, arena, nullptr);
}

// The reader asked for 16 rows at a time, each band straight into its place.
ImageView libpng_bands(const std::vector<uint8_t>& data, const DecodeTarget& target, Arena& arena) {
  tessary::PngRowReader rows;
  if (!rows.open(data.data(), data.size(), target, arena, nullptr)) return {};
  const ImageView out = tessary::allocate_image(arena, target.width, target.height,
                                                rows.channels(), tessary::RowLayout::Padded);
  if (!tessary::valid(out)) return {};
  for (uint32_t y = 0; y < out.height;) {
    const uint32_t n = std::min<uint32_t>(16, out.height - y);
    if (!rows.read(tessary::row_at(out, y), out.stride, n, nullptr)) return {};
    y += n;
  }
  return out;
}

bool same_pixels(const ImageView& a, const ImageView& b) {
  if (!tessary::valid(a) || !tessary::valid(b) || a.width != b.width || a.height != b.height ||
      a.channels != b.channels)
    return false;
  for (uint32_t y = 0; y < a.height; ++y)
    if (std::memcmp(tessary::row_at(a, y), tessary::row_at(b, y), tessary::row_bytes(a)) != 0)
      return false;
  return true;
}

using Decoder = ImageView (*)(const std::vector<uint8_t>&, const DecodeTarget&, Arena&);
struct Named {
  const char* name;
  Decoder decode;
};
constexpr Named kDecoders[] = {
    {"libspng", spng_decode}, {"libpng", libpng_whole}, {"libpng_bands16", libpng_bands}};
constexpr size_t kCount = sizeof kDecoders / sizeof kDecoders[0];

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: png_decoders ROUNDS PATH...");
  const int rounds = std::atoi(argv[1]);
  if (rounds < 1) die("ROUNDS must be at least 1");
  for (int a = 2; a < argc; ++a) {
    const std::vector<uint8_t> data = read_file(argv[a]);
    const auto dims = tessary::png_dimensions(data.data(), data.size());
    if (!dims) die(std::string(argv[a]) + ": not a PNG header");
    DecodeTarget target{dims->width, dims->height, 3, tessary::RowLayout::Padded, false, {}};

    // Agreement first, in both output modes.
    bool agree[2] = {true, true};
    for (int mode = 0; mode < 2; ++mode) {
      target.rgba_if_transparent = mode == 1;
      Arena a0(1 << 20), a1(1 << 20), a2(1 << 20);
      const ImageView reference = spng_decode(data, target, a0);
      if (!tessary::valid(reference)) die(std::string(argv[a]) + ": libspng failed");
      agree[mode] = same_pixels(reference, libpng_whole(data, target, a1)) &&
                    same_pixels(reference, libpng_bands(data, target, a2));
    }

    // RGB output, as a caller that drops transparency asks for it.
    target.rgba_if_transparent = false;
    std::vector<double> seconds[kCount];
    std::unique_ptr<Arena> arenas[kCount];
    for (size_t d = 0; d < kCount; ++d) arenas[d] = std::make_unique<Arena>(1 << 20);
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < kCount; ++k) {
        const size_t d = (k + r) % kCount;
        arenas[d]->reset();
        const auto start = Clock::now();
        const ImageView out = kDecoders[d].decode(data, target, *arenas[d]);
        seconds[d].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!tessary::valid(out)) die(std::string(argv[a]) + ": " + kDecoders[d].name + " failed");
      }
    }
    std::printf("{\"path\": \"%s\", \"width\": %u, \"height\": %u, \"bytes\": %zu, "
                "\"identical_rgb\": %s, \"identical_rgba\": %s",
                argv[a], dims->width, dims->height, data.size(), agree[0] ? "true" : "false",
                agree[1] ? "true" : "false");
    for (size_t d = 0; d < kCount; ++d) {
      std::printf(", \"%s\": [", kDecoders[d].name);
      for (size_t i = 0; i < seconds[d].size(); ++i)
        std::printf("%s%.9f", i ? ", " : "", seconds[d][i]);
      std::printf("]");
    }
    std::printf("}\n");
    std::fflush(stdout);
  }
  return 0;
}
