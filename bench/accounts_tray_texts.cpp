// The tray menu's 19 texts looked up in each of the ten UI catalogues beside the English identity (each text
// copied as it stands, which is what English costs), in one run: p50/p99 per pass of all texts, and last the
// ratio of one catalogue's pass to the English pass ("x_english"). The catalogues are parsed before the
// timed passes, as a running program parses each once on first use.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "accounts/ui_locale.hpp"
#include "percentiles.hpp"
#include "ratio_reporter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 19> kTrayTexts = {
    "Open Tavrin",          "Stop Computer Use",      "Start Time machine",      "Pause Time machine",
    "Resume Time machine",  "15 minutes",             "1 hour",                  "24 hours",
    "Until I turn it back on", "Record Workflow",     "Stop Recording",          "Replay Workflow",
    "Replay",               "No Workflows",           "Stop Replay",             "Enable Launch at Login",
    "Disable Launch at Login", "Launch at Login Unavailable", "Exit"};

void report(benchmark::State& state, std::vector<double>& micros) {
  const auto [p50, p99] = tavrin::bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}

void BM_TrayTextsEnglish(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::string_view text : kTrayTexts) benchmark::DoNotOptimize(tavrin::accounts::translate_for_locale("en", text));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

void BM_TrayTextsCatalogue(benchmark::State& state) {
  std::vector<double> micros;
  for (std::string_view code : tavrin::accounts::kCatalogLocales) (void)tavrin::accounts::translate_for_locale(code, "Exit");
  std::size_t locale = 0;
  for (auto _ : state) {
    const std::string_view code = tavrin::accounts::kCatalogLocales[locale++ % tavrin::accounts::kCatalogLocales.size()];
    const auto start = Clock::now();
    for (std::string_view text : kTrayTexts) benchmark::DoNotOptimize(tavrin::accounts::translate_for_locale(code, text));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

BENCHMARK(BM_TrayTextsEnglish)->Iterations(20000);
BENCHMARK(BM_TrayTextsCatalogue)->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_TrayTextsCatalogue", "BM_TrayTextsEnglish", [](double ratio) {
    fmt::print("tray texts in a catalogue / English: {:.2f} x_english ({} texts, ten locales in turn)\n", ratio,
               kTrayTexts.size());
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
