// The routing gateway against a direct call to the same loopback upstream, in one run: added latency (p50,
// p99) of non-streamed chat completions and of streamed answers through both relays (chat completions and
// Responses) at 1 and 64 connections, with the upstream connections each row opened, and of non-streamed
// chat completions that each come on a new connection; time to the first streamed byte; and whether every
// upstream event reaches the client before the upstream sends the next one. The upstream serves TLS as a provider would, and the direct leg uses TLS too, so the two legs differ
// only by the gateway. The upstream is a provider configured in a real profile (its record sealed in the app
// database), and every request is routed by the real provider lookup, so the figures are the gateway's own:
// TLS, the caller check, routing, the relay and the usage row. Each row also gives the CPU time the whole
// process spent per request (client, gateway and upstream alike), the gateway's share being the difference
// between its row and the direct row beside it, and the requests per second, which the gateway rows give as
// a ratio of the direct row's. A closing table sets each gateway row beside its direct row, ratios last.
// With TAVRIN_BENCH_PLAIN_UPSTREAM=1 the provider serves plain HTTP, as a model server on this machine does.
// The non-streamed chat rows also run through a minimal TLS relay of the bench's own (floor_relay.hpp), the
// floor of such a hop, and a last table sets the gateway's added latency and CPU beside the floor's, with the
// CPU of each relay's own threads alone (bench/syscalls_per_request.sh counts their system calls the same way).
// The gateway also stores a usage row per request before it answers, which that floor does not: a second
// floor (BM_FloorCommitNonStreamed) is the same relay that commits one single-row insert on the same app
// database, on its connection thread, and waits for it before each answer goes; the table reads the
// gateway against both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "database/engine/engine.hpp"
#include "local_tls/local_tls.hpp"
#include "models/local_endpoint.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/launch.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "floor_relay.hpp"
#include "percentiles.hpp"
#include "support/account_database.hpp"
#include "support/loopback_port.hpp"
#include "platform/account_context.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::models::routing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPacedEvents = 10;
constexpr std::size_t kUpstreamThreads = 4;
constexpr auto kEventPause = 20ms;

using tavrin::bench::Percentiles;
using tavrin::bench::percentiles;

// When each paced event left the upstream.
std::mutex g_sent_mutex;
std::vector<Clock::time_point> g_sent;

Task<Status> paced_events(HttpStreamWriter& writer) {
  for (int i = 0; i < kPacedEvents; ++i) {
    {
      std::lock_guard lock(g_sent_mutex);
      g_sent.push_back(Clock::now());
    }
    if (Status written = co_await writer.write(fmt::format("data: {{\"n\":{}}}\n\n", i)); !written) co_return written;
    co_await sleep_for(kEventPause);
  }
  co_return Status{};
}

Task<Status> quick_events(HttpStreamWriter& writer) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await writer.write("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"));
  TAVRIN_CO_RETURN_IF_ERROR(co_await writer.write(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3,"
      "\"completion_tokens\":1}}\n\n"));
  co_return co_await writer.write("data: [DONE]\n\n");
}

Task<Status> responses_events(HttpStreamWriter& writer) {
  TAVRIN_CO_RETURN_IF_ERROR(co_await writer.write(
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\","
      "\"status\":\"in_progress\"}}\n\n"));
  TAVRIN_CO_RETURN_IF_ERROR(co_await writer.write(
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n"));
  co_return co_await writer.write(
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\","
      "\"status\":\"completed\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n");
}

// The upstream connections that carried requests, told apart by their client port, for each leg.
std::mutex g_peers_mutex;
std::set<std::uint16_t> g_peers[4];  // [0 gateway, 1 direct, 2 the floor relay, 3 the committing floor relay]
std::atomic<int> g_opened[4];

void note_peer(const HttpRequest& request) {
  const auto leg = request.headers.get("x-bench-leg");
  const int index = leg == std::optional<std::string_view>("direct")         ? 1
                    : leg == std::optional<std::string_view>("floor")        ? 2
                    : leg == std::optional<std::string_view>("floor-commit") ? 3
                                                                             : 0;
  std::lock_guard lock(g_peers_mutex);
  if (g_peers[index].insert(request.peer_port).second) ++g_opened[index];
}

[[noreturn]] void fail_with(const std::string& why) {
  fmt::print(stderr, "gateway benchmark set-up failed: {}\n", why);
  std::abort();
}

// The on-device route: the fake llama.cpp server as the on-device chat server, through the adapter.
Task<Result<RoutedRequest>> on_device_route(std::string origin, std::string operation, nlohmann::json body) {
  RoutedRequest decision;
  decision.backend = tavrin::models::providers::LocalChatEndpoint{std::move(origin), "gemma", std::nullopt};
  decision.provider_id = "local";
  decision.routing_method = "explicit";
  decision.operation = std::move(operation);
  tavrin::models::routing::take_request_parts(body, decision);
  co_return decision;
}

struct World {
  World() {
    root = std::filesystem::temp_directory_path() / fmt::format("tavrin-bench-{}", ::getpid());
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    (void)platform::set_account_context("bench");
    (void)random_bytes(1);  // OpenSSL starts on the main thread, before any worker uses it
    if (auto engine = database::engine::initialize_engine(); !engine) fail_with(engine.error().what());
    // The provider store and the usage rows on the app database, as the program's start-up hands them out.
    auto database = test::open_account_database();
    if (!database) fail_with(database.error().what());
    providers = std::make_shared<tavrin::models::providers::ProviderStore>(
        tavrin::models::providers::provider_store_opener(tavrin::database::app::app_database_source(*database)));
    // The gateway's provider client trusts the upstream's authority as it would a public one.
    const auto ca_file = root / "upstream-ca.pem";
    std::filesystem::create_directories(root);
    std::ofstream(ca_file) << local_tls::local_ca_pem();
    ::setenv("TAVRIN_EXTRA_CA_FILE", ca_file.c_str(), 1);
    HttpServerOptions upstream_options;
    // TAVRIN_BENCH_PLAIN_UPSTREAM=1 serves the provider over plain HTTP, as a model server on this machine
    // does; both legs then reach it without TLS, and only the caller's leg to the gateway has it.
    const char* plain = std::getenv("TAVRIN_BENCH_PLAIN_UPSTREAM");
    plain_upstream = plain != nullptr && std::string_view(plain) == "1";
    if (!plain_upstream) upstream_options.tls = local_tls::local_tls_server_identity();
    // The provider runs on threads of its own, as a provider elsewhere would: on the process's runtime it
    // would share the gateway's lanes, and a lane busy with the provider's half of a request holds the
    // gateway's connections on it too.
    // TAVRIN_BENCH_UPSTREAM_ON_LANES=1 puts it back on the process's runtime, to compare the two.
    const char* on_lanes = std::getenv("TAVRIN_BENCH_UPSTREAM_ON_LANES");
    const bool shared_lanes = on_lanes != nullptr && std::string_view(on_lanes) == "1";
    if (!shared_lanes) upstream_runtime.start(kUpstreamThreads);
    upstream = std::make_unique<HttpServer>(shared_lanes ? Runtime::global().executor() : upstream_runtime.executor(),
                                            upstream_options);
    upstream->route("POST", "/v1/chat/completions", [](const HttpRequest& request) -> Task<HttpResponse> {
      note_peer(request);
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("stream", false)) {
        co_return HttpResponse::event_stream(body.value("paced", false) ? paced_events : quick_events);
      }
      co_return HttpResponse::text(200,
                                   R"({"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
                                   "application/json");
    });
    upstream->route("POST", "/v1/responses", [](const HttpRequest& request) -> Task<HttpResponse> {
      note_peer(request);
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && !body.value("stream", true)) {
        co_return HttpResponse::text(200,
                                     R"({"id":"r1","object":"response","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}],"usage":{"input_tokens":3,"output_tokens":1}})",
                                     "application/json");
      }
      co_return HttpResponse::event_stream(responses_events);
    });
    if (auto started = upstream->start(); !started) fail_with(started.error().what());
    const std::string base = fmt::format("{}://127.0.0.1:{}/v1", plain_upstream ? "http" : "https", upstream->port());
    floor_relay = std::make_unique<tavrin::bench::FloorRelay>(local_tls::local_tls_server_identity(), upstream->port(),
                                                              !plain_upstream);
    floor = fmt::format("https://127.0.0.1:{}/v1", floor_relay->port());
    // One row into the usage table per answer, through the app database's own connection thread.
    auto commit_row = [db = database->connection()]() mutable {
      Status stored = db.call_blocking([](database::Connection& c) -> Status {
        TAVRIN_ASSIGN_OR_RETURN(database::Statement insert,
                                c.prepare("INSERT INTO requests (backend, model, routing_method, input_tokens, "
                                          "output_tokens, latency_ms, source) VALUES ('floor', 'up-model', "
                                          "'explicit', 3, 1, 0.5, 'chat')"));
        return insert.run();
      });
      if (!stored) fail_with(stored.error().what());
    };
    floor_commit_relay = std::make_unique<tavrin::bench::FloorRelay>(
        local_tls::local_tls_server_identity(), upstream->port(), !plain_upstream, std::move(commit_row));
    floor_commit = fmt::format("https://127.0.0.1:{}/v1", floor_commit_relay->port());

    // The provider as the settings' upsert command stores it.
    tavrin::models::providers::Provider provider{
        .id = "bench", .display_name = "Bench", .base_url = base, .api_key = "sk-bench", .models = {"up-model"}};
    if (auto saved = run_current_thread(providers->upsert(provider)); !saved) {
      fail_with(saved.error().what());
    }

    auto route_services = std::make_shared<tavrin::models::routing::RouteServices>();
    GatewayServices services = default_gateway_services(providers, route_services);
    start_on_device_server();
    // Not a coroutine itself: every other route is the program's own task as it is, without a frame of the
    // bench's around it.
    services.route = [on_device = on_device_origin, standard = services.route](
                         std::string operation, nlohmann::json body, bool allow_fallback) -> Task<Result<RoutedRequest>> {
      const auto model = body.is_object() ? body.find("model") : body.end();
      if (model != body.end() && *model == "local:gemma") {
        return on_device_route(on_device, std::move(operation), std::move(body));
      }
      return standard(std::move(operation), std::move(body), allow_fallback);
    };
    // The gateway serves on the process's runtime, as the program's start-up hands it over.
    state = new_routing_state({}, {}, Runtime::global().executor(), providers, route_services);
    state->lock_blocking()->port = 0;
    state->lock_blocking()->database = *database;
    if (auto started = run_current_thread(start_routing_server(state, services)); !started) {
      fail_with(started.error().what());
    }
    gateway = loopback_base_url(state->lock_blocking()->port, false) + "/v1";
    direct = base;

    auto local = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
    local->total_timeout = 30s;
    gateway_client.emplace(*HttpClient::create(*local));
    HttpClientConfig direct_config = plain_upstream ? HttpClientConfig{} : *local;
    direct_config.total_timeout = 30s;
    direct_client.emplace(*HttpClient::create(direct_config));
  }

  // The fake llama.cpp server as the launcher starts a real one: TLS from the local authority and this
  // process's key, on a port recorded as the chat server's.
  void start_on_device_server() {
    auto self = platform::current_executable();
    if (!self) fail_with(self.error().what());
    platform::ProcessOptions options{.program = self->parent_path() / "fake_llama_server"};
    const std::uint16_t port = test::free_loopback_port();
    options.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
    auto account = platform::current_account_id();
    if (!account) fail_with(account.error().what());
    auto profile = platform::profile_dir_for_user(*account);
    if (!profile) fail_with(profile.error().what());
    PreparedCredentials written;
    if (auto prepared = prepare_llama_credentials(options.args, *profile, written); !prepared) {
      fail_with(prepared.error().what());
    }
    options.stdout_mode = platform::Stdio::null;
    options.stderr_mode = platform::Stdio::null;
    auto spawned = platform::spawn_process(options);
    if (!spawned) fail_with(spawned.error().what());
    on_device_server.emplace(std::move(*spawned));
    tavrin::models::record_local_endpoint(tavrin::models::LocalServerRole::chat, port);
    on_device_origin = fmt::format("https://127.0.0.1:{}", port);
    for (int attempt = 0;; ++attempt) {
      HttpClientRequest probe("GET", on_device_origin + "/health");
      auto answer = tavrin::models::local_http_client().send_blocking(std::move(probe));
      if (answer && answer->status == 200) break;
      if (attempt == 500) fail_with("the fake llama.cpp server did not come up");
      std::this_thread::sleep_for(10ms);
    }
  }

  // The on-device leg straight to the fake server, with the key the gateway adds on its way.
  HttpClientRequest on_device_request(bool via_gateway, const nlohmann::json& body) const {
    if (via_gateway) return request(true, body, "/responses");
    HttpClientRequest out("POST", on_device_origin + "/v1/responses");
    out.set_header("Content-Type", "application/json");
    out.set_header("Authorization", "Bearer " + tavrin::models::local_api_key(), HeaderValue::sensitive);
    out.body = body.dump();
    return out;
  }

  HttpClientRequest request(bool via_gateway, const nlohmann::json& body,
                            std::string_view path = "/chat/completions") const {
    HttpClientRequest out("POST", (via_gateway ? gateway : direct) + std::string(path));
    out.set_header("Content-Type", "application/json");
    if (via_gateway) {
      out.set_header("Authorization", "Bearer " + router_key());
    } else {
      out.set_header("x-bench-leg", "direct");
    }
    out.body = body.dump();
    return out;
  }
  const HttpClient& client(bool via_gateway) const { return via_gateway ? *gateway_client : *direct_client; }
  // The same request as the direct leg's, through the floor relay (whose TLS the gateway's client trusts).
  HttpClientRequest floor_request(const nlohmann::json& body, bool commit = false) const {
    HttpClientRequest out("POST", (commit ? floor_commit : floor) + "/chat/completions");
    out.set_header("Content-Type", "application/json");
    out.set_header("x-bench-leg", commit ? "floor-commit" : "floor");
    out.body = body.dump();
    return out;
  }

  // The run's profile, app database and authority file go with it.
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  bool plain_upstream = false;
  std::shared_ptr<tavrin::models::providers::ProviderStore> providers;
  Runtime upstream_runtime;  // outlives the server on it
  std::unique_ptr<HttpServer> upstream;
  std::unique_ptr<tavrin::bench::FloorRelay> floor_relay;  // ends before the upstream it holds connections to
  std::unique_ptr<tavrin::bench::FloorRelay> floor_commit_relay;
  std::string floor, floor_commit;
  std::optional<platform::ChildProcess> on_device_server;  // its process group ends with the bench
  std::string on_device_origin;
  SharedRoutingState state;
  std::string gateway, direct;
  std::optional<HttpClient> gateway_client, direct_client;
};

World& world() {
  static World w;
  return w;
}

nlohmann::json chat_body(bool stream, bool paced = false) {
  return {{"model", "bench:up-model"},
          {"stream", stream},
          {"paced", paced},
          {"messages", {{{"role", "user"}, {"content", std::string(300, 'u')}}}}};
}

// The CPU time (user and system) of the whole process so far, in microseconds.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The CPU time so far of this process's threads named `name` (the gateway's connection lanes and its
// database thread, or the floor relay's threads), and the time they spent ready to run while waiting for a
// processor, in microseconds, from the scheduler's own count. A thread that ended meanwhile drops out of the
// sum, which can only make a row's figure smaller.
struct ThreadTimes {
  double cpu_us = 0;
  double waiting_us = 0;
};
ThreadTimes threads_times(std::initializer_list<std::string_view> names) {
  ThreadTimes total;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (std::find(names.begin(), names.end(), std::string_view(comm)) == names.end()) continue;
    double on_cpu_ns = 0;
    double waiting_ns = 0;
    if (std::ifstream(task.path() / "schedstat") >> on_cpu_ns >> waiting_ns) {
      total.cpu_us += on_cpu_ns / 1000.0;
      total.waiting_us += waiting_ns / 1000.0;
    }
  }
  return total;
}

// The threads whose CPU is a relay's own: nothing of the bench's client or upstream runs on them.
ThreadTimes gateway_threads_times() { return threads_times({"tavrin-lane", "tavrin-sqlite"}); }
ThreadTimes floor_threads_times() { return threads_times({tavrin::bench::FloorRelay::kThreadName}); }
// The committing floor's own threads include the database thread its commits run on, as the gateway's do.
ThreadTimes floor_commit_threads_times() {
  return threads_times({tavrin::bench::FloorRelay::kThreadName, "tavrin-sqlite"});
}

// Per row and leg, for the current run of the row: the process's CPU time and the clock when its first
// thread started, and the requests its threads completed; and the CPU per request and the throughput of
// the direct rows, against which the gateway rows give their own share and ratio.
struct CpuRun {
  double started_us = 0;
  ThreadTimes own_started;  // the relay's own threads (gateway and floor rows)
  Clock::time_point started_at{};
  std::size_t requests = 0;
};
std::mutex g_cpu_mutex;
std::map<std::string, CpuRun> g_cpu_runs;
// Per row and leg ("chat/1/gateway"): the CPU per request and the throughput, for the closing table.
std::map<std::string, double> g_cpu_per_request;
// The same for the relay's own threads alone ("whole/1/gateway", "whole/1/floor").
std::map<std::string, double> g_own_cpu_per_request;
// And the time those threads waited for a processor, per request: a connection lane that waits holds every
// connection it serves, where each of the floor's threads holds one.
std::map<std::string, double> g_own_waiting_per_request;
std::map<std::string, double> g_throughput;

std::string cpu_key(const std::string& row, bool via_gateway) { return row + (via_gateway ? "/gateway" : "/direct"); }

void start_cpu(const benchmark::State& state, const std::string& row, bool via_gateway) {
  if (state.thread_index() != 0) return;
  std::lock_guard lock(g_cpu_mutex);
  g_cpu_runs[cpu_key(row, via_gateway)] =
      CpuRun{process_cpu_us(), via_gateway ? gateway_threads_times() : ThreadTimes{}, Clock::now(), 0};
}

void count_cpu_requests(const std::string& row, bool via_gateway, std::size_t requests) {
  std::lock_guard lock(g_cpu_mutex);
  g_cpu_runs[cpu_key(row, via_gateway)].requests += requests;
}

// Called by the thread that reports the row, after every thread of the run has counted its requests.
void report_cpu(benchmark::State& state, const std::string& row, bool via_gateway) {
  std::lock_guard lock(g_cpu_mutex);
  const CpuRun& run = g_cpu_runs[cpu_key(row, via_gateway)];
  if (run.requests == 0) return;
  const double per_request = (process_cpu_us() - run.started_us) / static_cast<double>(run.requests);
  const double seconds = std::chrono::duration<double>(Clock::now() - run.started_at).count();
  const double throughput = seconds > 0 ? static_cast<double>(run.requests) / seconds : 0.0;
  state.counters["cpu_us_per_request"] = per_request;
  state.counters["requests_per_second"] = throughput;
  g_cpu_per_request[cpu_key(row, via_gateway)] = per_request;
  g_throughput[cpu_key(row, via_gateway)] = throughput;
  if (!via_gateway) return;
  const ThreadTimes now = gateway_threads_times();
  const double own = (now.cpu_us - run.own_started.cpu_us) / static_cast<double>(run.requests);
  g_own_cpu_per_request[cpu_key(row, true)] = own;
  g_own_waiting_per_request[cpu_key(row, true)] =
      (now.waiting_us - run.own_started.waiting_us) / static_cast<double>(run.requests);
  state.counters["own_threads_cpu_us_per_request"] = own;
  if (auto direct = g_cpu_per_request.find(cpu_key(row, false)); direct != g_cpu_per_request.end()) {
    state.counters["added_cpu_us_per_request"] = per_request - direct->second;
  }
  if (auto direct = g_throughput.find(cpu_key(row, false)); direct != g_throughput.end() && direct->second > 0) {
    state.counters["throughput_vs_direct"] = throughput / direct->second;
  }
}

nlohmann::json responses_body(bool stream = true);

// Latencies per (API, road, connections), gathered across the benchmark's threads.
std::mutex g_results_mutex;
std::map<std::tuple<bool, bool, int>, std::vector<double>> g_results;
// The same for chat completions each sent on a connection of its own, which the server closes after the
// answer: every request is a newcomer the gateway must accept, so a lane that is busy or descheduled when
// one arrives shows in these.
std::map<std::tuple<bool, bool, int>, std::vector<double>> g_fresh_results;

void non_streamed(benchmark::State& state, bool via_gateway, bool responses = false, bool fresh = false) {
  World& w = world();
  const std::string cpu_row =
      fmt::format("{}/{}", fresh ? "whole-fresh" : responses ? "whole-responses" : "whole", state.threads());
  auto& results = fresh ? g_fresh_results : g_results;
  start_cpu(state, cpu_row, via_gateway);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    HttpClientRequest request = responses ? w.request(via_gateway, responses_body(false), "/responses")
                                          : w.request(via_gateway, chat_body(false));
    if (fresh) request.set_header("Connection", "close");
    auto response = w.client(via_gateway).send_blocking(std::move(request));
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));  // items_per_second: the throughput
  count_cpu_requests(cpu_row, via_gateway, micros.size());
  std::lock_guard lock(g_results_mutex);
  const auto key = std::make_tuple(responses, via_gateway, static_cast<int>(state.threads()));
  auto& all = results[key];
  all.insert(all.end(), micros.begin(), micros.end());
  // The last thread of the run reports for all of them (counters are summed over threads).
  static std::map<std::tuple<bool, bool, int>, int> finished;
  if (++finished[key] % state.threads() != 0) return;
  // The direct road runs first for each connection count; the gateway's figures are read against it.
  const Percentiles p = percentiles(all);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.counters["requests"] = static_cast<double>(all.size());
  report_cpu(state, cpu_row, via_gateway);
  if (via_gateway) {
    const Percentiles base = percentiles(results[{responses, false, static_cast<int>(state.threads())}]);
    state.counters["added_p50_us"] = p.p50 - base.p50;
    state.counters["added_p99_us"] = p.p99 - base.p99;
    state.counters["p99_vs_direct"] = base.p99 > 0 ? p.p99 / base.p99 : 0.0;
  }
}

// A streamed answer read to its end through one relay. Keyed by (relay, leg, connections).
std::mutex g_relay_mutex;
std::map<std::tuple<bool, bool, int>, std::vector<double>> g_relay_results;
std::map<std::tuple<bool, bool, int>, int> g_relay_opened_before;

nlohmann::json responses_body(bool stream) {
  return {{"model", "bench:up-model"},
          {"stream", stream},
          {"input", {{{"role", "user"}, {"content", std::string(300, 'u')}}}}};
}

void relayed(benchmark::State& state, bool via_gateway, bool responses) {
  World& w = world();
  const auto key = std::make_tuple(responses, via_gateway, static_cast<int>(state.threads()));
  const std::string cpu_row = fmt::format("{}/{}", responses ? "responses" : "chat", state.threads());
  start_cpu(state, cpu_row, via_gateway);
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_relay_mutex);
    g_relay_opened_before[key] = g_opened[!via_gateway].load();
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = responses ? w.client(via_gateway).open_blocking(w.request(via_gateway, responses_body(), "/responses"))
                            : w.client(via_gateway).open_blocking(w.request(via_gateway, chat_body(true)));
    if (!opened || opened->status() != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto rest = opened->read_all_blocking();
    if (!rest || rest->find(responses ? "response.completed" : "[DONE]") == std::string::npos) {
      state.SkipWithError("stream incomplete");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));  // items_per_second: the throughput
  count_cpu_requests(cpu_row, via_gateway, micros.size());
  std::lock_guard lock(g_relay_mutex);
  auto& all = g_relay_results[key];
  all.insert(all.end(), micros.begin(), micros.end());
  static std::map<std::tuple<bool, bool, int>, int> finished;
  if (++finished[key] % state.threads() != 0) return;
  const Percentiles p = percentiles(all);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.counters["requests"] = static_cast<double>(all.size());
  report_cpu(state, cpu_row, via_gateway);
  state.counters["upstream_connections"] = g_opened[!via_gateway].load() - g_relay_opened_before[key];
  if (via_gateway) {
    const Percentiles base = percentiles(g_relay_results[{responses, false, static_cast<int>(state.threads())}]);
    state.counters["added_p50_us"] = p.p50 - base.p50;
    state.counters["p99_vs_direct"] = base.p99 > 0 ? p.p99 / base.p99 : 0.0;
  }
}

void BM_DirectChatRelay(benchmark::State& state) { relayed(state, false, false); }
void BM_GatewayChatRelay(benchmark::State& state) { relayed(state, true, false); }
void BM_DirectResponsesRelay(benchmark::State& state) { relayed(state, false, true); }
void BM_GatewayResponsesRelay(benchmark::State& state) { relayed(state, true, true); }

// Non-streamed chat completions through the floor relay (or the committing one), keyed by connections.
std::map<int, std::vector<double>> g_floor_results;
std::map<int, std::vector<double>> g_floor_commit_results;

void floor_non_streamed(benchmark::State& state, bool commit) {
  World& w = world();
  const int threads = static_cast<int>(state.threads());
  const std::string key = fmt::format("whole/{}/{}", threads, commit ? "floor-commit" : "floor");
  const auto own_times = commit ? floor_commit_threads_times : floor_threads_times;
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_cpu_mutex);
    g_cpu_runs[key] = CpuRun{process_cpu_us(), own_times(), Clock::now(), 0};
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto response = w.client(true).send_blocking(w.floor_request(chat_body(false), commit));
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
  {
    std::lock_guard lock(g_cpu_mutex);
    g_cpu_runs[key].requests += micros.size();
  }
  std::lock_guard lock(g_results_mutex);
  auto& all = (commit ? g_floor_commit_results : g_floor_results)[threads];
  all.insert(all.end(), micros.begin(), micros.end());
  static std::map<std::pair<bool, int>, int> finished;
  if (++finished[{commit, threads}] % threads != 0) return;
  const Percentiles p = percentiles(all);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  std::lock_guard cpu_lock(g_cpu_mutex);
  const CpuRun& run = g_cpu_runs[key];
  if (run.requests == 0) return;
  g_cpu_per_request[key] = (process_cpu_us() - run.started_us) / static_cast<double>(run.requests);
  const double seconds = std::chrono::duration<double>(Clock::now() - run.started_at).count();
  g_throughput[key] = seconds > 0 ? static_cast<double>(run.requests) / seconds : 0.0;
  state.counters["cpu_us_per_request"] = g_cpu_per_request[key];
  const ThreadTimes now = own_times();
  g_own_cpu_per_request[key] = (now.cpu_us - run.own_started.cpu_us) / static_cast<double>(run.requests);
  g_own_waiting_per_request[key] = (now.waiting_us - run.own_started.waiting_us) / static_cast<double>(run.requests);
  state.counters["own_threads_cpu_us_per_request"] = g_own_cpu_per_request[key];
  state.counters["upstream_connections"] = g_opened[commit ? 3 : 2].load();
}

void BM_FloorNonStreamed(benchmark::State& state) { floor_non_streamed(state, false); }
void BM_FloorCommitNonStreamed(benchmark::State& state) { floor_non_streamed(state, true); }

void BM_DirectNonStreamed(benchmark::State& state) { non_streamed(state, false); }
void BM_GatewayNonStreamed(benchmark::State& state) { non_streamed(state, true); }
void BM_DirectResponsesNonStreamed(benchmark::State& state) { non_streamed(state, false, true); }
void BM_GatewayResponsesNonStreamed(benchmark::State& state) { non_streamed(state, true, true); }
void BM_DirectNewConnections(benchmark::State& state) { non_streamed(state, false, false, true); }
void BM_GatewayNewConnections(benchmark::State& state) { non_streamed(state, true, false, true); }

double g_direct_first_byte = 0;

void first_byte(benchmark::State& state, bool via_gateway) {
  World& w = world();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = w.client(via_gateway).open_blocking(w.request(via_gateway, chat_body(true)));
    if (!opened) {
      state.SkipWithError("request failed");
      break;
    }
    auto chunk = opened->next_blocking();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    (void)opened->read_all_blocking();
    if (!chunk) break;
  }
  const Percentiles p = percentiles(micros);
  state.counters["first_byte_p50_us"] = p.p50;
  if (!via_gateway) g_direct_first_byte = p.p50;
  if (via_gateway && g_direct_first_byte > 0) state.counters["added_first_byte_p50_us"] = p.p50 - g_direct_first_byte;
}

void BM_DirectFirstByte(benchmark::State& state) { first_byte(state, false); }
void BM_GatewayFirstByte(benchmark::State& state) { first_byte(state, true); }

// Each upstream event must reach the client before the upstream sends the next one.
void BM_GatewayEventPacing(benchmark::State& state) {
  World& w = world();
  int on_time = 0;
  int events = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(g_sent_mutex);
      g_sent.clear();
    }
    auto opened = w.client(true).open_blocking(w.request(true, chat_body(true, true)));
    if (!opened) {
      state.SkipWithError("request failed");
      break;
    }
    std::vector<Clock::time_point> arrived;
    std::string pending;
    for (;;) {
      auto chunk = opened->next_blocking();
      if (!chunk || !*chunk) break;
      pending += **chunk;
      std::size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        if (pending.starts_with("data: {")) arrived.push_back(Clock::now());
        pending.erase(0, end + 2);
      }
    }
    std::lock_guard lock(g_sent_mutex);
    for (std::size_t i = 0; i + 1 < g_sent.size() && i < arrived.size(); ++i) {
      ++events;
      if (arrived[i] < g_sent[i + 1]) ++on_time;
    }
  }
  state.counters["forwarded_before_next"] = events == 0 ? 0.0 : static_cast<double>(on_time) / events;
}

// The on-device route through the llama.cpp adapter: a Responses request offering a namespace tool (which the
// adapter flattens, and whose answer it rewrites event by event), read to its end, against the same request
// sent straight to the fake llama.cpp server that serves the route.
double g_direct_adapted = 0;

void on_device_adapted(benchmark::State& state, bool via_gateway) {
  World& w = world();
  const nlohmann::json body = {
      {"model", "local:gemma"},
      {"stream", true},
      {"input", std::string(300, 'u')},
      {"tools", {{{"type", "namespace"}, {"name", "files"}, {"tools", {{{"type", "function"}, {"name", "read"}}}}}}}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const HttpClient& client = via_gateway ? w.client(true) : tavrin::models::local_http_client();
    auto response = client.send_blocking(w.on_device_request(via_gateway, body));
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const Percentiles p = percentiles(micros);
  state.counters["p50_us"] = p.p50;
  if (!via_gateway) g_direct_adapted = p.p50;
  if (via_gateway && g_direct_adapted > 0) state.counters["added_p50_us"] = p.p50 - g_direct_adapted;
}

void BM_DirectOnDevice(benchmark::State& state) { on_device_adapted(state, false); }
void BM_GatewayOnDeviceAdapted(benchmark::State& state) { on_device_adapted(state, true); }

// Each row runs for a second, or, with TAVRIN_BENCH_ITERATIONS=N, exactly N iterations per thread: an
// instruction count under callgrind then compares two runs of one row that differ only in N, which leaves
// out the set-up.
void register_rows() {
  const char* fixed = std::getenv("TAVRIN_BENCH_ITERATIONS");
  const benchmark::IterationCount iterations = fixed != nullptr ? std::atoll(fixed) : 0;
  auto row = [iterations](const char* name, void (*fn)(benchmark::State&), int threads) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn)->UseRealTime();
    if (threads > 0) b->Threads(threads);
    if (iterations > 0) {
      b->Iterations(iterations);
    } else {
      b->MinTime(1.0);
    }
  };
  row("BM_DirectOnDevice", BM_DirectOnDevice, 0);
  row("BM_GatewayOnDeviceAdapted", BM_GatewayOnDeviceAdapted, 0);
  // Each API's direct row before its gateway row, at 1 connection and then at 64.
  struct Pair {
    const char* direct_name;
    void (*direct)(benchmark::State&);
    const char* gateway_name;
    void (*gateway)(benchmark::State&);
  };
  const Pair pairs[] = {
      {"BM_DirectNonStreamed", BM_DirectNonStreamed, "BM_GatewayNonStreamed", BM_GatewayNonStreamed},
      {"BM_DirectResponsesNonStreamed", BM_DirectResponsesNonStreamed, "BM_GatewayResponsesNonStreamed",
       BM_GatewayResponsesNonStreamed},
      {"BM_DirectChatRelay", BM_DirectChatRelay, "BM_GatewayChatRelay", BM_GatewayChatRelay},
      {"BM_DirectResponsesRelay", BM_DirectResponsesRelay, "BM_GatewayResponsesRelay", BM_GatewayResponsesRelay},
      {"BM_DirectNewConnections", BM_DirectNewConnections, "BM_GatewayNewConnections", BM_GatewayNewConnections},
  };
  for (const Pair& pair : pairs) {
    for (int threads : {1, 64}) {
      row(pair.direct_name, pair.direct, threads);
      if (pair.direct == BM_DirectNonStreamed) {
        row("BM_FloorNonStreamed", BM_FloorNonStreamed, threads);
        row("BM_FloorCommitNonStreamed", BM_FloorCommitNonStreamed, threads);
      }
      row(pair.gateway_name, pair.gateway, threads);
    }
  }
  row("BM_DirectFirstByte", BM_DirectFirstByte, 0);
  row("BM_GatewayFirstByte", BM_GatewayFirstByte, 0);
  benchmark::RegisterBenchmark("BM_GatewayEventPacing", BM_GatewayEventPacing)->UseRealTime()->Iterations(5);
}

// Every gateway row beside the direct row of the same API and connection count, once all have run:
// latencies in microseconds, then the gateway's ratios to the direct leg.
void print_summary() {
  using Results = std::map<std::tuple<bool, bool, int>, std::vector<double>>;
  struct Row {
    std::string name;
    std::string cpu_row;
    const Results* results;
    bool responses;
    int connections;
  };
  std::vector<Row> rows;
  for (int connections : {1, 64}) {
    rows.push_back({"chat whole", fmt::format("whole/{}", connections), &g_results, false, connections});
    rows.push_back({"responses whole", fmt::format("whole-responses/{}", connections), &g_results, true, connections});
    rows.push_back({"chat stream", fmt::format("chat/{}", connections), &g_relay_results, false, connections});
    rows.push_back({"responses stream", fmt::format("responses/{}", connections), &g_relay_results, true, connections});
    rows.push_back({"chat new conn", fmt::format("whole-fresh/{}", connections), &g_fresh_results, false, connections});
  }
  auto value = [](const std::map<std::string, double>& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? 0.0 : it->second;
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print("\n{:<22} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8} {:>8} {:>8}\n", "row",
             "direct p50", "gw p50", "added p50", "direct p99", "gw p99", "direct cpu", "gw cpu", "added cpu", "p99 x",
             "cpu x", "rps x");
  for (const Row& row : rows) {
    auto direct = row.results->find({row.responses, false, row.connections});
    auto gateway = row.results->find({row.responses, true, row.connections});
    if (direct == row.results->end() || gateway == row.results->end()) continue;
    const Percentiles d = percentiles(direct->second);
    const Percentiles g = percentiles(gateway->second);
    const double direct_cpu = value(g_cpu_per_request, cpu_key(row.cpu_row, false));
    const double gateway_cpu = value(g_cpu_per_request, cpu_key(row.cpu_row, true));
    const double throughput = ratio(value(g_throughput, cpu_key(row.cpu_row, true)),
                                    value(g_throughput, cpu_key(row.cpu_row, false)));
    fmt::print("{:<22} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.1f} {:>10.1f} {:>10.1f} {:>8.2f} {:>8.2f} "
               "{:>8.2f}\n",
               fmt::format("{}/{}", row.name, row.connections), d.p50, g.p50, g.p50 - d.p50, d.p99, g.p99, direct_cpu,
               gateway_cpu, gateway_cpu - direct_cpu, ratio(g.p99, d.p99), ratio(gateway_cpu, direct_cpu), throughput);
  }
  // The gateway's own cost beside the floor relay's, both read against the direct leg of the same run.
  // "own cpu" is the CPU of the relay's own threads alone (the gateway's lanes and database thread, the
  // floor's relaying threads), which leaves out what a slower hop costs the client's and upstream's threads.
  // The floor's own p99 and throughput against the direct leg say what any relaying hop costs on this
  // machine at that load, beside which the gateway's are read. "wait" is the time the relay's own threads
  // spent ready to run but without a processor, per request (microseconds).
  fmt::print("\n{:<22} {:>10} {:>10} {:>10} {:>11} {:>11} {:>10} {:>10} {:>10} {:>10} {:>12} {:>12} {:>12} {:>9} "
             "{:>9} {:>10} {:>10} {:>11} {:>11}\n",
             "beside the floor", "direct p50", "floor p50", "gw p50", "floor added", "gw added", "floor cpu+",
             "gw cpu+", "floor own", "gw own", "added p50 x", "added cpu x", "own cpu x", "gw p99 x", "gw rps x",
             "floor p99 x", "floor rps x", "floor wait", "gw wait");
  for (int connections : {1, 64}) {
    auto direct = g_results.find({false, false, connections});
    auto gateway = g_results.find({false, true, connections});
    auto floor = g_floor_results.find(connections);
    if (direct == g_results.end() || gateway == g_results.end() || floor == g_floor_results.end()) continue;
    const Percentiles d = percentiles(direct->second);
    const Percentiles g = percentiles(gateway->second);
    const Percentiles f = percentiles(floor->second);
    const std::string row = fmt::format("whole/{}", connections);
    const double direct_cpu = value(g_cpu_per_request, cpu_key(row, false));
    const double floor_cpu = value(g_cpu_per_request, row + "/floor") - direct_cpu;
    const double gateway_cpu = value(g_cpu_per_request, cpu_key(row, true)) - direct_cpu;
    const double floor_own = value(g_own_cpu_per_request, row + "/floor");
    const double gateway_own = value(g_own_cpu_per_request, cpu_key(row, true));
    fmt::print("{:<22} {:>10.0f} {:>10.0f} {:>10.0f} {:>11.0f} {:>11.0f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>12.2f} "
               "{:>12.2f} {:>12.2f} {:>9.2f} {:>9.2f} {:>10.2f} {:>10.2f} {:>11.1f} {:>11.1f}\n",
               fmt::format("chat whole/{}", connections), d.p50, f.p50, g.p50, f.p50 - d.p50, g.p50 - d.p50, floor_cpu,
               gateway_cpu, floor_own, gateway_own, ratio(g.p50 - d.p50, f.p50 - d.p50), ratio(gateway_cpu, floor_cpu),
               ratio(gateway_own, floor_own), ratio(g.p99, d.p99),
               ratio(value(g_throughput, cpu_key(row, true)), value(g_throughput, cpu_key(row, false))),
               ratio(f.p99, d.p99),
               ratio(value(g_throughput, row + "/floor"), value(g_throughput, cpu_key(row, false))),
               value(g_own_waiting_per_request, row + "/floor"), value(g_own_waiting_per_request, cpu_key(row, true)));
  }
  // The same beside the floor that also commits one row per request before it answers: what the gateway adds
  // over a hop that keeps the same durable record. Its own threads are the relay's and the database thread.
  fmt::print("\n{:<22} {:>10} {:>10} {:>10} {:>11} {:>11} {:>10} {:>10} {:>10} {:>10} {:>12} {:>12} {:>12} {:>9} "
             "{:>9} {:>10} {:>10} {:>11} {:>11}\n",
             "beside the commit floor", "direct p50", "floor p50", "gw p50", "floor added", "gw added", "floor cpu+",
             "gw cpu+", "floor own", "gw own", "added p50 x", "added cpu x", "own cpu x", "gw p99 x", "gw rps x",
             "floor p99 x", "floor rps x", "floor wait", "gw wait");
  for (int connections : {1, 64}) {
    auto direct = g_results.find({false, false, connections});
    auto gateway = g_results.find({false, true, connections});
    auto floor = g_floor_commit_results.find(connections);
    if (direct == g_results.end() || gateway == g_results.end() || floor == g_floor_commit_results.end()) continue;
    const Percentiles d = percentiles(direct->second);
    const Percentiles g = percentiles(gateway->second);
    const Percentiles f = percentiles(floor->second);
    const std::string row = fmt::format("whole/{}", connections);
    const std::string floor_key = row + "/floor-commit";
    const double direct_cpu = value(g_cpu_per_request, cpu_key(row, false));
    const double floor_cpu = value(g_cpu_per_request, floor_key) - direct_cpu;
    const double gateway_cpu = value(g_cpu_per_request, cpu_key(row, true)) - direct_cpu;
    const double floor_own = value(g_own_cpu_per_request, floor_key);
    const double gateway_own = value(g_own_cpu_per_request, cpu_key(row, true));
    fmt::print("{:<23} {:>10.0f} {:>10.0f} {:>10.0f} {:>11.0f} {:>11.0f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>12.2f} "
               "{:>12.2f} {:>12.2f} {:>9.2f} {:>9.2f} {:>10.2f} {:>10.2f} {:>11.1f} {:>11.1f}\n",
               fmt::format("chat whole/{}", connections), d.p50, f.p50, g.p50, f.p50 - d.p50, g.p50 - d.p50, floor_cpu,
               gateway_cpu, floor_own, gateway_own, ratio(g.p50 - d.p50, f.p50 - d.p50), ratio(gateway_cpu, floor_cpu),
               ratio(gateway_own, floor_own), ratio(g.p99, d.p99),
               ratio(value(g_throughput, cpu_key(row, true)), value(g_throughput, cpu_key(row, false))),
               ratio(f.p99, d.p99), ratio(value(g_throughput, floor_key), value(g_throughput, cpu_key(row, false))),
               value(g_own_waiting_per_request, floor_key), value(g_own_waiting_per_request, cpu_key(row, true)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_rows();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
