// The time each pipeline stage takes, and the whole run beside them.

#include "stage_benchmarks.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "formats/format.h"
#include "stages/decode_image.h"
#include "stages/jpeg_roundtrip.h"
#include "core/arena.h"
#include "core/image_view.h"
#include "pipeline/pipeline.h"
#include "kernels/median_filter.h"
#include "kernels/reduce_bit_depth.h"
#include "kernels_bench_inputs.h"
#include "gate/validate_header.h"

namespace tessary {
namespace bench {

constexpr uint64_t kArenaBlock = Pipeline::kArenaBlockSize;

void register_stages(const char* format, std::vector<uint8_t> file, uint32_t side) {
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(file));
  const PipelineConfig defaults;
  const std::string prefix = std::string("stage/") + format + "/";
  const uint64_t image_bytes = uint64_t{side} * side * 3;

  // The decoded image, bit-reduced, and its median, prepared once.
  const std::shared_ptr<StageInputs> prep = prepare_stage_inputs(*data, defaults.bit_depth);
  const bool ok = prep->ok();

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
        validate_header(data->data(), data->size(), defaults.limits);
    benchmark::DoNotOptimize(r);
  });
  reg("decode_image", [=](Arena& arena) {
    const ImageView v =
        decode_image(data->data(), data->size(), *read_image_header(data->data(), data->size()), arena);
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

}  // namespace bench
}  // namespace tessary
