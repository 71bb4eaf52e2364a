// The console report, then one line per pair of rows with the measured row's real time over its
// baseline's, for the benchmarks that measure several paths beside their baselines in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::bench {

class RatioTable : public benchmark::ConsoleReporter {
 public:
  // (measured, baseline) name prefixes, printed in this order.
  explicit RatioTable(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [measured, baseline] : pairs_) {
      const double m = find(measured);
      const double b = find(baseline);
      if (m > 0 && b > 0) std::printf("%s / %s: %.2fx\n", measured.c_str(), baseline.c_str(), m / b);
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.starts_with(prefix)) return time;
    }
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> times_;
};

// Runs the benchmarks the command line names, then prints the pairs' ratios.
inline void run_with_ratio_table(int& argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  RatioTable reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

}  // namespace tavrin::bench
