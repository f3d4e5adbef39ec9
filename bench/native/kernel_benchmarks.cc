// The kernel benchmarks, beside memcpy of the same bytes as the
// memory-bandwidth ceiling.

// First, before any Highway header: this file then lists the same targets as
// the kernel sources are compiled for.
#include "kernels/targets.h"

#include "kernel_benchmarks.h"

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/arena.h"
#include "core/image_view.h"
#include "fixtures/median_reference.h"
#include "fixtures/target_pin.h"
#include "images.h"
#include "kernels/dither_bit_depth.h"
#include "kernels/median_filter.h"
#include "kernels/orient.h"
#include "kernels/reduce_bit_depth.h"
#include "kernels/resize.h"

namespace tessary {
namespace bench {
namespace {

// The same pinning the kernel tests use (tests/cpp/fixtures), which holds
// dynamic dispatch on one target for the life of a benchmark run.
using fixtures::TargetPin;

// The images of one size, built on first use (before a benchmark's timed
// loop) so that a filtered run does not paint 4096 x 4096 pictures it never
// times.
class KernelImages {
 public:
  explicit KernelImages(uint32_t side) : side_(side) {}
  const TestImage& rgb() { return build().rgb; }
  const TestImage& gray() { return build().gray; }
  uint8_t* rgb_out() { return build().rgb_out.bytes.get(); }
  uint8_t* gray_out() { return build().gray_out.bytes.get(); }

 private:
  struct Data {
    TestImage rgb, gray;
    Buffer rgb_out, gray_out;
  };
  Data& build() {
    if (!data_) {
      TestImage rgb = make_image(side_, 3), gray = make_image(side_, 1);
      Buffer rgb_out = make_buffer(rgb.buffer.size), gray_out = make_buffer(gray.buffer.size);
      data_ = std::make_unique<Data>(
          Data{std::move(rgb), std::move(gray), std::move(rgb_out), std::move(gray_out)});
    }
    return *data_;
  }
  uint32_t side_;
  std::unique_ptr<Data> data_;
};

}  // namespace

void register_kernels(uint32_t side, const std::vector<int64_t>& targets) {
  const std::string size = std::to_string(side);
  auto images = std::make_shared<KernelImages>(side);
  const uint64_t rgb_bytes = uint64_t{side} * side * 3;
  const uint64_t gray_bytes = uint64_t{side} * side;

  benchmark::RegisterBenchmark(("memcpy/" + size).c_str(), [=](benchmark::State& state) {
    uint8_t* out = images->rgb_out();
    const uint8_t* in = images->rgb().view.pixels;
    for (auto _ : state) {
      std::memcpy(out, in, rgb_bytes);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
  });

  for (int64_t target : targets) {
    const std::string t = std::string("/") + hwy::TargetName(target) + "/";
    benchmark::RegisterBenchmark(
        ("reduce_bit_depth" + t + size).c_str(), [=](benchmark::State& state) {
          TargetPin pin(target);
          ImageView view = images->rgb().view;
          // In place; every pass does the same work on already-masked samples.
          for (auto _ : state) {
            reduce_bit_depth(view, 5);
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
        });
    benchmark::RegisterBenchmark(
        ("dither_bit_depth" + t + size).c_str(), [=](benchmark::State& state) {
          TargetPin pin(target);
          ImageView view = images->rgb().view;
          std::vector<uint8_t> seed(kDitherSeedBytes);
          for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 131 + 7);
          DitherState noise;
          seed_dither(noise, seed.data());
          // In place; the noise keeps the samples moving around their start,
          // so every pass does the same work.
          for (auto _ : state) {
            dither_bit_depth(view, 5, noise);
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
        });
    benchmark::RegisterBenchmark(
        ("median_multi" + t + size).c_str(), [=](benchmark::State& state) {
          TargetPin pin(target);
          const ImageView& v = images->rgb().view;
          uint8_t* out = images->rgb_out();
          for (auto _ : state) {
            median3x3_multi_channel(v.pixels, out, v.width, v.height, 3,
                                    v.stride, v.stride);
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
        });
    benchmark::RegisterBenchmark(
        ("median_single" + t + size).c_str(), [=](benchmark::State& state) {
          TargetPin pin(target);
          const ImageView& v = images->gray().view;
          uint8_t* out = images->gray_out();
          for (auto _ : state) {
            median3x3_single_channel(v.pixels, out, v.width, v.height,
                                     v.stride, v.stride);
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(int64_t(state.iterations() * gray_bytes));
        });
    // The fit stage's shrink of a phone photograph decoded at half scale
    // (2016 -> 1568 along each side): 7/9 of the side, up to three area taps
    // per axis; as stored, and written turned as EXIF orientation 6 asks.
    // The weights are built in each pass, as the stage does.
    for (const uint8_t orientation : {uint8_t{1}, uint8_t{6}}) {
      const std::string name = orientation == 1 ? "resize_area" : "resize_area_turned";
      benchmark::RegisterBenchmark((name + t + size).c_str(), [=](benchmark::State& state) {
        TargetPin pin(target);
        const ImageView& v = images->rgb().view;
        const uint32_t out_side = side / 9 * 7;
        ImageView out{images->rgb_out(), out_side, out_side, 3,
                      static_cast<uint32_t>(uint64_t{out_side} * 3)};
        Arena arena(1 << 20);
        for (auto _ : state) {
          arena.reset();
          if (!resize_into(v, out, ResizeFilter::Area, arena, orientation)) {
            state.SkipWithError("resize_into failed");
            return;
          }
          benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
      });
    }
  }

  // The same network one sample at a time, as the kernel tests hold the
  // kernels to it: the same code whatever target is pinned.
  benchmark::RegisterBenchmark(("median_scalar/" + size).c_str(), [=](benchmark::State& state) {
    const ImageView& v = images->rgb().view;
    uint8_t* out = images->rgb_out();
    for (auto _ : state) {
      fixtures::median3x3_scalar(v.pixels, out, v.width, v.height, 3, v.stride, v.stride);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
  });

  // EXIF orientation 6 (a turn), into a fresh arena image as the pipeline
  // does; beside resize_area_turned, what turning after the shrink costs.
  benchmark::RegisterBenchmark(("orient_turn/" + size).c_str(), [=](benchmark::State& state) {
    const ImageView& v = images->rgb().view;
    Arena arena(uint64_t{side} * side * 4);
    orient_image(v, 6, arena);  // the arena's pages touched before timing
    for (auto _ : state) {
      arena.reset();
      benchmark::DoNotOptimize(orient_image(v, 6, arena));
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * rgb_bytes));
  });
}

}  // namespace bench
}  // namespace tessary
