// Reading a 2 MB Discovery-shaped document into the typed model (one pass over SAX events, skipping the
// members it does not keep) beside nlohmann's own parse of the same text into a DOM, in one run: p50/p99
// per parse, and last the ratio of the two rows' time per iteration ("x_dom").
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrations/google/discovery.hpp"
#include "percentiles.hpp"
#include "ratio_reporter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Resources of methods with parameters, scopes and media uploads, schemas with nested items, and the
// unknown members Google's documents carry, until the text passes 2 MB.
const std::string& discovery_text() {
  static const std::string text = [] {
    nlohmann::json document = {{"kind", "discovery#restDescription"}, {"name", "bench"}, {"version", "v1"},
                               {"rootUrl", "https://bench.googleapis.com/"}, {"servicePath", ""}};
    nlohmann::json& resources = document["resources"];
    nlohmann::json& schemas = document["schemas"];
    for (int r = 0; document.dump().size() < 2'000'000; ++r) {
      nlohmann::json methods = nlohmann::json::object();
      for (int m = 0; m < 8; ++m) {
        nlohmann::json parameters = nlohmann::json::object();
        for (int p = 0; p < 6; ++p)
          parameters[fmt::format("param{}", p)] = {{"type", "string"}, {"location", p == 0 ? "path" : "query"},
                                                  {"description", std::string(60, 'd')}, {"default", "x"}};
        methods[fmt::format("method{}", m)] = {
            {"id", fmt::format("bench.r{}.method{}", r, m)}, {"httpMethod", "GET"},
            {"path", fmt::format("v1/r{}/{{param0}}", r)}, {"flatPath", fmt::format("v1/r{}/{{param0}}", r)},
            {"parameters", parameters}, {"parameterOrder", {"param0"}},
            {"scopes", {"https://www.googleapis.com/auth/bench", "https://www.googleapis.com/auth/bench.readonly"}},
            {"request", {{"$ref", fmt::format("S{}", r)}}}, {"response", {{"$ref", fmt::format("S{}", r)}}},
            {"description", std::string(120, 'm')}, {"supportsMediaUpload", m == 0},
            {"mediaUpload", {{"accept", {"*/*"}}, {"protocols", {{"simple", {{"path", "/upload/x"}, {"multipart", true}}}}}}}};
      }
      resources[fmt::format("r{}", r)] = {{"methods", methods}};
      schemas[fmt::format("S{}", r)] = {
          {"id", fmt::format("S{}", r)}, {"type", "object"}, {"description", std::string(80, 's')},
          {"properties", {{"name", {{"type", "string"}}}, {"items", {{"type", "array"}, {"items", {{"$ref", "S0"}}}}}}}};
    }
    return document.dump();
  }();
  return text;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  const auto [p50, p99] = tavrin::bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * discovery_text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = discovery_text();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

void BM_ParseRestDescription(benchmark::State& state) {
  const std::string& text = discovery_text();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto document = tavrin::integrations::google::parse_rest_description(text);
    if (!document) state.SkipWithError(document.error().what().c_str());
    benchmark::DoNotOptimize(document);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRestDescription)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_ParseRestDescription", "BM_NlohmannParse", [](double ratio) {
    fmt::print("parse_rest_description / nlohmann parse: {:.2f} x_dom ({} bytes)\n", ratio, discovery_text().size());
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
