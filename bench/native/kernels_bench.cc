// Throughput of the pixel kernels on each compiled instruction-set target,
// beside memcpy of the same bytes as the memory-bandwidth ceiling, and where
// the time of a run goes on a 1024 x 1024 PNG and JPEG.
//
//   kernels_bench --benchmark_min_time=0.2
//
// Kernel benchmarks are named kernel/TARGET/SIZE (SIZE x SIZE pixels) and
// report bytes/second of image samples processed (kernel_benchmarks.cc). The
// runs are named pipeline/FORMAT, with each stage's time as a counter; after
// them a table gives each stage's share of the run (stage_benchmarks.cc).

// First, before any Highway header: this file then lists the same targets as
// the kernel sources are compiled for.
#include "kernels/targets.h"

#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/target_pin.h"
#include "kernel_benchmarks.h"
#include "stage_benchmarks.h"

int main(int argc, char** argv) {
  using namespace tessary::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<int64_t> targets = tessary::fixtures::compiled_targets();
  std::string names;
  for (int64_t t : targets) names += std::string(" ") + hwy::TargetName(t);
  std::printf("Compiled targets this CPU supports:%s\n", names.c_str());

  for (uint32_t side : {1024u, 4096u}) register_kernels(side, targets);
  register_stages();

  StageShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
