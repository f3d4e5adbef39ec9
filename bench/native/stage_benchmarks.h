#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace tessary {
namespace bench {

// Real runs, Pipeline::run with its defaults and the quality fixed at 80, on
// one painted 1024 x 1024 picture as a PNG and as a JPEG (quality 90), named
// pipeline/FORMAT. The pipeline's stage observer gives each stage's time per
// run, reported as a counter named after the stage. Dispatch picks the best
// target, as in production.
void register_stages();

// Console output as usual, then each stage's share of its run: the stage
// counters over their sum, beside the whole run's time. Wall-clock time: the
// observer reads the steady clock.
class StageShareReporter : public benchmark::ConsoleReporter {
 public:
  StageShareReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::vector<Run> runs_;  // the last run of each pipeline/FORMAT benchmark
};

}  // namespace bench
}  // namespace tessary
