// The probes behind the status items: the cached endpoint probe and the provider checks on it, the
// probe runners, curl, and the item builders whose rules carry the most decisions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http_server.hpp"
#include "fakes/fake_http_server.hpp"
#include "local_tls/local_tls.hpp"
#include "models/chat_models.hpp"
#include "status/builders.hpp"
#include "status/local_probes.hpp"
#include "status/network_probes.hpp"
#include "status/report_items.hpp"
#include "status/runners.hpp"
#include "support/mute_listener.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/manual_clock.hpp"
#include "support/odd_files.hpp"
#include "support/run_on.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = EndpointProbeOutcome::Kind;
using test::FakeHttpServer;
using test::MuteListener;
using test::FakeHttpServerOptions;
using test::FakeReply;
using test::ManualClock;

class EndpointProbe : public ::testing::Test {
 protected:
  EndpointProbeOutcome probe(std::string key, std::string path, bool provider = true,
                             std::optional<std::string> bearer = std::nullopt) {
    return run_current_thread(probe_endpoint_cached(
        cache_,
        {.key = std::move(key), .url = server_.url(path), .bearer = std::move(bearer), .head = false, .provider = provider}));
  }
  models::providers::Provider provider(std::string id, std::string base_url) {
    models::providers::Provider p;
    p.id = std::move(id);
    p.base_url = std::move(base_url);
    p.api_key = "sk-test";
    return p;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  EndpointCache cache_{clock_};
  FakeHttpServer server_;
};

TEST_F(EndpointProbe, AnswersAreKeptTwentySecondsPerKey) {
  server_.on("GET", "/v1/models", FakeReply{.status = 200, .body = R"({"data":[{"id":"a"}]})"});
  EXPECT_EQ(probe("k", "/v1/models"), (EndpointProbeOutcome{Outcome::model_list, true, 200}));
  clock_->advance(5s);
  EXPECT_EQ(probe("k", "/v1/models").kind, Outcome::model_list);
  EXPECT_EQ(server_.requests().size(), 1u) << "5 s later the stored answer serves";
  clock_->advance(16s);
  (void)probe("k", "/v1/models");
  EXPECT_EQ(server_.requests().size(), 2u) << "21 s after the first, a new request";
  EXPECT_EQ(server_.requests()[0].header("authorization"), std::nullopt);
  (void)probe("other", "/v1/models", true, "");
  EXPECT_EQ(server_.requests().back().header("authorization"), std::nullopt) << "an empty key sends nothing";
  (void)probe("keyed", "/v1/models", true, "sk-1");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer sk-1");
}

TEST_F(EndpointProbe, OneRequestPerKeyAtATime) {
  auto gate = std::make_shared<test::FakeGate>();
  server_.on("GET", "/slow", FakeReply{.status = 200, .chunks = {"{\"data\":", "[]}"}, .hold_after_first_chunk = gate});
  std::promise<EndpointProbeOutcome> first;
  std::thread runner([&] { first.set_value(probe("slow", "/slow")); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_EQ(probe("slow", "/slow"), (EndpointProbeOutcome{Outcome::timed_out, false, 0})) << "nothing stored yet";
  gate->open();
  runner.join();
  EXPECT_EQ(first.get_future().get(), (EndpointProbeOutcome{Outcome::model_list, true, 200}));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(EndpointProbe, ProviderAnswersAreReadOnlyWhenSuccessful) {
  server_.on("GET", "/empty", FakeReply{.status = 200, .body = R"({"data":[]})"});
  server_.on("GET", "/noid", FakeReply{.status = 200, .body = R"({"data":[{"name":"x"}]})"});
  server_.on("GET", "/nodata", FakeReply{.status = 200, .body = R"({"models":[]})"});
  server_.on("GET", "/big", FakeReply{.status = 200, .body = std::string(300'000, ' ')});
  server_.on("GET", "/denied", FakeReply{.status = 401, .body = R"({"data":[]})"});
  EXPECT_EQ(probe("1", "/empty"), (EndpointProbeOutcome{Outcome::model_list, true, 200}));
  EXPECT_EQ(probe("2", "/noid"), (EndpointProbeOutcome{Outcome::model_list, false, 200}));
  EXPECT_EQ(probe("3", "/nodata"), (EndpointProbeOutcome{Outcome::model_list, false, 200}));
  EXPECT_EQ(probe("4", "/big").kind, Outcome::too_large);
  EXPECT_EQ(probe("5", "/denied"), (EndpointProbeOutcome{Outcome::response, false, 401}));
  EXPECT_EQ(probe("6", "/empty", false), (EndpointProbeOutcome{Outcome::response, false, 200}));

  EXPECT_EQ(parse_model_list(nlohmann::json::parse(R"({"data":[{"id":"a"},{"id":"b"}]})")).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_model_list(nlohmann::json::parse(R"({"data":{}})")).error().what(),
            "response does not contain a model data array");
  EXPECT_EQ(parse_model_list(nlohmann::json::parse(R"({"data":[{"id":1}]})")).error().what(),
            "response contains a model without a string id");
}

TEST_F(EndpointProbe, TheCacheEmptiesAtItsSixtyFifthKey) {
  server_.on("GET", "/ok", FakeReply{.status = 204});
  for (int i = 0; i < 64; ++i) (void)probe("key-" + std::to_string(i), "/ok", false);
  (void)probe("key-3", "/ok", false);
  EXPECT_EQ(server_.requests().size(), 64u) << "one of the 64 does not empty the cache";
  (void)probe("key-64", "/ok", false);
  (void)probe("key-3", "/ok", false);
  EXPECT_EQ(server_.requests().size(), 66u) << "the 65th key emptied it";
}

TEST_F(EndpointProbe, AHandshakeThatRunsOutOfTimeIsATimeOut) {
  MuteListener mute;
  ASSERT_NE(mute.port(), 0);
  auto client = HttpClient::create(HttpClientConfig{.connect_timeout = 100ms});
  ASSERT_TRUE(client);
  const EndpointProbeOutcome outcome = run_current_thread(probe_endpoint_cached(
      cache_, {.key = "mute", .url = mute.url(), .head = true, .provider = false, .client = *client}));
  EXPECT_EQ(outcome, (EndpointProbeOutcome{Outcome::timed_out, false, 0}));
}

TEST_F(EndpointProbe, ProviderChecksMapTheirAnswers) {
  server_.on("GET", "/good/models", FakeReply{.status = 200, .body = R"({"data":[{"id":"m"}]})"});
  server_.on("GET", "/denied/models", FakeReply{.status = 403});
  server_.on("GET", "/html/models", FakeReply{.status = 200, .body = "<html>"});
  server_.on("GET", "/gone/models", FakeReply{.status = 500});
  struct Case {
    std::string base;
    ProviderCheckOutcome expected;
  };
  const std::vector<Case> cases = {
      {server_.url("/good"), ProviderCheckOutcome::authorized},
      {server_.url("/denied"), ProviderCheckOutcome::credentials_rejected},
      {server_.url("/html"), ProviderCheckOutcome::not_openai_compatible},
      {server_.url("/gone"), ProviderCheckOutcome::unreachable},
      {"http://127.0.0.1:9/v1", ProviderCheckOutcome::unreachable},
      {server_.url("/good?x=1"), ProviderCheckOutcome::url_not_allowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_current_thread(probe_custom_provider(cache_, provider("p", c.base))).outcome, c.expected) << c.base;
  }
  const auto results = std::vector<ProviderCheckResult>{{"a", ProviderCheckOutcome::credentials_rejected},
                                                        {"b", ProviderCheckOutcome::unreachable}};
  const StatusItem item = active_provider_item(results, overall_provider_outcome(results));
  EXPECT_EQ(item.status, ItemStatus::error);
  EXPECT_EQ(item.detail_code, "active_provider_auth_rejected");
  EXPECT_EQ(item.detail, "Provider results: a: credentials rejected; b: unreachable");
  EXPECT_EQ(item.visibility, Visibility::diagnostic);
  EXPECT_FALSE(item.fix);
  EXPECT_EQ(item.detail_args->at("providers"), "a: credentials rejected; b: unreachable");
  EXPECT_EQ(overall_provider_outcome({{"q", ProviderCheckOutcome::url_not_allowed}}), ProviderCheckOutcome::unreachable);
}

TEST(ActiveProviders, SelectionFollowsTheDefaultTargetThenTheChats) {
  using models::providers::Provider;
  using models::providers::ProviderKind;
  auto custom = [](std::string id, std::optional<std::string> url = "https://api.example.test/v1") {
    Provider p;
    p.id = std::move(id);
    p.kind = ProviderKind::open_ai_compatible;
    p.base_url = std::move(url);
    return p;
  };
  models::providers::ProvidersFile settings;
  settings.providers = {custom("a"), custom("b"), custom("c"), custom("d"), custom("e"), custom("blank", "   ")};
  Provider local = custom("local");
  local.kind = ProviderKind::local;
  settings.providers.push_back(local);
  models::routing::ComplexityStrategy mixed;
  mixed.id = "mixed";
  mixed.fast = {"b", "m"};
  mixed.strong = {"local", "m"};
  auto ids = [](const std::vector<Provider>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
  };
  settings.default_target = "strategy:mixed";
  EXPECT_EQ(ids(select_active_providers(settings, {mixed}, {})), std::vector<std::string>{"b"});
  settings.default_target = "a:model";
  EXPECT_EQ(ids(select_active_providers(settings, {mixed},
                                        {{ChatRoutingTarget::Kind::model, "blank"},
                                         {ChatRoutingTarget::Kind::model, "c"},
                                         {ChatRoutingTarget::Kind::strategy, "mixed"},
                                         {ChatRoutingTarget::Kind::model, "d"}})),
            (std::vector<std::string>{"a", "c", "b"}))
      << "three at most, blanks and non-custom providers skipped";
  for (const char* target : {"a", "harness:codex"}) {
    settings.default_target = target;
    EXPECT_TRUE(select_active_providers(settings, {mixed}, {}).empty()) << target;
  }
  // An id that a file repeats: the first entry of it that is a custom provider with a base URL.
  Provider twice_local = custom("twice");
  twice_local.kind = ProviderKind::local;
  Provider twice_blank = custom("twice", " ");
  Provider twice_custom = custom("twice", "https://twice.example.test/v1");
  settings.providers = {twice_local, twice_blank, twice_custom};
  settings.default_target = "twice:m";
  const auto repeated = select_active_providers(settings, {}, {});
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].base_url, "https://twice.example.test/v1");
}

TEST(ProbeRunners, CachedProbesServeFreshStaleOrBusyAnswers) {
  auto clock = std::make_shared<ManualClock>();
  ProbeCache<std::string> cache{clock};
  int runs = 0;
  auto run = [&](std::string answer) {
    auto prepare = []() -> Task<int> { co_return 0; };
    auto work = [&runs, answer](int) {
      ++runs;
      return answer;
    };
    auto fold = [](std::string text) { return "failed: " + text; };
    return run_current_thread(cached_probe(cache, prepare, work, std::string("busy"), fold));
  };
  EXPECT_EQ(run("first"), "first");
  clock->advance(10s);
  EXPECT_EQ(run("second"), "first") << "10 s later, no work";
  clock->advance(10s);
  EXPECT_EQ(run("second"), "first") << "exactly 20 s old is still fresh";
  clock->advance(5s);
  cache.in_flight = true;  // a run of another report is under way
  EXPECT_EQ(run("third"), "first") << "the stale answer while another run works";
  cache.in_flight = false;
  EXPECT_EQ(run("third"), "third");
  EXPECT_EQ(runs, 2);

  ProbeCache<std::string> fresh;
  fresh.in_flight = true;
  auto prepare = []() -> Task<int> { co_return 0; };
  auto never = [](int) { return std::string("never"); };
  auto fold = [](std::string text) { return text; };
  EXPECT_EQ(run_current_thread(cached_probe(fresh, prepare, never, std::string("busy"), fold)), "busy");

  ProbeCache<std::string> failing;
  auto throws = [](int) -> std::string { throw std::runtime_error("boom"); };
  EXPECT_EQ(run_current_thread(cached_probe(failing, prepare, throws, std::string("busy"), fold)),
            "blocking task failed: boom");
  EXPECT_EQ(failing.entry()->first, "blocking task failed: boom") << "a failure is stored like any answer";
}

// The probe runs on a runtime that outlives the wait, as the application's does.
TEST(ProbeRunners, AProbeThatOutlivesTheWaitFinishesInTheBackground) {
  Runtime runtime;
  runtime.start(1);
  std::atomic<bool> flag{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto work = [released] {
    released.wait();
    return 7;
  };
  auto waited = test::run_on(runtime, await_within(guarded_blocking_probe<int>(flag, work), 20ms, shared_real_clock()));
  EXPECT_FALSE(waited) << "the wait gave up";
  EXPECT_TRUE(flag) << "the work still runs";
  auto again = test::run_on(runtime, guarded_blocking_probe<int>(flag, [] { return 1; }));
  EXPECT_TRUE(std::holds_alternative<ProbeBusy>(again)) << "no second run beside it";
  release.set_value();
  EXPECT_TRUE(test::eventually([&] { return !flag; })) << "the work cleared its flag when it ended";
  auto done = test::run_on(runtime, guarded_blocking_probe<int>(flag, [] { return 1; }));
  EXPECT_EQ(std::get<int>(done), 1);
}

// A report waits for some probes without a limit of its own (they bound their requests): one that throws
// must end that wait rather than hold the report for ever.
TEST(ProbeRunners, AProbeThatThrowsEndsItsWaitWithoutAnAnswer) {
  Runtime runtime;
  runtime.start(1);
  auto throws = []() -> Task<int> {
    throw std::runtime_error("probe broke");
    co_return 0;
  };
  const Executor executor = runtime.executor();
  auto waiting = boost::asio::co_spawn(
      executor, finish_probe(start_probe(executor, throws(), shared_real_clock()), MonotonicTime::max(), real_clock()),
      boost::asio::use_future);
  EXPECT_EQ(test::get_or_abandon(waiting, "the wait for a probe that threw"), std::nullopt);
}

// A status read that threw is a failure with its text, not a time-out; one that has not answered is.
TEST(ProbeRunners, AProbeThatThrowsIsAFailureWithItsTextAndOneThatHangsTimesOut) {
  Runtime runtime;
  runtime.start(1);
  auto throws = []() -> Task<int> {
    throw std::runtime_error("routing state is gone");
    co_return 0;
  };
  AsyncEvent release;
  auto hangs = [](AsyncEvent release) -> Task<int> {
    (void)co_await release.wait();
    co_return 2;
  };
  auto clock = std::make_shared<test::ManualClock>();
  const Executor executor = runtime.executor();
  const auto failed = test::run_on(
      runtime, finish_probe_outcome(start_probe(executor, throws(), clock), MonotonicTime::max(), *clock));
  ASSERT_TRUE(std::holds_alternative<ProbeFailed>(failed));
  EXPECT_EQ(std::get<ProbeFailed>(failed).text, "status probe failed: routing state is gone");

  auto pending = start_probe(executor, hangs(release), clock);
  const auto timed_out = test::run_on(runtime, finish_probe_outcome(pending, clock->monotonic_now(), *clock));
  EXPECT_TRUE(std::holds_alternative<ProbeTimedOut>(timed_out));
  release.set();
  const auto answered = test::run_on(runtime, finish_probe_outcome(pending, MonotonicTime::max(), *clock));
  ASSERT_TRUE(std::holds_alternative<int>(answered));
  EXPECT_EQ(std::get<int>(answered), 2);
}

// A probe that threw is what its reader makes of the failure's text (a failed check of its own kind), never
// the none that stands for a probe that had not answered by its deadline.
TEST(ProbeRunners, AFailureBecomesTheReadersFailedValueAndOnlyAHangIsNone) {
  Runtime runtime;
  runtime.start(1);
  auto throws = []() -> Task<StorageCheckResult> {
    throw std::runtime_error("storage location is gone");
    co_return StorageCheckResult{};
  };
  AsyncEvent release;
  auto hangs = [](AsyncEvent release) -> Task<StorageCheckResult> {
    (void)co_await release.wait();
    co_return StorageCheckResult{};
  };
  const auto failed = [](std::string text) { return StorageCheckResult{.write_error = std::move(text)}; };
  auto clock = std::make_shared<test::ManualClock>();
  const Executor executor = runtime.executor();
  const auto thrown = test::run_on(
      runtime, finish_probe_or(start_probe(executor, throws(), clock), MonotonicTime::max(), *clock, failed));
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->write_error, "status probe failed: storage location is gone");
  const StatusItem item = storage_check_item("app-data-storage", "Tavrin app-data storage", *thrown);
  EXPECT_EQ(item.detail_code, "storage_not_writable");
  EXPECT_EQ(item.error, "status probe failed: storage location is gone");

  auto pending = start_probe(executor, hangs(release), clock);
  EXPECT_FALSE(test::run_on(runtime, finish_probe_or(pending, clock->monotonic_now(), *clock, failed)).has_value());
  release.set();
  EXPECT_TRUE(test::run_on(runtime, finish_probe_or(pending, MonotonicTime::max(), *clock, failed)).has_value());
}

// Each answer is judged by when it came, not by when the report looked: one that came after its deadline
// is late even when the report was still waiting for a slower probe, and one that came in time counts
// however late it is read.
TEST(ProbeRunners, AnAnswerCountsOnlyWhenItCameByItsDeadline) {
  Runtime runtime;
  runtime.start(1);
  auto clock = std::make_shared<test::ManualClock>();
  std::promise<void> release;
  auto released = release.get_future().share();
  const Executor executor = runtime.executor();
  auto prompt = start_probe(executor, run_blocking([] { return 1; }), clock);
  auto slow = start_probe(executor, run_blocking([released] {
                            released.wait();
                            return 2;
                          }),
                          clock);
  const MonotonicTime deadline = clock->monotonic_now() + 3s;
  auto came = [](const PendingProbe<int>& probe) {
    std::lock_guard lock(probe.state->mutex);
    return probe.state->value.has_value();
  };
  ASSERT_TRUE(test::eventually([&] { return came(prompt); }));
  clock->advance(4s);
  release.set_value();
  ASSERT_TRUE(test::eventually([&] { return came(slow); }));
  EXPECT_EQ(test::run_on(runtime, finish_probe(std::move(slow), deadline, *clock)), std::nullopt)
      << "it came a second after its deadline";
  EXPECT_EQ(test::run_on(runtime, finish_probe(std::move(prompt), deadline, *clock)), 1) << "it came in time";
}

TEST(ProbeRunners, ARuntimeCheckIsBoundedByItsLimit) {
  Runtime runtime;
  runtime.start(1);
  EXPECT_EQ(test::run_on(runtime, spawn_vc_runtime_check([] { return false; }, 5s, shared_real_clock())), false) << "a quick answer, not a time-out";
  std::promise<void> release;
  auto released = release.get_future().share();
  // A limit already run out: the check still held gives no answer, and the test waits no time for it.
  EXPECT_EQ(test::run_on(runtime, spawn_vc_runtime_check([released] { released.wait(); return true; }, 0ms, shared_real_clock())), std::nullopt);
  release.set_value();
}

TEST(ServerHealth, ProbeTextsAndTheLogsNewestErrorLines) {
  test::TempDir dir("tavrin-status-logs");
  const fs::path log = dir / "llama-chat.log";
  {
    std::ofstream out(log);
    out << std::string(20 * 1024, 'a') << "\nfirst ERROR early\n" << std::string(20 * 1024, 'b') << "\n";
  }
  EXPECT_EQ(log_error_excerpt(log.string()), std::nullopt) << "only the last 16 KiB are read";
  {
    std::ofstream out(log, std::ios::trunc);
    for (int i = 1; i <= 6; ++i) out << "  line " << i << " ERROR  \n" << "fine\n";
  }
  EXPECT_EQ(log_error_excerpt(log.string()), "line 6 ERROR | line 5 ERROR | line 4 ERROR | line 3 ERROR");
  EXPECT_EQ(log_error_excerpt((dir / "absent.log").string()), std::nullopt);
  {
    // Exactly the tail's size: nothing was cut, so the first line is whole and counts.
    std::ofstream out(log, std::ios::trunc);
    out << "first ERROR\n" << std::string(16'384 - 12, 'c');
  }
  EXPECT_EQ(log_error_excerpt(log.string()), "first ERROR");
  // A FIFO in the log's place would stop the probe on open; a link's target is not ours to quote.
  for (test::OddFile kind : test::odd_files()) {
    test::make_odd_file(log, kind, "an ERROR elsewhere\n");
    EXPECT_EQ(log_error_excerpt(log.string()), std::nullopt) << test::odd_file_name(kind);
  }

  auto clients = std::make_shared<ProbeClients>();
  FakeHttpServer server;
  server.on("GET", "/health", FakeReply{.status = 503});
  auto text = run_current_thread(server_health_probe(clients, true, server.url(), "/health", std::nullopt, std::string("earlier")));
  EXPECT_EQ(text, "health probe " + server.url("/health") + " returned HTTP 503 Service Unavailable | earlier");
  EXPECT_EQ(run_current_thread(server_health_probe(clients, false, server.url(), "/health", std::nullopt, std::nullopt)),
            std::nullopt);
  server.on("GET", "/ok", FakeReply{.status = 200});
  EXPECT_EQ(run_current_thread(server_health_probe(clients, true, server.url(), "/ok", std::nullopt, std::nullopt)), std::nullopt);
}

// The bridge's answers the live check tells apart, served over the local authority's certificate.
TEST(MemoryBridgeProbe, AnswersAndFailures) {
  using Kind = BridgeLiveOutcome::Kind;
  Runtime runtime;
  runtime.start(2);
  std::mutex mutex;
  HttpResponse answer;  // guarded by mutex
  HttpServer bridge(runtime.executor(), {.tls = local_tls::local_tls_server_identity()});
  bridge.route("GET", "/healthz", [&](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    std::lock_guard lock(mutex);
    co_return answer;
  });
  ASSERT_TRUE(bridge.start());
  auto probe = [&](HttpResponse reply) {
    {
      std::lock_guard lock(mutex);
      answer = std::move(reply);
    }
    return test::run_on(runtime, memory_bridge_health_probe(true, bridge.port()));
  };
  const std::string healthy = R"({"ok":true,"service":"tavrin-memory-bridge"})";
  const std::string unexpected = " with an unexpected health payload";
  const auto large = std::make_shared<std::string>(70'000, ' ');
  auto unannounced = HttpResponse::chunked(200, "application/json", [large](HttpStreamWriter& out) -> boost::asio::awaitable<Status> {
    co_return co_await out.write_last(*large);
  });
  struct Case {
    const char* name;
    HttpResponse reply;
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"healthy", HttpResponse::text(200, healthy, "application/json"), Kind::live, ""},
      {"ok as a string", HttpResponse::text(200, R"({"ok":"true","service":"tavrin-memory-bridge"})"), Kind::failed,
       "memory bridge returned HTTP 200 OK" + unexpected},
      {"another service", HttpResponse::text(200, R"({"ok":true,"service":"tavrin-memory-bridge "})"), Kind::failed,
       "memory bridge returned HTTP 200 OK" + unexpected},
      {"server error", HttpResponse::text(500, healthy), Kind::failed,
       "memory bridge returned HTTP 500 Internal Server Error" + unexpected},
      {"announced 70,000 bytes", HttpResponse::text(200, *large), Kind::failed,
       "memory bridge health response exceeded the 64 KiB limit"},
      {"70,000 bytes unannounced", unannounced, Kind::failed, "memory bridge health response exceeded the 64 KiB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeLiveOutcome got = probe(c.reply);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.error, c.error);
  }
  const BridgeLiveOutcome garbled = probe(HttpResponse::text(503, "<html>"));
  EXPECT_TRUE(garbled.error.starts_with("memory bridge returned invalid JSON: ")) << garbled.error
      << "the body is read before the status decides";

  // Not started: nothing is asked.
  std::atomic<std::size_t> asked{0};
  FakeHttpServer other({.tls = true, .on_answered = [&](const test::RecordedRequest&, int) { ++asked; }});
  other.on("GET", "/healthz", FakeReply{.status = 200, .body = healthy});
  const BridgeLiveOutcome idle = test::run_on(runtime, memory_bridge_health_probe(false, other.port()));
  EXPECT_EQ(idle.kind, Kind::not_run);
  EXPECT_EQ(test::run_on(runtime, memory_bridge_health_probe(true, std::nullopt)).error,
            "memory bridge state is unavailable");
  // A server with any other certificate is not the bridge.
  const BridgeLiveOutcome stranger = test::run_on(runtime, memory_bridge_health_probe(true, other.port()));
  EXPECT_EQ(stranger.kind, Kind::failed);
  EXPECT_TRUE(stranger.error.starts_with("memory bridge health request failed: ")) << stranger.error;
  EXPECT_EQ(asked.load(), 0u);
  bridge.stop_blocking(1s);
  runtime.stop();
}

TEST(UpdateFeed, StatusesMapToReachability) {
  FakeHttpServer server;
  server.on("GET", "/feed", FakeReply{.status = 204});
  EndpointCache first;
  EXPECT_EQ(run_current_thread(update_feed_probe(first, server.url("/feed"))), UpdateFeedOutcome::reachable);
  server.on("GET", "/feed", FakeReply{.status = 404});
  EndpointCache second;
  EXPECT_EQ(run_current_thread(update_feed_probe(second, server.url("/feed"))), UpdateFeedOutcome::unreachable);
  EXPECT_EQ(run_current_thread(update_feed_probe(second, std::nullopt)), UpdateFeedOutcome::unreachable);
}

TEST(UpdateFeed, GoesThroughTheUsersProxy) {
  // The variables are set before the proxy's thread starts and restored after it ends.
  const std::uint16_t port = test::free_loopback_port();
  const test::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(port));
  const test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  const test::ScopedEnv all_proxy("all_proxy", std::nullopt);
  FakeHttpServer proxy(FakeHttpServerOptions{.port = port});
  EndpointCache cache;
  // The host cannot be resolved: any answer is the proxy's (which serves no absolute targets: 404).
  const EndpointProbeOutcome outcome = run_current_thread(
      probe_endpoint_cached(cache, EndpointProbeRequest{.key = "update-feed", .url = "http://feed.invalid/latest.json"}));
  EXPECT_EQ(outcome, (EndpointProbeOutcome{EndpointProbeOutcome::Kind::response, false, 404}))
      << "the feed was asked directly, not through the proxy";
}

// A `curl` of the test's own making, first on the search path.
class FakeCurl : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    const fs::path script = dir_ / "curl";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  test::TempDir dir_{"tavrin-fake-curl"};
  test::ScopedEnv path_{"PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH"))};
};

TEST_F(FakeCurl, VersionExitAndHang) {
  install("echo 'curl 8.9.1 (x86_64-pc-linux-gnu) libcurl/8.9.1'");
  EXPECT_EQ(curl_version_probe_blocking(5s, real_clock()).version, "8.9.1");
  install("echo curl");
  const CurlProbeResult bare = curl_version_probe_blocking(5s, real_clock());
  EXPECT_TRUE(bare.present);
  EXPECT_EQ(system_curl_item(bare).version, std::nullopt);
  install("exit 2");
  EXPECT_EQ(curl_version_probe_blocking(5s, real_clock()).error, "curl --version exited with exit code: 2");
  // A curl that never ends is killed with its group and reaped at the limit.
  install("echo $$ > " + (dir_.path() / "pid").string() + "\nexec sleep 600");
  const CurlProbeResult hung = curl_version_probe_blocking(200ms, real_clock());
  EXPECT_FALSE(hung.present);
  std::string pid;
  std::ifstream(dir_.path() / "pid") >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the hung curl is gone and reaped";
  EXPECT_EQ(system_curl_item(hung).detail_code, "curl_missing");
  EXPECT_EQ(system_curl_item(hung).status, ItemStatus::not_applicable) << "nothing of Tavrin needs the tool on Linux";
}

TEST(CurlProbe, MissingFromTheSearchPath) {
  const test::ScopedEnv path("PATH", std::string("/nonexistent"));
  const CurlProbeResult missing = curl_version_probe_blocking(1s, real_clock());
  EXPECT_FALSE(missing.present);
  EXPECT_EQ(missing.error, "Failed to run curl --version: No such file or directory");
}

TEST(StatusBuilders, StorageTaskAndRouterRules) {
  auto storage = [](std::optional<std::uint64_t> free, bool skipped = false) {
    StorageCheckResult result;
    result.available = free;
    result.skipped = skipped;
    return storage_check_item("app-data-storage", "Tavrin app-data storage", result);
  };
  EXPECT_EQ(storage(1'500'000'000).detail, "Tavrin app-data storage is low on disk space (1.4 GB available).");
  EXPECT_EQ(storage(150'000'000).detail, "Tavrin app-data storage has critically low disk space (143 MB available).");
  EXPECT_EQ(storage(150'000'000).status, ItemStatus::error);
  EXPECT_EQ(storage(1'000'000'000).detail, "Tavrin app-data storage is low on disk space (954 MB available).")
      << "953.7 MB rounds up";
  EXPECT_EQ(storage(1'000'000'000, true).detail_code, "storage_space_low") << "skipped but low: low wins";
  EXPECT_EQ(storage(std::nullopt, true).detail_code, "storage_check_in_progress");

  auto clock = std::make_shared<ManualClock>(ManualClock::at_unix_millis(10'000'000 - 181'000));
  StatusCells cells(clock);
  cells.record_heartbeat("builder-task");
  clock->advance(181s);
  const StatusItem stale = task_status_item(cells, "builder-task", "Vault watcher", true, 120s, ItemStatus::warning);
  EXPECT_EQ(stale.detail, "Vault watcher has not run for 4m.");
  EXPECT_EQ(stale.error, "last heartbeat was 4m ago");
  EXPECT_EQ(task_status_item(cells, "never-task", "X", true, 120s, ItemStatus::warning).detail_code,
            "task_never_started");
  struct ChatCase {
    bool installed, local_chat;
    std::optional<std::string> id;
    ItemStatus status;
    std::optional<std::string> code;
  } chat_cases[] = {
      {true, true, "qwen3-4b", ItemStatus::ok, std::nullopt},
      {false, true, "qwen3-4b", ItemStatus::missing, "chat_model_unavailable"},
      {false, true, std::nullopt, ItemStatus::not_applicable, "chat_model_optional"},
      {false, false, "qwen3-4b", ItemStatus::not_applicable, "chat_model_optional"},
  };
  for (const ChatCase& c : chat_cases) {
    const StatusItem chat = chat_model_item(c.installed, c.installed, c.local_chat, c.id);
    EXPECT_EQ(chat.status, c.status) << c.id.value_or("none") << " local " << c.local_chat;
    EXPECT_EQ(chat.detail_code, c.code) << c.id.value_or("none") << " local " << c.local_chat;
  }
  EXPECT_EQ(chat_model_item(true, true, false, "qwen3-4b").version, "qwen3-4b");

  cells.record_error("tray-cell", "no tray host");
  const StatusItem tray_failed =
      status_cell_item(cells, "tray-cell", "System tray", "No tray startup failure has been recorded.", "tray_ok",
                       "The system tray failed to start.", "tray_failed");
  EXPECT_EQ(tray_failed.status, ItemStatus::warning);
  EXPECT_EQ(tray_failed.error, "no tray host");
  EXPECT_EQ(tray_failed.fix, FixAction::open_logs()) << "the log holds what the row leaves out";
  // A success after the failure clears it; a cell never written is not applicable, with the no-failure pair.
  clock->advance(1s);
  cells.record_ok("tray-cell");
  const StatusItem tray_recovered =
      status_cell_item(cells, "tray-cell", "System tray", "No tray startup failure has been recorded.", "tray_ok",
                       "The system tray failed to start.", "tray_failed");
  EXPECT_EQ(tray_recovered.status, ItemStatus::ok);
  EXPECT_FALSE(tray_recovered.fix);
  EXPECT_EQ(task_status_item(cells, "never-task", "X", false, 120s, ItemStatus::warning).status,
            ItemStatus::not_applicable);
  EXPECT_EQ(status_cell_item(cells, "never-cell", "Child-process containment", "ok", "job_object_ok", "f", "f").status,
            ItemStatus::not_applicable);

  struct RouterCase {
    std::optional<std::string> error;
    bool up;
    ItemStatus status;
    std::string code;
  };
  const std::vector<RouterCase> routers = {
      {"local_router_unavailable: port taken", true, ItemStatus::ok, "router_ok"},
      {"local_router_unavailable: port taken", false, ItemStatus::error, "local_router_unavailable"},
      {"local_router_unavailable", false, ItemStatus::warning, "router_down"},
      {"local_router_database_unavailable: locked", false, ItemStatus::error, "local_router_database_unavailable"},
      {std::nullopt, false, ItemStatus::warning, "router_down"},
  };
  for (const auto& c : routers) {
    const StatusItem item = router_item({.last_start_error = c.error, .port = 1, .listening = c.up, .ready = c.up}, false);
    EXPECT_EQ(item.status, c.status) << c.error.value_or("none");
    EXPECT_EQ(item.detail_code, c.code);
    EXPECT_EQ(item.error.has_value(), !c.up && c.error.has_value());
  }
  EXPECT_EQ(router_item({}, true).detail_code, "probe_timed_out");

  // Strategy notices turn any router row into a warning and keep its error and fix.
  using models::routing::StrategyNotice;
  const StatusItem failed = router_item({.last_start_error = "local_router_unavailable: port taken"}, false);
  const StatusItem restored =
      with_strategy_notice(failed, StrategyNotice{.kind = StrategyNotice::Kind::presets_restored, .preset_ids = {"fast"}});
  EXPECT_EQ(restored.status, ItemStatus::warning);
  EXPECT_EQ(restored.detail_code, "router_strategy_presets_restored");
  EXPECT_EQ(restored.detail,
            "Saved routing presets were missing and restored to defaults. Save the affected strategy settings to "
            "confirm them before using automatic approval.");
  EXPECT_EQ(restored.error, failed.error);
  EXPECT_EQ(restored.fix, failed.fix);
  const StatusItem fallback =
      with_strategy_notice(router_item({}, true), StrategyNotice{.kind = StrategyNotice::Kind::config_fallback, .preset_ids = {}});
  EXPECT_EQ(fallback.detail_code, "router_strategy_config_fallback");
  EXPECT_EQ(fallback.detail, "strategies.json could not be parsed, so the builtin routing strategies are being used.");
  const StatusItem ok = router_item({.listening = true, .ready = true}, false);
  EXPECT_EQ(with_strategy_notice(ok, StrategyNotice{}).detail_code, "router_ok");
}

// The toolkit row: a registration that names a moved binary says which, with the home folder shown as "~";
// one that could not be checked carries its reason unless that names a secret.
// The rows whose texts are fixed: each state's status, detail and code as the interface shows them.
TEST(StatusBuilders, FixedRowsOfTheAuthorizationFeedRegistryAndLaunchAtLogin) {
  struct Row {
    StatusItem item;
    ItemStatus status;
    std::string detail;
    std::string code;
  };
  const std::vector<Row> rows = {
      {codex_auth_item(CodexAuthState::not_connected), ItemStatus::not_applicable, "ChatGPT is not connected.",
       "codex_auth_not_connected"},
      {codex_auth_item(CodexAuthState::unreadable), ItemStatus::warning,
       "The stored ChatGPT authorization could not be read. Reconnect ChatGPT.", "codex_auth_invalid"},
      {codex_auth_item(CodexAuthState::expired), ItemStatus::warning,
       "The stored ChatGPT access token has expired. It will refresh on the next explicit ChatGPT request.",
       "codex_auth_expired"},
      {codex_auth_item(CodexAuthState::valid), ItemStatus::ok, "The stored ChatGPT access token has not expired.",
       "codex_auth_valid"},
      {update_feed_item(UpdateFeedOutcome::reachable), ItemStatus::ok, "The update feed is reachable.",
       "update_feed_reachable"},
      {update_feed_item(UpdateFeedOutcome::unreachable), ItemStatus::warning,
       "Updates can't be checked right now. Try again when the network is available.", "update_feed_unreachable"},
      {update_feed_item(UpdateFeedOutcome::timed_out), ItemStatus::warning,
       "The update feed check timed out. Refresh to try again.", "update_feed_timed_out"},
      {provider_registry_item(ProviderRegistryState::loaded), ItemStatus::ok, "The provider registry loaded normally.",
       "provider_registry_ok"},
      {provider_registry_item(ProviderRegistryState::corrupt), ItemStatus::warning,
       "The provider settings could not be read and have been preserved. Provider edits are blocked until the saved "
       "settings can be recovered.",
       "provider_registry_corrupt"},
      {provider_registry_item(ProviderRegistryState::restored), ItemStatus::warning,
       "Saved builtin providers were missing and restored to defaults. Save the affected provider settings to confirm "
       "them before using automatic approval.",
       "provider_registry_restored"},
      {autostart_item(AutostartState(true)), ItemStatus::not_applicable, "Launch at login is enabled.",
       "autostart_enabled"},
      {autostart_item(AutostartState(false)), ItemStatus::not_applicable, "Launch at login is disabled.",
       "autostart_disabled"},
      {autostart_item(AutostartState(std::string("query failed"))), ItemStatus::warning,
       "Launch-at-login state could not be read.", "autostart_error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.item.status, row.status);
    EXPECT_EQ(row.item.detail, row.detail);
    EXPECT_EQ(row.item.detail_code, row.code);
    EXPECT_EQ(row.item.visibility, Visibility::diagnostic);
    EXPECT_EQ(row.item.fix, std::nullopt);
  }
  EXPECT_EQ(rows.back().item.error, "query failed");

  // A cleanup failure is its own row; one that names a credential keeps the row and drops the text.
  StorageCheckResult storage;
  EXPECT_EQ(storage_cleanup_item("app-data-storage-cleanup", "Tavrin app-data storage cleanup", storage), std::nullopt);
  storage.cleanup_error = "remove .tmp.tavrin-status-1: Permission denied";
  auto cleanup = storage_cleanup_item("app-data-storage-cleanup", "Tavrin app-data storage cleanup", storage);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->status, ItemStatus::warning);
  EXPECT_EQ(cleanup->detail, "The storage check could not remove its temporary file.");
  EXPECT_EQ(cleanup->detail_code, "storage_cleanup_failed");
  EXPECT_EQ(cleanup->error, "remove .tmp.tavrin-status-1: Permission denied");
  storage.cleanup_error = "remove failed for url?password=hunter2";
  cleanup = storage_cleanup_item("artifact-store-cleanup", "Artifact blob store cleanup", storage);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(cleanup->error, std::nullopt);
}

TEST(StatusBuilders, TheToolkitRowNamesAMovedBinaryWithoutTheHomeFolder) {
  const test::ScopedEnv home("HOME", std::string("/home/ada"));
  const test::ScopedEnv user("USERNAME", std::nullopt);
  const test::ScopedEnv login("USER", std::nullopt);
  using Kind = McpRegistrationOutcome::Kind;
  const StatusItem stale = mcp_registration_item(
      {.kind = Kind::stale, .registered = "/home/ada/old/Tavrin", .expected = "/home/ada/new/Tavrin"});
  EXPECT_EQ(stale.status, ItemStatus::warning);
  EXPECT_EQ(stale.detail_code, "mcp_registration_stale");
  EXPECT_EQ(stale.error, "registered command ~/old/Tavrin; expected ~/new/Tavrin");
  EXPECT_EQ(stale.visibility, Visibility::diagnostic);
  EXPECT_FALSE(stale.fix);
  const StatusItem unread = mcp_registration_item({.kind = Kind::unverified, .error = "config.toml: token=abc"});
  EXPECT_EQ(unread.detail_code, "configured_unverified");
  EXPECT_EQ(unread.error, std::nullopt);
  EXPECT_EQ(mcp_registration_item({.kind = Kind::missing}).error, std::nullopt);
  EXPECT_EQ(mcp_registration_item({.kind = Kind::valid}).status, ItemStatus::ok);
}

TEST(StatusBuilders, IntegrationAndVoiceActivityItems) {
  using nlohmann::json;
  const StatusItem connected = google_service_item("gmail", json{{"status", "connected"}, {"email", "a@x.test"}});
  EXPECT_EQ(connected.label, "Google Gmail");
  EXPECT_EQ(connected.detail, "a@x.test");
  EXPECT_EQ(connected.detail_args->at("email"), "a@x.test");
  EXPECT_EQ(google_service_item("gmail", json{{"status", "connected"}, {"email", "a"}, {"detail", "d"}}).detail, "a; d");
  const StatusItem rejected = google_service_item("drive", json{{"status", "error"}, {"detail_code", "own"}});
  EXPECT_EQ(rejected.detail, "The service rejected the stored credentials.");
  EXPECT_EQ(rejected.detail_code, "own");
  EXPECT_EQ(rejected.fix, FixAction::open_settings("integration"));
  const StatusItem connecting = google_service_item("drive", json{{"status", "connecting"}, {"detail", "pairing"}});
  EXPECT_EQ(connecting.detail, "Connection is being set up.");
  EXPECT_EQ(connecting.error, "pairing");
  EXPECT_EQ(google_service_item("drive", json::object()).detail, "Not connected.");
  const StatusItem timed_out = google_service_item("drive", json{{"status", "timed_out"}, {"email", "a"}});
  EXPECT_EQ(timed_out.detail_code, "probe_timed_out");
  EXPECT_EQ(timed_out.detail_args->at("email"), "a");
  const auto channels =
      channel_status_items(json{{"whatsapp", json::object()}, {"imessage", {{"detail_args", {{"n", 1}, {"s", "v"}}}}}});
  EXPECT_EQ(channels.at(0).label, "iMessage");
  EXPECT_EQ(channels.at(0).detail_args, (DetailArgs{{"s", "v"}}));
  EXPECT_EQ(channels.at(1).label, "Whatsapp");
  // The Google check that did not answer stands for its three services, each timed out.
  const json late = integration_probe_timeout_result();
  ASSERT_EQ(late.size(), 3u);
  for (const char* service : {"gmail", "calendar", "drive"}) {
    const StatusItem item = google_service_item(service, late.at(service));
    EXPECT_EQ(item.detail_code, "probe_timed_out") << service;
    EXPECT_EQ(item.error, "probe timed out after 3s") << service;
  }
  const StatusItem messaging = integrations_item("channels-unavailable", "settings unreadable", "channels");
  EXPECT_EQ(messaging.label, "Messaging");
  EXPECT_EQ(messaging.status, ItemStatus::error);
  EXPECT_EQ(messaging.detail, "Integration status is unavailable.");
  EXPECT_EQ(messaging.fix, FixAction::open_settings("channels"));
  EXPECT_EQ(messaging.error, "settings unreadable");

  {
    const test::ScopedEnv use("TAVRIN_VAD_USE_ONNX", std::nullopt);
    const test::ScopedEnv threshold("TAVRIN_VAD_ONNX_THRESHOLD", std::nullopt);
    const StatusItem item = onnx_runtime_item();
    EXPECT_EQ(item.detail_code, "onnx_disabled");
    EXPECT_EQ(item.detail_args, (DetailArgs{{"enabled", "false"}, {"threshold", "0.5"}, {"model", "missing"}}));
  }
  {
    const test::ScopedEnv use("TAVRIN_VAD_USE_ONNX", std::string("1"));
    const test::ScopedEnv threshold("TAVRIN_VAD_ONNX_THRESHOLD", std::string("0.35"));
    const StatusItem item = onnx_runtime_item();
    EXPECT_EQ(item.detail_code, "onnx_unavailable");
    EXPECT_EQ(item.detail_args->at("threshold"), "0.35");
  }
  {
    const test::ScopedEnv use("TAVRIN_VAD_USE_ONNX", std::string("maybe"));
    const test::ScopedEnv threshold("TAVRIN_VAD_ONNX_THRESHOLD", std::string("1.5"));
    const StatusItem item = onnx_runtime_item();
    EXPECT_EQ(item.error, "TAVRIN_VAD_USE_ONNX must be true, false, 1, or 0 | TAVRIN_VAD_ONNX_THRESHOLD must be between 0 and 1");
  }
  for (const auto& [text, threshold] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"+0.25", "0.25"}, {"1", "1"}, {"0", "0"}, {"+-0.25", std::nullopt}, {" 0.25", std::nullopt}, {"nan", std::nullopt},
           {"0.0001", "0.0001"}, {"1e-50", "0"}, {"1e50", std::nullopt}, {"1e-400", "0"},
           {"0." + std::string(400, '0') + "1", "0"}, {"0.5e-4000", "0"}, {"1" + std::string(400, '0') + "e-450", "0"},
           {"1e400", std::nullopt}, {"0.001e4000", std::nullopt}}) {
    const test::ScopedEnv use("TAVRIN_VAD_USE_ONNX", std::nullopt);
    const test::ScopedEnv given("TAVRIN_VAD_ONNX_THRESHOLD", text);
    const StatusItem item = onnx_runtime_item();
    EXPECT_EQ(item.detail_code, threshold ? "onnx_disabled" : "onnx_config_invalid") << text;
    EXPECT_EQ(item.detail_args->at("threshold"), threshold.value_or("0.5")) << text;
  }
}

TEST(StatusBuilders, TimeMachineAudioAndEmbeddingModelItems) {
  struct AudioCase {
    const char* name;
    bool capture_on;
    AudioCaptureSnapshot audio;
    ItemStatus status;
    std::string code;
  };
  const std::vector<AudioCase> cases = {
      {"off, whatever the audio says", false, {.active = true, .error = "no mic"}, ItemStatus::not_applicable, "timeline_off"},
      {"an error before the pause", true, {.paused = true, .error = "device gone"}, ItemStatus::error, "timeline_audio_error"},
      {"paused", true, {.active = true, .paused = true}, ItemStatus::warning, "timeline_paused"},
      {"active", true, {.active = true, .device_name = "USB mic"}, ItemStatus::ok, "timeline_audio_ok"},
      {"no device", true, {}, ItemStatus::warning, "timeline_no_device"},
  };
  for (const AudioCase& c : cases) {
    const StatusItem item = timeline_audio_item(c.capture_on, c.audio);
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.detail_code, c.code) << c.name;
    EXPECT_EQ(item.fix, c.status == ItemStatus::ok ? std::nullopt : std::optional(FixAction::open_settings("memory")))
        << c.name;
  }
  EXPECT_EQ(timeline_audio_item(true, {.active = true, .device_name = "USB mic"}).version, "USB mic");
  EXPECT_EQ(timeline_audio_item(true, {.error = "device gone"}).error, "device gone");

  const AudioCaptureSnapshot degraded{.active = true, .transcription_degraded = true, .transcription_error = "asr down"};
  EXPECT_FALSE(timeline_transcription_item(false, degraded)) << "only while capture is on";
  EXPECT_FALSE(timeline_transcription_item(true, {.active = true}));
  const auto transcription = timeline_transcription_item(true, degraded);
  ASSERT_TRUE(transcription);
  EXPECT_EQ(transcription->detail_code, "timeline_transcription_degraded");
  EXPECT_EQ(transcription->error, "asr down");

  const StatusItem missing = embedding_model_item(false, "embeddinggemma", std::filesystem::path("/m/embed/e.gguf"));
  EXPECT_EQ(missing.status, ItemStatus::missing);
  EXPECT_EQ(missing.detail_code, "embed_model_missing");
  EXPECT_EQ(missing.fix, FixAction::install_runtime());
  EXPECT_EQ(missing.error, "expected at /m/embed/e.gguf");
  EXPECT_EQ(missing.version, std::nullopt);
  const StatusItem installed = embedding_model_item(true, "embeddinggemma", std::filesystem::path("/m/embed/e.gguf"));
  EXPECT_EQ(installed.status, ItemStatus::ok);
  EXPECT_EQ(installed.version, "embeddinggemma");
  EXPECT_EQ(installed.error, std::nullopt);
  // An unreadable settings file warns, installed or not; only a missing model says where it was expected.
  const StatusItem fell_back = embedding_model_item(true, "embeddinggemma", std::filesystem::path("/m/embed/e.gguf"), true);
  EXPECT_EQ(fell_back.status, ItemStatus::warning);
  EXPECT_EQ(fell_back.detail_code, "embedding_config_fallback");
  EXPECT_EQ(fell_back.detail, "embedding.json could not be parsed, so the local embedding default is being used.");
  EXPECT_EQ(fell_back.error, std::nullopt);
  const StatusItem fell_back_missing =
      embedding_model_item(false, "embeddinggemma", std::filesystem::path("/m/embed/e.gguf"), true);
  EXPECT_EQ(fell_back_missing.detail_code, "embedding_config_fallback");
  EXPECT_EQ(fell_back_missing.error, "expected at /m/embed/e.gguf");

  // A build that pins no digest cannot install the model: the row says so and offers no install.
  const StatusItem refused = uninstallable_item(missing, false, "Choose an embedding provider.");
  EXPECT_EQ(refused.status, ItemStatus::missing);
  EXPECT_EQ(refused.detail, "The embedding model is not installed \u2014 semantic search is running in text-only mode. "
                            "This build cannot install it: it pins no SHA-256 digest for the download. Choose an "
                            "embedding provider.");
  EXPECT_EQ(refused.fix, std::nullopt);
  EXPECT_EQ(refused.error, "expected at /m/embed/e.gguf");
  EXPECT_EQ(uninstallable_item(missing, true, "x").detail, missing.detail) << "an installable build keeps the row";
  EXPECT_EQ(uninstallable_item(installed, false, "x").detail, installed.detail) << "an installed model keeps the row";
  const StatusItem runtime = uninstallable_item(local_runtime_item({}), false, "Put it in place by hand.");
  EXPECT_EQ(runtime.detail, "The local AI runtime is not installed. This build cannot install it: it pins no SHA-256 "
                            "digest for the download. Put it in place by hand.");
  EXPECT_EQ(runtime.fix, std::nullopt);
  EXPECT_EQ(uninstallable_item(local_runtime_item({}), true, "x").detail,
            "The local AI runtime is missing. Reinstall it to restore on-device models and semantic search.")
      << "an installable build keeps the row's own text";
  const StatusItem chat = uninstallable_item(chat_model_item(false, false, false, std::nullopt), false, {});
  EXPECT_EQ(chat.detail, "Local chat isn't set up \u2014 chat uses the cloud. This build cannot install an on-device "
                         "chat model: it pins no SHA-256 digest for the download.");
  EXPECT_EQ(chat.fix, std::nullopt);
  const StatusItem voice_off = uninstallable_item(asr_model_item({}, false), false, {});
  EXPECT_EQ(voice_off.detail, "Voice input is off. This build cannot install the speech model: it pins no SHA-256 "
                              "digest for the download.");
  // A fix that installs nothing stays: the configured chat model that is gone points at the settings.
  const StatusItem configured = chat_model_item(false, true, true, std::nullopt);
  EXPECT_EQ(uninstallable_item(configured, false, {}).detail, configured.detail);
}

TEST(StatusBuilders, AModelThatFailedToLoadIsNamedWithItsReinstall) {
  const std::string load_failure = "llama_model_load: error loading model: FAILED TO LOAD model.gguf";
  struct Case {
    const char* name;
    StatusItem item;
    std::optional<std::string> excerpt;
    std::optional<std::string> code;  // none: the server item as it was, apart from the excerpt
    std::optional<FixAction> fix;
  };
  const std::vector<Case> cases = {
      {"chat", model_server_item("chat-server", "Chat model server", ServerState::not_responding), load_failure,
       "chat_server_model_load_failed", FixAction::install_chat_model()},
      {"embedding", model_server_item("embed-server", "Embedding model server", ServerState::not_responding),
       "srv load_model: model loading error", "embed_server_model_load_failed", FixAction::install_runtime()},
      {"speech", model_server_item("asr-server", "Speech recognition server", ServerState::not_responding),
       load_failure, "asr_server_model_load_failed", FixAction::install_asr_model()},
      {"a responding server keeps its item", model_server_item("chat-server", "Chat model server", ServerState::responding),
       load_failure, std::nullopt, std::nullopt},
      {"another failure", model_server_item("chat-server", "Chat model server", ServerState::not_responding),
       "bind: address already in use", std::nullopt, std::nullopt},
      {"no excerpt and no error", model_server_item("embed-server", "Embedding model server", ServerState::not_responding),
       std::nullopt, std::nullopt, std::nullopt},
      {"another item", model_server_item("vision", "Vision", ServerState::not_responding), load_failure, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const StatusItem item = model_load_failure_item(c.item, c.excerpt);
    // The excerpt replaces the error; the status is never changed.
    EXPECT_EQ(item.error, c.excerpt ? c.excerpt : c.item.error) << c.name;
    EXPECT_EQ(item.status, c.item.status) << c.name;
    if (!c.code) {
      EXPECT_EQ(item.detail_code, c.item.detail_code) << c.name;
      EXPECT_EQ(item.fix, c.item.fix) << c.name;
      continue;
    }
    EXPECT_EQ(item.detail_code, c.code) << c.name;
    EXPECT_EQ(item.fix, c.fix) << c.name;
    ASSERT_TRUE(item.detail) << c.name;
    EXPECT_NE(item.detail->find("failed to load \u2014 its files may be corrupted."), std::string::npos) << c.name;
  }
}

// Voice input's two rows follow its switch, its backend, which model is there and whether on-device chat
// serves; the speech server row is left out where nothing would serve transcription.
TEST(StatusBuilders, VoiceRowsFollowTheBackendAndWhatIsInstalled) {
  const std::string load_failure = "llama_model_load: failed to load model";
  struct Case {
    const char* name;
    SpeechSettingsSnapshot speech;
    bool local_chat;
    ServerState chat_server;
    std::optional<std::string> chat_log, speech_log;
    ItemStatus model_status;
    std::optional<std::string> model_code;
    std::optional<FixAction> model_fix;
    std::optional<std::string> server_code;  // none: no server row
    std::optional<FixAction> server_fix;
  };
  const auto on_device = FixAction::open_settings("on-device-ai");
  const std::vector<Case> cases = {
      {"off, nothing installed", {}, true, ServerState::responding, {}, {}, ItemStatus::not_applicable, "asr_optional",
       FixAction::install_asr_model(), std::nullopt, std::nullopt},
      {"off, speech model there", {.speech_model_installed = true}, true, ServerState::responding, {}, {},
       ItemStatus::ok, std::nullopt, std::nullopt, "asr_server_idle", std::nullopt},
      {"off, the idle row still reads the speech log", {.speech_model_installed = true}, true, ServerState::responding,
       {}, load_failure, ItemStatus::ok, std::nullopt, std::nullopt, "asr_server_model_load_failed",
       FixAction::install_asr_model()},
      {"chat backend, chat model missing", {.backend = "chat-model", .voice_enabled = true}, true,
       ServerState::responding, {}, {}, ItemStatus::missing, "asr_chat_backend_unavailable", on_device, std::nullopt,
       std::nullopt},
      {"chat backend, on-device chat off",
       {.backend = "chat-model", .voice_enabled = true, .chat_model_installed = true}, false, ServerState::responding,
       {}, {}, ItemStatus::warning, "asr_chat_backend_disabled", on_device, std::nullopt, std::nullopt},
      {"chat backend served", {.backend = "chat-model", .voice_enabled = true, .chat_model_installed = true}, true,
       ServerState::loading, {}, {}, ItemStatus::ok, "asr_uses_chat_model", std::nullopt, "server_loading",
       std::nullopt},
      {"chat backend whose model failed to load points at the settings",
       {.backend = "chat-model", .voice_enabled = true, .chat_model_installed = true}, true,
       ServerState::not_responding, load_failure, {}, ItemStatus::ok, "asr_uses_chat_model", std::nullopt,
       "chat_server_model_load_failed", on_device},
      {"speech backend, model missing", {.backend = "qwen3-asr", .voice_enabled = true}, true, ServerState::responding,
       {}, {}, ItemStatus::missing, "asr_model_missing", FixAction::install_asr_model(), std::nullopt, std::nullopt},
      {"speech backend, server down",
       {.backend = "qwen3-asr", .voice_enabled = true, .speech_model_installed = true,
        .speech_server = ServerState::not_responding},
       true, ServerState::responding, {}, load_failure, ItemStatus::ok, std::nullopt, std::nullopt,
       "asr_server_model_load_failed", FixAction::install_asr_model()},
      {"another backend idles the server", {.backend = "other", .voice_enabled = true, .speech_model_installed = true},
       true, ServerState::responding, {}, {}, ItemStatus::ok, std::nullopt, std::nullopt, "asr_server_idle",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const StatusItem model = asr_model_item(c.speech, c.local_chat);
    EXPECT_EQ(model.id, "asr-model") << c.name;
    EXPECT_EQ(model.status, c.model_status) << c.name;
    EXPECT_EQ(model.detail_code, c.model_code) << c.name;
    EXPECT_EQ(model.fix, c.model_fix) << c.name;
    EXPECT_EQ(model.version, c.model_status == ItemStatus::ok && !c.model_code ? std::optional<std::string>("qwen3-asr")
                                                                               : std::nullopt)
        << c.name;
    const auto server = asr_server_item(c.speech, c.local_chat, c.chat_server, c.chat_log, c.speech_log);
    ASSERT_EQ(server.has_value(), c.server_code.has_value()) << c.name;
    if (!server) continue;
    EXPECT_EQ(server->id, "asr-server") << c.name;
    EXPECT_EQ(server->label, "Speech recognition server") << c.name;
    EXPECT_EQ(server->detail_code, c.server_code) << c.name;
    EXPECT_EQ(server->fix, c.server_fix) << c.name;
  }
  const auto idle = asr_server_item({.speech_model_installed = true}, true, ServerState::responding, {}, {});
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, ItemStatus::not_applicable);
  EXPECT_EQ(idle->detail, "The speech recognition server starts when voice input uses the dedicated speech model.");
  EXPECT_EQ(asr_model_item({.backend = "chat-model", .voice_enabled = true, .chat_model_installed = true}, false).detail,
            "Voice input is set to use the chat model, but on-device chat is turned off, so nothing serves "
            "transcription. Turn on on-device chat, or switch voice input to the dedicated speech model.");

  struct RuntimeCase {
    LocalRuntimeInstallState state;
    ItemStatus status;
    std::optional<std::string> code, version;
  };
  const std::vector<RuntimeCase> runtimes = {
      {{.installed = true}, ItemStatus::ok, std::nullopt, std::nullopt},
      {{.layout_version = "3", .installed = true}, ItemStatus::ok, std::nullopt, "3"},
      {{.layout_version = "2", .installed = true}, ItemStatus::warning, "runtime_stale", "2"},
      {{.layout_version = "2", .verification_required = true}, ItemStatus::warning, "runtime_verification_required", "2"},
      {{.layout_version = "2"}, ItemStatus::missing, "runtime_missing", std::nullopt},
  };
  for (const RuntimeCase& c : runtimes) {
    const StatusItem item = local_runtime_item(c.state);
    const std::string name = c.state.layout_version.value_or("none") + (c.state.installed ? " installed" : "");
    EXPECT_EQ(item.status, c.status) << name;
    EXPECT_EQ(item.detail_code, c.code) << name;
    EXPECT_EQ(item.version, c.version) << name;
    EXPECT_EQ(item.fix, c.status == ItemStatus::ok ? std::nullopt : std::optional(FixAction::install_runtime())) << name;
  }
}

TEST(StatusBuilders, TheSpeechFileLookedForFollowsTheBackendAndTheFirstAbsentOneIsNamed) {
  test::TempDir dir("tavrin-status-models");
  const test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  const models::LocalModelSpec chat = models::builtin_chat_models().front();
  ASSERT_TRUE(chat.mmproj_filename);
  const fs::path chat_folder = chat.subdir.empty() ? dir / "Tavrin" / "models" : dir / "Tavrin" / "models" / chat.subdir;
  const fs::path chat_file = chat_folder / chat.chat_filename;
  const fs::path projector = chat_folder / *chat.mmproj_filename;
  const fs::path asr_file = dir / "Tavrin" / "models" / "asr" / "Qwen3-ASR-0.6B-bf16.gguf";
  const fs::path asr_projector = dir / "Tavrin" / "models" / "asr" / "mmproj-Qwen3-ASR-0.6B-bf16.gguf";
  const SpeechSettingsSnapshot with_chat{.backend = "chat-model", .voice_enabled = true};
  // Voice input off uses the speech model's files whatever the backend says.
  const SpeechSettingsSnapshot voice_off{.backend = "chat-model"};
  const SpeechSettingsSnapshot dedicated{.backend = "qwen3-asr", .voice_enabled = true};
  EXPECT_EQ(missing_speech_model_file(with_chat, chat), chat_file);
  EXPECT_EQ(missing_speech_model_file(voice_off, chat), asr_file);
  EXPECT_EQ(missing_speech_model_file(dedicated, chat), asr_file);
  auto place = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  };
  place(chat_file);
  place(asr_file);
  EXPECT_EQ(missing_speech_model_file(with_chat, chat), projector) << "the model is there, its projector is not";
  EXPECT_EQ(missing_speech_model_file(dedicated, chat), asr_projector);
  place(projector);
  place(asr_projector);
  EXPECT_EQ(missing_speech_model_file(with_chat, chat), std::nullopt);
  EXPECT_EQ(missing_speech_model_file(voice_off, chat), std::nullopt);
}

TEST(StatusBuilders, MemoryBridgeLiveCheckOverlaysTheBridgeItem) {
  StatusItem bridge = status_item("memory-bridge", "Memory bridge", ItemStatus::warning, "Starting.", "memory_bridge_starting",
                                  FixAction::open_logs(), "1.2");
  bridge.error = "A";
  EXPECT_EQ(memory_bridge_live_item(bridge, {}), bridge);

  const StatusItem live = memory_bridge_live_item(bridge, {.kind = BridgeLiveOutcome::Kind::live});
  EXPECT_EQ(live.status, ItemStatus::ok);
  EXPECT_EQ(live.detail, "The memory bridge answered its live health check.");
  EXPECT_EQ(live.detail_code, "memory_bridge_live");
  EXPECT_EQ(live.error, std::nullopt);
  EXPECT_EQ(live.fix, FixAction::open_logs());
  EXPECT_EQ(live.version, "1.2");

  const StatusItem failed = memory_bridge_live_item(bridge, {.kind = BridgeLiveOutcome::Kind::failed, .error = "B"});
  EXPECT_EQ(failed.status, ItemStatus::error);
  EXPECT_EQ(failed.detail, "The memory bridge health probe failed.");
  EXPECT_EQ(failed.detail_code, "memory_bridge_unhealthy");
  EXPECT_EQ(failed.error, "A | B");
  EXPECT_EQ(failed.version, "1.2");

  const StatusItem late = memory_bridge_live_item(bridge, {.kind = BridgeLiveOutcome::Kind::timed_out});
  EXPECT_EQ(late.id, "memory-bridge");
  EXPECT_EQ(late.label, "Memory bridge");
  EXPECT_EQ(late.detail_code, "probe_timed_out");
  EXPECT_EQ(late.visibility, Visibility::diagnostic);
  EXPECT_EQ(late.fix, std::nullopt);
}

TEST(StatusBuilders, VaultLayoutAndWorkflowCorpusOnDisk) {
  test::TempDir dir("tavrin-status-disk");
  EXPECT_FALSE(inspect_vault_layout(dir / "absent").initialized);
  const fs::path vault = dir / "vault";
  fs::create_directories(vault / "index.md");
  std::ofstream(vault / "sources.yaml") << "a: [unclosed";
  const VaultLayoutReport report = inspect_vault_layout(vault);
  ASSERT_EQ(report.problems.size(), 2u);
  EXPECT_EQ(report.problems[0], "index.md is missing");
  EXPECT_TRUE(report.problems[1].starts_with("sources.yaml: ")) << report.problems[1];
  std::ofstream(vault / "notability.yaml") << std::string(65'537, '#');
  EXPECT_EQ(inspect_vault_layout(vault).problems.at(1), "notability.yaml: file is 65537 bytes; limit is 65536 bytes");
  // Well-formed YAML that declares no sources the vault can read is still a problem.
  std::ofstream(vault / "sources.yaml") << "sources:\n  - id: notes\n    kind: folder\n";
  const auto shapeless = inspect_vault_layout(vault).problems;
  ASSERT_EQ(shapeless.size(), 3u);
  EXPECT_EQ(shapeless[2], "sources.yaml: missing field `trigger`");
  std::ofstream(vault / "sources.yaml") << "sources:\n  - id: notes\n    kind: folder\n    trigger: watch\n";
  EXPECT_EQ(inspect_vault_layout(vault).problems.size(), 2u);
  // Bytes that are not UTF-8 are reported, not repaired into a file that parses.
  std::ofstream(vault / "notability.yaml") << "title: caf\xe9\n";
  EXPECT_EQ(inspect_vault_layout(vault).problems.at(1), "notability.yaml: stream did not contain valid UTF-8");

  const fs::path library = dir / "skills";
  auto workflow = [&](const std::string& name, bool steps, std::optional<std::string> sidecar) {
    fs::create_directories(library / name / ".tavrin");
    if (steps) std::ofstream(library / name / ".tavrin" / "steps.txt") << "1. do";
    if (sidecar) std::ofstream(library / name / ".tavrin" / "workflow.json") << *sidecar;
  };
  EXPECT_EQ(scan_workflow_corpus(library, 200).scanned, 0u);
  workflow("a", true, R"({"name":"a","recordedAt":"t","steps":[]})");
  workflow("b", true, std::nullopt);
  workflow("c", false, R"({"name":"c","recordedAt":"t","steps":[]})");
  workflow("d", true, R"({"name":"d"})");
  // Well-formed JSON whose step the replay could not read is no sidecar either.
  workflow("e", true, R"({"name":"e","recordedAt":"t","steps":[{"what":"click"}]})");
  std::ofstream(library / "plain.txt") << "x";
  const WorkflowSidecarCheck replay = [](std::string_view text) -> Status {
    if (text.find("\"what\"") != std::string_view::npos) return fail("unknown field `what`");
    if (text.find("\"steps\"") == std::string_view::npos) return fail("missing field `steps`");
    return {};
  };
  const WorkflowCorpusScan scan = scan_workflow_corpus(library, 200, replay);
  EXPECT_EQ(scan.scanned, 4u);
  EXPECT_EQ(scan.missing, (std::vector<std::string>{"b", "d", "e"}));
  EXPECT_EQ(scan.orphaned, std::vector<std::string>{"c"});
  ASSERT_EQ(scan.unreadable.size(), 2u);
  std::vector<std::string> unreadable = scan.unreadable;
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_TRUE(unreadable[0].starts_with("d: ")) << unreadable[0];
  EXPECT_TRUE(unreadable[1].starts_with("e: ")) << unreadable[1];
  const StatusItem item = workflow_corpus_item(scan);
  EXPECT_EQ(item.status, ItemStatus::warning);
  EXPECT_EQ(item.detail, "4 workflows scanned; 3 missing or invalid sidecars, 1 orphaned sidecars, 2 unreadable files.");
  EXPECT_TRUE(item.error->starts_with("missing/invalid sidecars: b, d, e | orphaned sidecars: c | unreadable: "));
  EXPECT_TRUE(scan_workflow_corpus(library, 2).capped);
  EXPECT_TRUE(workflow_corpus_item(scan_workflow_corpus(library, 0)).error->ends_with("scan capped at 200 files"));

  // A read error quoting the home folder shows it as "~"; one quoting a credential is left out, the others kept.
  const test::ScopedEnv home("HOME", "/home/someone");
  WorkflowCorpusScan quoting;
  quoting.scanned = 2;
  quoting.missing = {"f", "g"};
  quoting.unreadable = {"f: could not open /home/someone/skills/f/.tavrin/workflow.json",
                        "g: unknown field `api_key: sk-live-0123456789abcdef`"};
  EXPECT_EQ(workflow_corpus_item(quoting).error,
            "missing/invalid sidecars: f, g | unreadable: f: could not open ~/skills/f/.tavrin/workflow.json");
}

TEST(StatusBuilders, TheRuntimeRowTellsItsDetectionAndItsAge) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<HarnessRecord> record;
    std::optional<milliseconds> age;
    ItemStatus status;
    std::string code;
    std::optional<std::string> detail;
    std::optional<std::string> version;
  };
  const HarnessRecord ready{"ready", "0.165.0"};
  const std::vector<Case> cases = {
      {ready, std::nullopt, ItemStatus::not_applicable, "harness_detection_pending",
       "Initial harness detection is running.", std::nullopt},
      {ready, 59'999ms, ItemStatus::ok, "harness_ready", "The CLI is installed and ready. Detection age: 59s.", "0.165.0"},
      {ready, 60s, ItemStatus::ok, "harness_ready", "The CLI is installed and ready. Detection age: 1m.", "0.165.0"},
      {ready, 119s, ItemStatus::ok, "harness_ready", "The CLI is installed and ready. Detection age: 1m.", "0.165.0"},
      {HarnessRecord{"missing", "0.165.0"}, 0ms, ItemStatus::not_applicable, "harness_not_installed",
       "This optional CLI harness is not installed. Detection age: 0s.", std::nullopt},
      {HarnessRecord{"updating", "0.165.0"}, 5s, ItemStatus::warning, "harness_detection_failed",
       "The CLI detection result was not recognized; a refresh is recommended. Detection age: 5s.", "0.165.0"},
      {std::nullopt, 5s, ItemStatus::warning, "harness_detection_failed",
       "The CLI detection result was unavailable; a refresh is recommended. Detection age: 5s.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.value_or(""));
    const StatusItem item = harness_detection_item("harness-codex", "Codex runtime", c.record, c.age);
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.detail_code, c.code);
    EXPECT_EQ(item.detail, c.detail);
    EXPECT_EQ(item.version, c.version);
    EXPECT_EQ(item.visibility, Visibility::diagnostic);
    EXPECT_EQ(item.fix, std::nullopt);
    EXPECT_EQ(item.detail_args.has_value(), c.age.has_value());
  }
}

// The files are read as the replay reads them: whole within their limits, and as UTF-8 text.
TEST(StatusBuilders, WorkflowCorpusReadsStepsAndSidecarsWithinLimitsAndAsUtf8) {
  test::TempDir dir("tavrin-status-corpus");
  const fs::path library = dir / "skills";
  const std::string valid = R"({"name":"w","recordedAt":"t","steps":[]})";
  auto workflow = [&](const fs::path& root, const std::string& name, const std::string& steps,
                      const std::string& sidecar) {
    fs::create_directories(root / name / ".tavrin");
    std::ofstream(root / name / ".tavrin" / "steps.txt", std::ios::binary) << steps;
    std::ofstream(root / name / ".tavrin" / "workflow.json", std::ios::binary) << sidecar;
  };
  workflow(library, "big", std::string(70'000, 's'), valid);
  workflow(library, "latin", "1. caf\xe9", valid);
  workflow(library, "odd-sidecar", "1. do", R"({"name":"caf)" "\xe9" R"(","recordedAt":"t","steps":[]})");
  const WorkflowCorpusScan scan = scan_workflow_corpus(library, 200);
  EXPECT_EQ(scan.scanned, 3u);
  EXPECT_EQ(scan.missing, std::vector<std::string>{"odd-sidecar"}) << "a steps file too large or not UTF-8 stays valid";
  std::vector<std::string> unreadable = scan.unreadable;
  std::sort(unreadable.begin(), unreadable.end());
  ASSERT_EQ(unreadable.size(), 3u);
  EXPECT_EQ(unreadable[0], "big: file is 70000 bytes; limit is 65536 bytes");
  EXPECT_EQ(unreadable[1], "latin: stream did not contain valid UTF-8");
  EXPECT_TRUE(unreadable[2].starts_with("odd-sidecar: ")) << unreadable[2];

  // 250 workflows: 200 are looked at and the item says the scan was capped.
  const fs::path crowded = dir / "crowded";
  for (int i = 0; i < 250; ++i) workflow(crowded, "w" + std::to_string(i), "1. do", valid);
  const WorkflowCorpusScan capped = scan_workflow_corpus(crowded, 200);
  EXPECT_TRUE(capped.capped);
  EXPECT_EQ(capped.scanned, 200u);
  EXPECT_TRUE(capped.unreadable.empty());
  // Plain files count toward the limit but are not reported.
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  for (int i = 0; i < 5; ++i) std::ofstream(plain / ("f" + std::to_string(i))) << "x";
  const WorkflowCorpusScan files = scan_workflow_corpus(plain, 5);
  EXPECT_TRUE(files.capped);
  EXPECT_TRUE(files.unreadable.empty());
  EXPECT_FALSE(scan_workflow_corpus(plain, 6).capped);
  const StatusItem item = workflow_corpus_item(capped);
  EXPECT_EQ(item.status, ItemStatus::warning);
  EXPECT_EQ(item.error, "scan capped at 200 files");
}

// A file that cannot be opened is reported in the system's words, not with its path: the workflow row
// shows its texts unredacted, and the library lives in the user's home. A lease held on the file makes
// the non-blocking open fail, also for root.
TEST(StatusBuilders, AFileThatCannotBeOpenedIsReportedWithoutItsPath) {
  test::TempDir dir("tavrin-status-held");
  const fs::path steps = dir / "skills" / "held" / ".tavrin" / "steps.txt";
  fs::create_directories(steps.parent_path());
  std::ofstream(steps) << "1. do";
  std::ofstream(dir / "skills" / "held" / ".tavrin" / "workflow.json") << R"({"name":"held","recordedAt":"t","steps":[]})";
  std::ofstream(dir / "notability.yaml") << "title: x\n";
  // Breaking the lease signals its holder; the default action would end the test.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &previous), 0);
  struct Held {
    int steps = -1;
    int notability = -1;
    struct sigaction previous {};
    ~Held() {
      ::close(steps);
      ::close(notability);
      ::sigaction(SIGIO, &previous, nullptr);
    }
  } held{::open(steps.c_str(), O_RDONLY), ::open((dir / "notability.yaml").c_str(), O_RDONLY), previous};
  if (::fcntl(held.steps, F_SETLEASE, F_WRLCK) != 0 || ::fcntl(held.notability, F_SETLEASE, F_WRLCK) != 0) {
    GTEST_SKIP() << "this file system grants no leases";
  }
  const WorkflowCorpusScan scan = scan_workflow_corpus(dir / "skills", 200);
  EXPECT_EQ(scan.unreadable, std::vector<std::string>{"held: Resource temporarily unavailable"});
  EXPECT_TRUE(scan.missing.empty()) << "the sidecar still reads";
  EXPECT_EQ(workflow_corpus_item(scan).error, "unreadable: held: Resource temporarily unavailable");
  EXPECT_EQ(inspect_vault_layout(dir.path()).problems.at(1), "notability.yaml: Resource temporarily unavailable");
}

}  // namespace
}  // namespace tavrin::status

namespace tavrin::status {
namespace {

// The containment row says which mechanism holds, and a healthy cell with only process groups holding
// says what that loses.
TEST(ContainmentRow, NamesTheMechanismThatHolds) {
  StatusCells cells;
  cells.record_ok("job-object");
  const StatusItem subreaper = containment_item(cells, platform::ContainmentMechanism::child_subreaper);
  EXPECT_EQ(subreaper.status, ItemStatus::ok);
  EXPECT_EQ(subreaper.detail_code, "job_object_ok");
  EXPECT_EQ(subreaper.detail_args, (DetailArgs{{"mechanism", "child subreaper"}}));
  EXPECT_TRUE(subreaper.detail.value_or("").starts_with("Child processes are contained by a child subreaper"));
  const StatusItem groups = containment_item(cells, platform::ContainmentMechanism::process_groups);
  EXPECT_EQ(groups.detail_args, (DetailArgs{{"mechanism", "process groups"}}));
  EXPECT_TRUE(groups.detail.value_or("").starts_with("No child subreaper could be set up, so only process groups"));
  cells.record_error("job-object", "prctl failed");
  EXPECT_EQ(containment_item(cells, platform::ContainmentMechanism::process_groups).status, ItemStatus::warning);
}

}  // namespace
}  // namespace tavrin::status
