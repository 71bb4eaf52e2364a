// Latency percentiles of one benchmark's samples, shared by the benchmarks that report p50 and p99.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavrin::bench {

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

inline Percentiles percentiles(std::vector<double> micros) {
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  return {at(0.50), at(0.99)};
}

}  // namespace tavrin::bench
