// The console report, then one line with the ratio of two rows' real time per iteration, for the
// benchmarks that measure a path beside its baseline in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `print` gets measured / baseline once both rows have run; rows are found by name prefix.
  RatioReporter(std::string measured, std::string baseline, std::function<void(double)> print)
      : measured_name_(std::move(measured)), baseline_name_(std::move(baseline)), print_(std::move(print)) {}

  // With repetitions the median stands for the row; the other aggregates are left out.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
      if (run.benchmark_name().starts_with(measured_name_)) keep(run, median, measured_, measured_median_);
      if (run.benchmark_name().starts_with(baseline_name_)) keep(run, median, baseline_, baseline_median_);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (measured_ > 0 && baseline_ > 0) print_(measured_ / baseline_);
  }

 private:
  static void keep(const Run& run, bool median, double& value, bool& from_median) {
    if (from_median && !median) return;
    value = run.GetAdjustedRealTime();
    from_median = median;
  }

  std::string measured_name_;
  std::string baseline_name_;
  std::function<void(double)> print_;
  double measured_ = 0;
  double baseline_ = 0;
  bool measured_median_ = false;
  bool baseline_median_ = false;
};

}  // namespace tavrin::bench
