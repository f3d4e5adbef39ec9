#include "stage_share_reporter.h"

#include <cstdio>
#include <ostream>
#include <unistd.h>

#include "stage_benchmarks.h"

namespace tessary {
namespace bench {
namespace {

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

}  // namespace

StageShareReporter::StageShareReporter()
    : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

void StageShareReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration)
      continue;
    const std::string name = run.benchmark_name();
    if (name.rfind("stage/", 0) == 0)
      seconds_[name] = run.cpu_accumulated_time / double(run.iterations);
  }
  ConsoleReporter::ReportRuns(runs);
}

void StageShareReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  for (const char* format : kStageFormats) {
    const std::string prefix = std::string("stage/") + format + "/";
    double total = 0;
    for (const char* stage : kStages) {
      auto it = seconds_.find(prefix + stage);
      if (it != seconds_.end()) total += it->second;
    }
    if (total <= 0) continue;
    out << "\nStage shares, " << format << " input, " << kStageSide << " x " << kStageSide
        << ", CPU time (sum of stages " << format_time(total);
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

}  // namespace bench
}  // namespace tessary
