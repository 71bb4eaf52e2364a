// The checked JSON reader (nesting limit and duplicate keys judged while reading) beside the library's
// plain parse, on 1 MB arrays of small objects, in one run. Each row reports its p50 and p99 in
// microseconds; the closing line gives the checked reader's time over the plain parse's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "percentiles.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace tavrin;

constexpr std::size_t kBytes = 1 << 20;

// About a megabyte of [{"id":0,"name":"item 0","tags":["a","b"],"ok":true,"score":0.5}, ...].
const std::string& document() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; out.size() < kBytes; ++i) {
      if (i > 0) out += ',';
      out += fmt::format(R"({{"id":{},"name":"item {}","tags":["a","b"],"ok":true,"score":{}.5}})", i, i, i % 7);
    }
    out += "]";
    return out;
  }();
  return text;
}

template <class Parse>
void run(benchmark::State& state, Parse parse) {
  const std::string& text = document();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    const bool ok = parse(text);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (!ok) {
      state.SkipWithError("the document did not parse");
      break;
    }
  }
  const bench::Percentiles p = bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CheckedStrict(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto parsed = parse_json_strict(text);
    benchmark::DoNotOptimize(parsed);
    return parsed.has_value();
  });
}

void BM_CheckedOrdered(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto parsed = parse_ordered_json_strict(text);
    benchmark::DoNotOptimize(parsed);
    return parsed.has_value();
  });
}

void BM_PlainParse(benchmark::State& state) {
  run(state, [](const std::string& text) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(parsed);
    return !parsed.is_discarded();
  });
}

}  // namespace

BENCHMARK(BM_CheckedStrict)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckedOrdered)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainParse)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_CheckedStrict", "BM_PlainParse", [](double ratio) {
    std::printf("checked JSON reader on a 1 MB array of objects: %.2f x_plain_parse\n", ratio);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
