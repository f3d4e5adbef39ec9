// Times the fit stage's resampling kernel with each filter on one picture
// and writes what each gives, for bench/fit/kernel_choice.py to compare with
// Pillow's LANCZOS.
//
//   resize_filters SOURCE.rgb WIDTH HEIGHT TARGET_WIDTH TARGET_HEIGHT OUT_PREFIX ROUNDS
//
// SOURCE.rgb holds packed 8-bit RGB rows. Writes OUT_PREFIX.area.rgb and
// OUT_PREFIX.lanczos3.rgb, and prints one JSON line: each filter's
// milliseconds per call over ROUNDS rounds, the filters taking turns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/image_view.h"
#include "kernels/resize.h"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s SOURCE.rgb W H TW TH OUT_PREFIX ROUNDS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(in)), {});
  const uint32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const uint32_t tw = std::atoi(argv[4]), th = std::atoi(argv[5]);
  const int rounds = std::max(1, std::atoi(argv[7]));
  if (rgb.size() != uint64_t{w} * h * 3) {
    std::fprintf(stderr, "%s holds %zu bytes, not %u x %u x 3\n", argv[1], rgb.size(), w, h);
    return 2;
  }
  const ImageView src{rgb.data(), w, h, 3, w * 3};
  const ResizeFilter filters[] = {ResizeFilter::Area, ResizeFilter::Lanczos3};
  const char* names[] = {"area", "lanczos3"};
  std::vector<double> ms[2];
  Arena arena(1 << 26);
  for (int r = 0; r < rounds; ++r) {
    for (int f = 0; f < 2; ++f) {
      arena.reset();
      const auto start = std::chrono::steady_clock::now();
      const ImageView out = resize_image(src, tw, th, filters[f], arena);
      ms[f].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!valid(out)) return 1;
      if (r == 0) {
        std::ofstream file(std::string(argv[6]) + "." + names[f] + ".rgb", std::ios::binary);
        for (uint32_t y = 0; y < th; ++y)
          file.write(reinterpret_cast<const char*>(row_at(out, y)), uint64_t{tw} * 3);
      }
    }
  }
  std::printf("{");
  for (int f = 0; f < 2; ++f) {
    std::sort(ms[f].begin(), ms[f].end());
    std::printf("%s\"%s\": %.3f", f ? ", " : "", names[f], ms[f][ms[f].size() / 2]);
  }
  std::printf("}\n");
  return 0;
}
