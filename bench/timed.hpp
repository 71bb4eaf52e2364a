// A benchmark body timed per iteration, with an untimed reset before each, reported as p50 and p99
// beside the library's mean.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>
#include <vector>

#include "percentiles.hpp"

namespace tavrin::bench {

inline void report_percentiles(benchmark::State& state, std::vector<double> micros) {
  const Percentiles p = percentiles(std::move(micros));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

template <class Reset, class Body>
void timed_with_reset(benchmark::State& state, Reset reset, Body body) {
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, std::move(micros));
}

}  // namespace tavrin::bench
