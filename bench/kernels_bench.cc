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
//
// The benchmarks are in kernel_benchmarks.cc and stage_benchmarks.cc, what
// they run on in kernels_bench_inputs.cc, the stage-share table in
// stage_share_reporter.cc.

// First, before any Highway header: this file then lists the same targets as
// the kernel sources are compiled for.
#include "kernels/targets.h"

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/target_pin.h"
#include "kernel_benchmarks.h"
#include "kernels_bench_inputs.h"
#include "stage_benchmarks.h"
#include "stage_share_reporter.h"

int main(int argc, char** argv) {
  using namespace tessary::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<int64_t> targets = tessary::fixtures::compiled_targets();
  std::string names;
  for (int64_t t : targets) names += std::string(" ") + hwy::TargetName(t);
  std::printf("Compiled targets this CPU supports:%s\n", names.c_str());

  for (uint32_t side : {1024u, 4096u}) register_kernels(side, targets);

  const TestImage picture = make_image(kStageSide, 3);
  std::vector<uint8_t> png = encode_png(picture.view), jpeg = encode_jpeg(picture.view);
  std::printf("Stage inputs: %u x %u RGB, PNG %zu bytes, JPEG (quality 90) %zu bytes\n",
              kStageSide, kStageSide, png.size(), jpeg.size());
  register_stages("png", std::move(png), kStageSide);
  register_stages("jpeg", std::move(jpeg), kStageSide);

  StageShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
