// Throughput of the pixel kernels on each compiled instruction-set target,
// beside memcpy of the same bytes as the memory-bandwidth ceiling, and the
// time each pipeline stage takes on a 1024 x 1024 PNG and JPEG.
//
//   kernels_bench --benchmark_min_time=0.2
//
// Kernel benchmarks are named kernel/TARGET/SIZE (SIZE x SIZE pixels) and
// report bytes/second of image samples processed. The stage benchmarks are
// named stage/FORMAT/STAGE; after the run a table gives each stage's share of
// the sum of the stages.

// First, before any Highway header: this file then lists the same targets as
// the kernel sources are compiled for.
#include "kernels/targets.h"

#include <benchmark/benchmark.h>
#include <hwy/aligned_allocator.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include <spng.h>

#include "codec/codec.h"
#include "codec/decode_image.h"
#include "codec/encode_buffer.h"
#include "codec/jpeg_roundtrip.h"
#include "core/arena.h"
#include "core/image_view.h"
#include "core/pipeline.h"
#include "fixtures/median_reference.h"
#include "fixtures/target_pin.h"
#include "kernels/median_filter.h"
#include "kernels/reduce_bit_depth.h"
#include "validate/validate_header.h"

namespace tessary {
namespace {

constexpr uint64_t kArenaBlock = Pipeline::kArenaBlockSize;

// ---------------------------------------------------------------------------
// Test pictures

// A smooth picture with some texture: broad gradients and a few slow waves
// per channel, plus a little per-pixel noise, so that neither the median nor
// the codecs see an unrealistically flat or random image.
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

struct Buffer {
  hwy::AlignedFreeUniquePtr<uint8_t[]> bytes;
  uint64_t size = 0;
};

Buffer make_buffer(uint64_t size) {
  Buffer b{hwy::AllocateAligned<uint8_t>(size), size};
  std::memset(b.bytes.get(), 0, size);  // touch every page before timing
  return b;
}

// An interleaved image with rows padded to 64 bytes, as the decoder lays
// them out, painted once.
struct TestImage {
  Buffer buffer;
  ImageView view;
};

TestImage make_image(uint32_t side, uint32_t channels) {
  const uint32_t stride = padded_stride(side, channels);
  TestImage img{make_buffer(uint64_t{stride} * side), {}};
  img.view = ImageView{img.buffer.bytes.get(), side, side, channels, stride};
  paint(img.view.pixels, side, side, channels, stride);
  return img;
}

// The PNG input, written by libspng row by row from the padded view. An
// input that cannot be built stops the program: nothing would be measured.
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

// The JPEG input, at quality 90 through the round trip's own encoder.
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

// ---------------------------------------------------------------------------
// Targets: the same pinning the kernel tests use (tests/cpp/fixtures), which
// holds dynamic dispatch on one target for the life of a benchmark run.

using fixtures::compiled_targets;
using fixtures::TargetPin;

// ---------------------------------------------------------------------------
// Kernel benchmarks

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
}

// ---------------------------------------------------------------------------
// Pipeline stages

constexpr const char* kStages[] = {"validate_header", "decode_image", "reduce_bit_depth",
                                   "median_filter_3x3", "jpeg_roundtrip"};

// Every stage of one run, each timed on its own with the input the run would
// hand it, then the whole run for comparison. Dispatch is left to pick the
// best target, as in production.
void register_stages(const char* format, std::vector<uint8_t> file, uint32_t side) {
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(file));
  const PipelineConfig defaults;
  const std::string prefix = std::string("stage/") + format + "/";
  const uint64_t image_bytes = uint64_t{side} * side * 3;

  // The decoded image, bit-reduced, and its median, prepared once.
  struct Prepared {
    Arena arena{kArenaBlock};
    ImageView decoded, reduced, filtered;
  };
  auto prep = std::make_shared<Prepared>();
  prep->decoded = decode_image(data->data(), data->size(), prep->arena);
  if (valid(prep->decoded)) {
    ImageView copy = prep->decoded;
    const uint64_t n = uint64_t{copy.stride} * copy.height;
    copy.pixels = static_cast<uint8_t*>(prep->arena.allocate(n, 64));
    std::memcpy(copy.pixels, prep->decoded.pixels, n);
    reduce_bit_depth(copy, defaults.bit_depth);
    prep->reduced = copy;
    prep->filtered = median_filter_3x3(prep->reduced, prep->arena);
  }
  const bool ok = valid(prep->filtered);

  // Pixel stages report bytes/second of decoded image; the header gate, which
  // never sees the pixels, reports time only.
  auto reg = [&](const char* stage, auto body) {
    const bool per_pixel = std::strcmp(stage, "validate_header") != 0;
    benchmark::RegisterBenchmark((prefix + stage).c_str(), [=](benchmark::State& state) {
      if (!ok) {
        state.SkipWithError("input did not decode");
        return;
      }
      Arena arena(kArenaBlock);
      for (auto _ : state) {
        arena.reset();
        body(arena);
        benchmark::ClobberMemory();
      }
      if (per_pixel) state.SetBytesProcessed(int64_t(state.iterations() * image_bytes));
    })->Unit(benchmark::kMicrosecond);
  };

  reg("validate_header", [=](Arena&) {
    const ValidationResult r =
        validate_header(data->data(), data->size(), defaults.max_width, defaults.max_height,
                        defaults.max_file_size, defaults.max_ratio);
    benchmark::DoNotOptimize(r);
  });
  reg("decode_image", [=](Arena& arena) {
    const ImageView v = decode_image(data->data(), data->size(), arena);
    benchmark::DoNotOptimize(v);
  });
  reg("reduce_bit_depth", [=](Arena&) {
    // In place on the decoded copy: masking already-masked samples is the
    // same work.
    ImageView v = prep->reduced;
    reduce_bit_depth(v, defaults.bit_depth);
  });
  reg("median_filter_3x3", [=](Arena& arena) {
    const ImageView v = median_filter_3x3(prep->reduced, arena);
    benchmark::DoNotOptimize(v);
  });
  reg("jpeg_roundtrip", [=](Arena& arena) {
    const ImageView v = jpeg_roundtrip(prep->filtered, arena, 80, 80);
    benchmark::DoNotOptimize(v);
  });

  // The whole run, for comparison with the sum of the stages.
  benchmark::RegisterBenchmark((prefix + "pipeline_run").c_str(), [=](benchmark::State& state) {
    PipelineConfig config;
    config.jpeg_quality_lo = config.jpeg_quality_hi = 80;
    Pipeline pipeline(config);
    for (auto _ : state) {
      const PipelineResult r = pipeline.run(data->data(), data->size());
      if (!r.ok) {
        state.SkipWithError(r.message);
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * image_bytes));
  })->Unit(benchmark::kMicrosecond);
}

std::string format_time(double seconds) {
  char text[32];
  if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
  }
  return text;
}

// Console output as usual, then each stage's share of its format's total.
// Shares use CPU time, like the throughput figures: on a shared machine the
// wall-clock time also counts the time other processes held the core.
class StageShareReporter : public benchmark::ConsoleReporter {
 public:
  StageShareReporter()
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration)
        continue;
      const std::string name = run.benchmark_name();
      if (name.rfind("stage/", 0) == 0)
        seconds_[name] = run.cpu_accumulated_time / double(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    for (const char* format : {"png", "jpeg"}) {
      const std::string prefix = std::string("stage/") + format + "/";
      double total = 0;
      for (const char* stage : kStages) {
        auto it = seconds_.find(prefix + stage);
        if (it != seconds_.end()) total += it->second;
      }
      if (total <= 0) continue;
      out << "\nStage shares, " << format << " input, 1024 x 1024, CPU time (sum of stages "
          << format_time(total);
      auto whole = seconds_.find(prefix + "pipeline_run");
      if (whole != seconds_.end()) out << "; whole run " << format_time(whole->second);
      out << ")\n";
      for (const char* stage : kStages) {
        auto it = seconds_.find(prefix + stage);
        if (it == seconds_.end()) continue;
        char line[96];
        std::snprintf(line, sizeof line, "  %-18s %12s  %5.1f %%\n", stage,
                      format_time(it->second).c_str(), 100.0 * it->second / total);
        out << line;
      }
    }
    out.flush();
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  using namespace tessary;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<int64_t> targets = compiled_targets();
  std::string names;
  for (int64_t t : targets) names += std::string(" ") + hwy::TargetName(t);
  std::printf("Compiled targets this CPU supports:%s\n", names.c_str());

  for (uint32_t side : {1024u, 4096u}) register_kernels(side, targets);

  constexpr uint32_t kSide = 1024;
  const TestImage picture = make_image(kSide, 3);
  std::vector<uint8_t> png = encode_png(picture.view), jpeg = encode_jpeg(picture.view);
  std::printf("Stage inputs: %u x %u RGB, PNG %zu bytes, JPEG (quality 90) %zu bytes\n", kSide,
              kSide, png.size(), jpeg.size());
  register_stages("png", std::move(png), kSide);
  register_stages("jpeg", std::move(jpeg), kSide);

  StageShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
