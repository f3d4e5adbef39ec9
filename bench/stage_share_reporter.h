#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tessary {
namespace bench {

// Console output as usual, then each stage's share of its format's total
// (the stage benchmarks of stage_benchmarks.h). Shares use CPU time, like the
// throughput figures: on a shared machine the wall-clock time also counts the
// time other processes held the core.
class StageShareReporter : public benchmark::ConsoleReporter {
 public:
  StageShareReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::map<std::string, double> seconds_;  // CPU time per iteration, by benchmark name
};

}  // namespace bench
}  // namespace tessary
