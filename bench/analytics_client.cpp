// The analytics client's delivery beside bare requests of the same batches, in one run: one iteration
// sends 1,000 events through the client (captured, batched by 20, delivered by its worker, the last of
// them at shutdown) to the loopback ingestion fake, against 50 bare `POST /batch/` requests of 20
// ready-made events each over a new connection, as a new client has. The closing lines give the ratio of their real times; p50 and p99 of an
// iteration are the counters. A second pair puts 10,000 native events through the allowlist and the
// super-properties into a client's queue (no worker, so nothing leaves) beside 10,000 bare enqueues of
// ready-made events into the same kind of queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/client.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_posthog.hpp"
#include "percentiles.hpp"
#include "ratio_table.hpp"

namespace tavrin {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEvents = 1000;
constexpr int kBatch = 20;

struct World {
  test::FakePosthog posthog;
  Runtime runtime;
  World() { runtime.start(2); }
  ~World() { runtime.stop(); }
};

World& world() {
  static World* instance = new World;
  return *instance;
}

analytics::ClientEvent bench_event(int n) {
  return {.name = "tool_called",
          .distinct_id = "bench-device",
          .properties = {{"n", n}, {"tool", "web_search"}, {"ui_session_id", "7d0c1c7e-4a8e-4f5b-9a55-2b1d0e6f3c21"}},
          .timestamp_ms = 1767000000000 + n,
          .uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n)};
}

void report(benchmark::State& state, std::vector<double> micros) {
  const bench::Percentiles p = bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

void BM_Client1000Events(benchmark::State& state) {
  World& w = world();
  std::vector<double> micros;
  const std::size_t expected_start = w.posthog.events().size();
  std::size_t expected = expected_start;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto options = analytics::build_analytics_client_options(test::FakePosthog::kProjectKey, w.posthog.host(), true,
                                                             true, std::make_shared<std::atomic<bool>>(true));
    options.timings = {.request_timeout = 10s, .flush_interval = 1h, .shutdown_delivery = 1h};
    options.http.extra_ca_pem = w.posthog.certificate_pem();
    auto client = analytics::AnalyticsClient::create(std::move(options));
    if (!client) {
      state.SkipWithError(client.error().what().c_str());
      return;
    }
    (*client)->start(w.runtime.executor());
    for (int n = 0; n < kEvents; ++n) (void)(*client)->capture(bench_event(n));
    run_current_thread((*client)->shutdown());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    expected += kEvents;
  }
  if (w.posthog.events().size() != expected) state.SkipWithError("not every event was delivered");
  report(state, std::move(micros));
}

void BM_Bare50BatchPosts(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> bodies;
  for (int b = 0; b < kEvents / kBatch; ++b) {
    json batch = json::array();
    for (int n = 0; n < kBatch; ++n) {
      auto event = bench_event(b * kBatch + n);
      event.properties["app_id"] = "tavrin_desktop";
      event.properties["environment"] = "production";
      batch.push_back(analytics::batch_element(event));
    }
    bodies.push_back(json{{"api_key", test::FakePosthog::kProjectKey}, {"batch", batch}}.dump());
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A new connection each round, as the client opens one.
    auto http = HttpClient::create({.total_timeout = 10s, .https_only = true, .extra_ca_pem = w.posthog.certificate_pem()});
    if (!http) {
      state.SkipWithError(http.error().what().c_str());
      return;
    }
    for (const std::string& body : bodies) {
      HttpClientRequest request("POST", w.posthog.host() + "/batch/");
      request.set_header("Content-Type", "application/json");
      request.body = body;
      auto answer = http->send_blocking(std::move(request));
      if (!answer || answer->status != 200) {
        state.SkipWithError("a bare batch failed");
        return;
      }
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, std::move(micros));
}

constexpr int kQueued = 10000;

json checked_properties(int n) {
  return {{"turn_id", "turn-" + std::to_string(n)}, {"thread_id", "thread-1"}, {"duration_ms", 1200 + n},
          {"input_tokens", 512},                  {"output_tokens", 128},     {"tool_count", 2}};
}

void BM_Checked10000Events(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    analytics::AnalyticsState analytics;
    analytics.client = *analytics::AnalyticsClient::create({});
    analytics.persisted.consent_epoch = 1;
    const auto start = Clock::now();
    for (int n = 0; n < kQueued; ++n) {
      if (!analytics::capture_analytics_event(analytics, "chat_response_completed", checked_properties(n))) {
        state.SkipWithError("the allowlist refused the event");
        return;
      }
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (analytics.client->queued().size() != kQueued) state.SkipWithError("not every event was queued");
  }
  report(state, std::move(micros));
}

void BM_Bare10000Enqueues(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto client = *analytics::AnalyticsClient::create({});
    const auto start = Clock::now();
    for (int n = 0; n < kQueued; ++n) {
      (void)client->capture({.name = "chat_response_completed",
                             .distinct_id = "bench-device",
                             .properties = checked_properties(n),
                             .timestamp_ms = 1767000000000 + n,
                             .uuid = "00000000-0000-4000-8000-000000000000"});
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (client->queued().size() != kQueued) state.SkipWithError("not every event was queued");
  }
  report(state, std::move(micros));
}

BENCHMARK(BM_Bare50BatchPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_Client1000Events)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_Bare10000Enqueues)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_Checked10000Events)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioTable reporter(
      std::vector<std::pair<std::string, std::string>>{{"BM_Client1000Events", "BM_Bare50BatchPosts"},
                                                       {"BM_Checked10000Events", "BM_Bare10000Enqueues"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
