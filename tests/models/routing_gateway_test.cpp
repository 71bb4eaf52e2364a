// The gateway end to end: a server on a free port with this process's account and a test's own app database, driven
// over HTTPS verified against the local authority, routing to loopback fakes of the upstream services.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/engine/engine.hpp"
#include "fakes/fake_codex_backend.hpp"
#include "fakes/fake_http_server.hpp"
#include "local_tls/local_tls.hpp"
#include "local_tls/transport.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/routing/codex/events.hpp"
#include "models/routing/local_runtime.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/request_tracking.hpp"
#include "models/routing/responses.hpp"
#include "models/routing/usage.hpp"
#include "models/routing/server.hpp"
#include "platform/account_context.hpp"
#include "platform/known_folders.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models::routing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kAuthBody =
    R"({"error":{"code":"local_router_authentication_failed","type":"router_error","message":"local_router_authentication_failed: The chat runtime could not authenticate with this Tavrin app instance. Quit all Tavrin instances, then reopen Tavrin and retry."}})";

// The test process's data folders and account, made once by the first gateway test before its fixture
// starts any thread: its own, unless another suite of this executable has already given the process an
// account. The account context is set once per process, so the folder (data-protection key, router keys,
// the tests' databases) and its variables last until the last test of the executable; the folder is removed then.
struct GatewayWorld {
  GatewayWorld() {
    char pattern[] = "/tmp/tavrin-gateway-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make the gateway test folder");
    root = pattern;
    if (!platform::current_account_id()) {
      set("XDG_DATA_HOME", root / "data");
      set("XDG_CONFIG_HOME", root / "config");
      (void)platform::set_account_context("router-test");
    }
    set("TAVRIN_TEST_HOOKS_FILE", root / "hooks.json");
  }
  static void set(const char* name, const std::filesystem::path& value) {
    test::ScopedEnv(name, value.string(), test::OtherThreads::fail).keep();
  }
  std::filesystem::path root;
};

// The encrypting engine must be in place before anything in this executable touches SQLite.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)random_bytes(1);  // OpenSSL starts on the main thread, not on a worker the sanitizer outlives
    auto ready = database::engine::initialize_engine();
    ASSERT_TRUE(ready) << ready.error().what();
  }
};
[[maybe_unused]] ::testing::Environment* const g_engine_environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

std::optional<GatewayWorld>& gateway_world_slot() {
  static std::optional<GatewayWorld> world;
  return world;
}

const GatewayWorld& gateway_world() {
  auto& world = gateway_world_slot();
  if (!world) world.emplace();
  return *world;
}

class GatewayWorldCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (auto& world = gateway_world_slot()) {
      std::error_code ec;
      std::filesystem::remove_all(world->root, ec);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const g_gateway_world_cleanup =
    ::testing::AddGlobalTestEnvironment(new GatewayWorldCleanup);

// What the fake routing policy answers, settable per test.
struct FakePolicy {
  std::mutex mutex;
  std::function<Result<RoutedRequest>(const std::string& operation, const json& body, bool allow_fallback)> decide;
  std::vector<std::tuple<std::string, json, bool>> calls;
  std::vector<std::string> internal_calls;
};
FakePolicy g_policy;
// The route services of the gateways fake_services() makes: a test follows their requests through it.
const std::shared_ptr<RouteServices> g_route_services = std::make_shared<RouteServices>();

GatewayServices fake_services() {
  GatewayServices services = default_gateway_services(providers::unopened_provider_store(), g_route_services);
  services.start_network_probe = nullptr;
  services.route = [](std::string operation, json body, bool allow_fallback) -> Task<Result<RoutedRequest>> {
    std::lock_guard lock(g_policy.mutex);
    g_policy.calls.emplace_back(operation, body, allow_fallback);
    Result<RoutedRequest> decided = g_policy.decide(operation, body, allow_fallback);
    if (decided) take_request_parts(body, *decided);  // as the program's route does
    co_return decided;
  };
  services.internal_completion = [](std::string operation, const HttpHeaders&, json,
                                    database::app::AppDatabase) -> Task<InternalCompletionReply> {
    std::lock_guard lock(g_policy.mutex);
    g_policy.internal_calls.push_back(operation);
    co_return InternalCompletionReply{200, "application/json", "[{\"role\":\"assistant\"},{}]"};
  };
  return services;
}

// An app database of the running test's own, in the process's app data folder (where its key file may be
// sealed): the gateway's threads and usage rows.
database::app::AppDatabase test_database() {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto root = platform::app_data_root();
  EXPECT_TRUE(root) << root.error().what();
  auto opened = run_current_thread(
      database::app::open_app_database_connection(*root / "profiles" / ("gateway-" + test) / "data" / "app.sqlite"));
  EXPECT_TRUE(opened) << opened.error().what();
  return std::move(*opened);
}

// A routing state that asks for any free port, on `database`.
SharedRoutingState gateway_state(database::app::AppDatabase database) {
  SharedRoutingState state = new_routing_state({}, {}, Runtime::global().executor());
  auto routing = state->lock_blocking();
  routing->port = 0;
  routing->database = std::move(database);
  return state;
}

RoutedRequest provider_decision(const std::string& base_url, std::string operation = "chat") {
  RoutedRequest decision;
  decision.backend = ProviderBackend{base_url, "up-model", "sk-test", std::nullopt, false};
  decision.provider_id = "acme";
  decision.model = "up-model";
  decision.requested_model = "acme:up-model";
  decision.routing_method = "explicit";
  decision.operation = std::move(operation);
  return decision;
}

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)gateway_world(); }
  void SetUp() override {
    g_policy.calls.clear();
    g_policy.internal_calls.clear();
    g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
      return provider_decision(upstream_.url("/v1"), operation);
    };
    db_.emplace(test_database());
    state_ = gateway_state(*db_);
    auto started = run_current_thread(start_routing_server(state_, fake_services()));
    ASSERT_TRUE(started) << started.error().what();
    port_ = state_->lock_blocking()->port;
    writers_.push_back(state_->lock_blocking()->usage_writer);
    auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
    ASSERT_TRUE(config);
    config->total_timeout = 20s;
    client_.emplace(*HttpClient::create(*config));
  }
  // The gateway stops as the program stops it, and the test waits for its usage writers to let go of the
  // database: a writer still finishing its last batch holds the database's thread past the suite's end.
  void TearDown() override {
    if (state_) {
      EXPECT_TRUE(run_current_thread(shutdown_routing(state_)));
    }
    EXPECT_TRUE(test::eventually([&] {
      return std::ranges::all_of(writers_, [](const auto& writer) { return writer.expired(); });
    })) << "a usage writer still holds the database";
  }

  // To the fixture's gateway, or to the one on `port`.
  HttpClientRequest request(std::string method, std::string path, std::optional<std::string> key = router_key(),
                            std::optional<std::uint16_t> port = std::nullopt) {
    HttpClientRequest out(std::move(method), loopback_base_url(port.value_or(port_), false) + path);
    if (key) out.set_header("Authorization", "Bearer " + *key);
    return out;
  }
  HttpClientRequest post_json(std::string path, json body, std::optional<std::uint16_t> port = std::nullopt) {
    HttpClientRequest out = request("POST", std::move(path), router_key(), port);
    out.set_header("Content-Type", "application/json");
    out.body = body.dump();
    return out;
  }
  // A gateway of its own whose cloud idle limits are short; the time-out texts name the nominal ones.
  SharedRoutingState start_gateway(backends::CloudStreamTimings cloud) { return start_gateway_with({.cloud = cloud}); }
  SharedRoutingState start_gateway_with(RelayTimings timings) {
    GatewayServices services = fake_services();
    services.stream_timings = timings;
    SharedRoutingState state = gateway_state(*db_);
    auto started = run_current_thread(start_routing_server(state, services));
    EXPECT_TRUE(started) << started.error().what();
    writers_.push_back(state->lock_blocking()->usage_writer);
    return state;
  }
  HttpClientResponse send(HttpClientRequest r) {
    auto response = client_->send_blocking(std::move(r));
    EXPECT_TRUE(response) << response.error().what();
    return response ? *response : HttpClientResponse{};
  }

  // Read as the usage view reads them: an answer the client has whole has its row stored.
  std::int64_t usage_rows(std::string_view backend) {
    std::string sql = "SELECT count(*) FROM requests WHERE backend='" + std::string(backend) + "'";
    auto count = db_->connection().call_blocking([sql](database::Connection& c) -> Result<std::int64_t> {
      TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare(sql));
      return statement.query_int64();
    });
    return count ? *count : -1;
  }

  tavrin::test::FakeHttpServer upstream_;
  std::optional<database::app::AppDatabase> db_;
  SharedRoutingState state_;
  std::vector<std::weak_ptr<UsageWriter>> writers_;  // of every gateway the test started
  std::uint16_t port_ = 0;
  std::optional<HttpClient> client_;
};

TEST_F(Gateway, ChecksTheCallerKeyBeforeMatchingTheRoute) {
  const std::string key = router_key();
  const std::string helper = *helper_key();
  struct Case {
    std::string name, method, path;
    std::optional<std::string> authorization;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", "GET", "/v1/models", std::nullopt, 401},
      {"scheme in lower case", "GET", "/v1/models", "bearer " + key, 401},
      {"two blanks", "GET", "/v1/models", "Bearer  " + key, 401},
      {"one character more", "GET", "/v1/models", "Bearer " + key + "0", 401},
      {"helper key on a /v1 route", "POST", "/v1/responses", "Bearer " + helper, 401},
      {"router key on the internal route", "POST", "/internal/completion/cua", "Bearer " + key, 401},
      {"unknown path without a key", "GET", "/nowhere", std::nullopt, 401},
      {"wrong method without a key", "DELETE", "/v1/models", std::nullopt, 401},
      {"unknown path", "GET", "/nowhere", "Bearer " + key, 404},
      {"no slash after the internal prefix needs the router key", "POST", "/internal/completion", "Bearer " + key, 404},
      {"wrong method", "DELETE", "/v1/models", "Bearer " + key, 405},
      {"models", "GET", "/v1/models", "Bearer " + key, 200},
  };
  for (const auto& c : cases) {
    HttpClientRequest r = request(c.method, c.path, std::nullopt);
    if (c.authorization) r.set_header("Authorization", *c.authorization);
    HttpClientResponse response = send(std::move(r));
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(response.body, kAuthBody) << c.name;
    }
  }
}

TEST_F(Gateway, AnswersTheModelListAndOneModel) {
  json list = json::parse(send(request("GET", "/v1/models")).body);
  EXPECT_EQ(list["object"], "list");
  EXPECT_EQ(list["data"][0]["id"], "gemma");
  json one = json::parse(send(request("GET", "/v1/models/vendor/some-model")).body);
  EXPECT_EQ(one["id"], "vendor/some-model");
  // HEAD answers the head a GET would have: its length, without the body.
  for (const char* path : {"/v1/models", "/v1/models/vendor/some-model"}) {
    const std::string got = send(request("GET", path)).body;
    HttpClientResponse head = send(request("HEAD", path));
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(head.headers.get("Content-Length").value_or("none"), std::to_string(got.size())) << path;
    EXPECT_EQ(head.headers.get("Content-Type").value_or("none"), "application/json") << path;
  }
  // An id the list does not hold, the empty one included, is answered as a router model of that id, never 404.
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/models/", ""}, {"/v1/models/%20", " "}, {"/v1/models/unknown", "unknown"}}) {
    HttpClientResponse answer = send(request("GET", path));
    EXPECT_EQ(answer.status, 200) << path;
    json model = json::parse(answer.body);
    EXPECT_EQ(model["id"], id) << path;
    EXPECT_EQ(model["owned_by"], "router") << path;
  }
}

TEST_F(Gateway, RelaysAResponsesStreamByteForByteWithTheHeaderAllowlist) {
  const std::vector<std::string> events = {
      "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
      "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":20,\"output_tokens\":9}}}\n\n"};
  auto second_held = std::make_shared<tavrin::test::FakeGate>();
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 200,
                               .headers = {{"Content-Type", "text/event-stream"},
                                           {"x-request-id", "req-1"},
                                           {"retry-after", "3"},
                                           {"x-tavrin-routing-reason", "cheap"},
                                           {"x-upstream-secret", "no"}},
                               .chunks = events,
                               .hold_after_first_chunk = second_held});
  HttpClientRequest r = post_json("/v1/responses", {{"model", "acme:up-model"}, {"stream", true}, {"input", "hi"},
                                                    {"prompt_cache_key", "conv-1"}});
  auto opened = client_->open_blocking(std::move(r));
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->status(), 200);
  auto first = opened->next_blocking();
  ASSERT_TRUE(first && *first);
  // The first event arrived while the upstream still holds back the second.
  second_held->open();
  std::string body = **first + *opened->read_all_blocking();
  EXPECT_EQ(body, events[0] + events[1]);
  const HttpHeaders& headers = opened->headers();
  EXPECT_EQ(headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(headers.get("cache-control"), "no-cache");
  EXPECT_EQ(headers.get("x-request-id"), "req-1");
  EXPECT_EQ(headers.get("retry-after"), "3");
  EXPECT_FALSE(headers.contains("x-tavrin-routing-reason"));
  EXPECT_FALSE(headers.contains("x-upstream-secret"));

  const auto recorded = upstream_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& upstream_request = recorded[0];
  EXPECT_EQ(upstream_request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(upstream_request.header("accept"), "text/event-stream");
  json forwarded = json::parse(upstream_request.body);
  EXPECT_EQ(forwarded["model"], "up-model");
  EXPECT_EQ(forwarded["prompt_cache_key"], "conv-1");
  const auto& [operation, view, fallback] = g_policy.calls.at(0);
  EXPECT_EQ(operation, "chat");
  EXPECT_TRUE(fallback);
  EXPECT_EQ(view["model"], "acme:up-model");
  EXPECT_EQ(view["user"], "conv-1");
  EXPECT_EQ(usage_rows("acme"), 1);
}

// A provider's refusal passes on with its status and its words, but not with the key it quoted: the agent
// runtime shows that text and keeps it in its own files.
TEST_F(Gateway, AResponsesRefusalLosesTheKeyTheProviderQuoted) {
  const std::string refusal = R"({"error":{"message":"Incorrect API key provided: sk-test","type":"invalid_request_error"}})";
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 401, .headers = {{"Content-Type", "application/json"}}, .body = refusal});
  for (const bool stream : {true, false}) {
    HttpClientResponse refused =
        send(post_json("/v1/responses", {{"model", "acme:up-model"}, {"stream", stream}, {"input", "hi"}}));
    EXPECT_EQ(refused.status, 401) << stream;
    EXPECT_EQ(refused.body, R"({"error":{"message":"Incorrect API key provided: [redacted]","type":"invalid_request_error"}})")
        << stream;
  }
  // A short stand-in key is taken out where it stands alone, never out of the words and codes around it.
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
    std::get<ProviderBackend>(decision.backend).api_key = "x";
    return decision;
  };
  const std::string overflow =
      R"({"error":{"message":"key x: context exceeded","code":"context_length_exceeded","param":"x"}})";
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 400, .headers = {{"Content-Type", "application/json"}}, .body = overflow});
  HttpClientResponse refused = send(post_json("/v1/responses", {{"model", "acme:up-model"}, {"input", "hi"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":{"message":"key [redacted]: context exceeded","code":"context_length_exceeded","param":"[redacted]"}})");
}

// The route is handed a Responses request's input as messages where the complexity rating may read them,
// for a strategy; a pinned model and an approval review are never rated and get none.
TEST_F(Gateway, AResponsesRequestsMessagesGoToTheRouteOnlyForAStrategy) {
  g_policy.decide = [](const std::string&, const json&, bool) -> Result<RoutedRequest> { return fail("stop here"); };
  const json input = json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"hi"}]},
                                     {"role":"user","content":"  "},{"type":"function_call_output"}])");
  const json messages = json::parse(R"([{"content":"hi","role":"user"}])");
  struct Case {
    std::string model;
    std::optional<std::string> target;  // the x-tavrin-routing-target header
    json expected;
  };
  const std::vector<Case> cases = {
      {"auto", std::nullopt, messages},
      {"auto-perf", std::nullopt, messages},
      {"acme:up-model", "strategy:economy", messages},
      {"acme:up-model", std::nullopt, json::array()},
      {"strategy:auto", "acme:up-model", json::array()},
      {"codex-auto-review", "strategy:auto", json::array()},
  };
  for (const auto& c : cases) {
    g_policy.calls.clear();
    HttpClientRequest r = post_json("/v1/responses", {{"model", c.model}, {"input", input}, {"prompt_cache_key", "k"}});
    if (c.target) r.set_header("x-tavrin-routing-target", *c.target);
    EXPECT_EQ(send(std::move(r)).status, 400);
    ASSERT_EQ(g_policy.calls.size(), 1u) << c.model;
    const json& view = std::get<1>(g_policy.calls[0]);
    EXPECT_EQ(view["messages"], c.expected) << c.model << " " << c.target.value_or("");
    // What the rating keys its cache on comes either way.
    EXPECT_EQ(view["routing_turn_key"], "k") << c.model;
    EXPECT_EQ(view["routing_continuation"], true) << c.model;
  }
}

TEST_F(Gateway, ForwardsATurnStateOnlyWithinTheScopeItWasIssuedFor) {
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 200,
                                       .headers = {{"Content-Type", "application/json"},
                                                   {"x-codex-turn-state", "upstream-state-1"}},
                                       .body = "{}"});
  const json body = {{"model", "acme:up-model"}, {"input", "hi"}, {"prompt_cache_key", "conv-1"},
                     {"client_metadata", {{"thread_id", "t-1"}}}};
  HttpClientResponse first = send(post_json("/v1/responses", body));
  EXPECT_EQ(first.status, 200);
  const auto envelope = first.headers.get("x-codex-turn-state");
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->starts_with("tavrin-v1."));
  EXPECT_EQ(envelope->find("upstream-state-1"), std::string_view::npos);

  auto follow_up = [&](json next) {
    HttpClientRequest r = post_json("/v1/responses", std::move(next));
    r.set_header("x-codex-turn-state", std::string(*envelope));
    (void)send(std::move(r));
    return upstream_.requests().back().header("x-codex-turn-state");
  };
  EXPECT_EQ(follow_up(body), "upstream-state-1");
  // The scope of a body read without its tree is the one its tree names.
  const std::string tree_scope =
      turn_scope_fingerprint(routing_scope_key(nlohmann::ordered_json::parse(body.dump()), "acme"),
                             backend_scope_parts(provider_decision(upstream_.url("/v1")).backend));
  HttpClientRequest wrapped = post_json("/v1/responses", body);
  wrapped.set_header("x-codex-turn-state", wrap_upstream_turn_state(tree_scope, "tree-state").value());
  (void)send(std::move(wrapped));
  EXPECT_EQ(upstream_.requests().back().header("x-codex-turn-state"), "tree-state");
  json other_conversation = body;
  other_conversation["prompt_cache_key"] = "conv-2";
  EXPECT_EQ(follow_up(other_conversation), std::nullopt);
  json other_thread = body;
  other_thread["client_metadata"]["thread_id"] = "t-2";
  EXPECT_EQ(follow_up(other_thread), std::nullopt);
  // Another provider decides the same conversation: the state stays with the provider that issued it.
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
    decision.provider_id = "other";
    return decision;
  };
  EXPECT_EQ(follow_up(body), std::nullopt);
}

TEST_F(Gateway, ConvertsAChatCompletionsStreamToEventsEndingWithDone) {
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.status = 200,
                               .headers = {{"Content-Type", "text/event-stream"}},
                               .chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", "\n",
                                          "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"}});
  const std::int64_t before = usage_rows("acme");
  HttpClientResponse response = send(post_json(
      "/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"routing_turn_key", "k"}, {"routing_continuation", true},
                               {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
            "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n"
            "data: [DONE]\n\n");
  // The hints reach neither the routing step nor the upstream.
  ASSERT_EQ(g_policy.calls.size(), 1u);
  const json& routed = std::get<1>(g_policy.calls[0]);
  EXPECT_FALSE(routed.contains("routing_turn_key"));
  EXPECT_FALSE(routed.contains("routing_continuation"));
  EXPECT_EQ(routed["model"], "auto");
  json forwarded = json::parse(upstream_.requests().at(0).body);
  EXPECT_FALSE(forwarded.contains("routing_turn_key"));
  EXPECT_FALSE(forwarded.contains("routing_continuation"));
  EXPECT_EQ(forwarded["model"], "up-model");
  EXPECT_EQ(usage_rows("acme"), before + 1);
}

// An HTTPS client that reads the answer one TLS record at a time (SSL_read gives at most one record's bytes),
// so a test sees which record each byte came in.
class RecordReader {
 public:
  explicit RecordReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~RecordReader() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // A JSON POST to the gateway with the router's key.
  bool post(std::string_view path, std::string_view key, const std::string& body) {
    return send("POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                std::string(key) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // One record's bytes; nothing at the connection's end.
  std::optional<std::string> record() {
    std::string out(65536, '\0');
    const int n = SSL_read(ssl_, out.data(), static_cast<int>(out.size()));
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Whether `text` holds a whole HTTP answer: one with a length, or a chunked one that has its last chunk.
bool answer_is_whole(const std::string& text) {
  const std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = text.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    return text.size() - head_end - 4 >= std::stoul(head.substr(at + 17));
  }
  return text.ends_with("\r\n0\r\n\r\n");
}

// Reads an answer whole, a record at a time, opening `first_event` once the body's first event came. Fails
// the test when the record holding `last_event` does not also end the answer, or the answer ends short.
std::string read_answer_ending_with(RecordReader& reader, std::string_view last_event,
                                    tavrin::test::FakeGate& first_event) {
  std::string received;
  bool last_event_seen = false;
  while (!answer_is_whole(received)) {
    std::optional<std::string> record = reader.record();
    if (!record) {
      ADD_FAILURE() << "the answer ended short:\n" << received;
      return received;
    }
    received += *record;
    if (!first_event.is_open() && received.find("data: ", received.find("\r\n\r\n")) != std::string::npos) {
      first_event.open();
    }
    if (!last_event_seen && received.find(last_event) != std::string::npos) {
      last_event_seen = true;
      EXPECT_TRUE(answer_is_whole(received)) << "the answer's end came in a record after its last event's";
    }
  }
  EXPECT_TRUE(last_event_seen) << received;
  return received;
}

TEST_F(Gateway, AStreamedAnswerEndsInTheRecordOfItsLastEvent) {
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string done = "data: [DONE]\n\n";
  const std::string created = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  const std::string completed =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
      "{\"input_tokens\":2,\"output_tokens\":1}}}\n\n";
  const std::vector<std::pair<std::string, std::string>> event_stream = {{"Content-Type", "text/event-stream"}};
  // The provider's body in pieces; each but the first waits for the gate, which opens once the caller has read
  // the first event. The last piece goes out with the provider's own end.
  auto provider = [](std::vector<std::string> pieces, std::shared_ptr<tavrin::test::FakeGate> gate) {
    return [pieces = std::move(pieces), gate](HttpStreamWriter& writer) -> boost::asio::awaitable<Status> {
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (Status written = co_await writer.write(pieces[i]); !written) co_return written;
        co_await tavrin::test::wait_at_gate(gate);
      }
      co_return co_await writer.write_last(pieces.back());
    };
  };
  struct Case {
    std::string name;
    std::string path;
    json body;
    std::vector<std::string> pieces;
    std::string last_event;
    bool with_length = false;  // the provider's whole body in one write with its head, framed by its length
  };
  const json messages = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  const std::vector<Case> cases = {
      {"chat, every event and the end with the head", "/v1/chat/completions", messages, {delta + done}, done, true},
      {"chat, every event in one piece", "/v1/chat/completions", messages, {delta + done}, done},
      {"chat, the end marker later", "/v1/chat/completions", messages, {delta, done}, done},
      {"responses, every event and the end with the head", "/v1/responses", {{"input", "hi"}}, {created + completed},
       completed, true},
      {"responses, every event in one piece", "/v1/responses", {{"input", "hi"}}, {created + completed}, completed},
      {"responses, the last event later", "/v1/responses", {{"input", "hi"}}, {created, completed}, completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<tavrin::test::FakeGate>();
    if (c.with_length) {
      upstream_.on("POST", c.path, tavrin::test::FakeReply{.headers = event_stream, .body = c.pieces[0]});
    } else {
      upstream_.on("POST", c.path, tavrin::test::FakeReply{.headers = event_stream, .stream = provider(c.pieces, gate)});
    }
    json body = c.body;
    body["model"] = "acme:up-model";
    body["stream"] = true;
    const std::string text = body.dump();
    RecordReader reader(port_);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.post(c.path, router_key(), text));
    const std::string received = read_answer_ending_with(reader, c.last_event, *gate);
  }
}

// Opens a gate once the gateway has read an event that ends a Responses answer.
struct GateOnLastEvent {
  struct Tracker : RoutedRequestTracker {
    explicit Tracker(std::shared_ptr<tavrin::test::FakeGate> gate) : gate(std::move(gate)) {}
    void route(std::string_view, std::optional<std::string_view>) override {}
    void response(std::uint16_t, const HttpHeaders&, std::optional<std::string_view>) override {}
    void stage(std::string_view stage) override {
      if (stage == "completed" || stage == "response_failed" || stage == "response_incomplete") gate->open();
    }
    std::shared_ptr<tavrin::test::FakeGate> gate;
  };
  explicit GateOnLastEvent(std::shared_ptr<tavrin::test::FakeGate> gate) {
    g_route_services->set_request_tracking(
        [gate](std::string_view, const HttpHeaders&) -> std::shared_ptr<RoutedRequestTracker> {
          return std::make_shared<Tracker>(gate);
        });
  }
  ~GateOnLastEvent() { g_route_services->set_request_tracking({}); }
  GateOnLastEvent(const GateOnLastEvent&) = delete;
  GateOnLastEvent& operator=(const GateOnLastEvent&) = delete;
};

TEST_F(Gateway, AResponsesAnswerEndsWithItsLastEventWhenTheProviderEndsItLater) {
  // The provider's end is released only once the gateway has read the last event, which the gateway holds
  // for it; the hold is far longer than the test takes, so a loaded machine cannot make the end miss it.
  SharedRoutingState state = start_gateway_with({.end_hold = std::chrono::minutes(10)});
  const std::uint16_t port = state->lock_blocking()->port;
  const std::string created = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  struct Case {
    std::string name;
    std::string last_event;
    std::string trailing;  // what the provider sends after the last event, before its end
    bool with_head = false;  // the first event and the last leave with the provider's head
  };
  const std::vector<Case> cases = {
      {"completed", "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n", ""},
      {"failed", "data: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\"}}\n\n", ""},
      {"incomplete", "data: {\"type\":\"response.incomplete\",\"response\":{\"status\":\"incomplete\"}}\n\n", ""},
      {"error", "data: {\"type\":\"error\",\"message\":\"overloaded\"}\n\n", ""},
      {"completed, then an end marker", "data: {\"type\":\"response.completed\"}\n\n", "data: [DONE]\n\n"},
      {"completed with the head", "data: {\"type\":\"response.completed\"}\n\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first_read = std::make_shared<tavrin::test::FakeGate>();
    auto last_read = std::make_shared<tavrin::test::FakeGate>();
    GateOnLastEvent tracking(last_read);
    upstream_.on("POST", "/v1/responses",
                 tavrin::test::FakeReply{
                     .headers = {{"Content-Type", "text/event-stream"}},
                     .stream = [c, created, first_read, last_read](HttpStreamWriter& writer) -> boost::asio::awaitable<Status> {
                       if (c.with_head) {
                         if (Status written = co_await writer.write(created + c.last_event); !written) co_return written;
                       } else {
                         if (Status written = co_await writer.write(created); !written) co_return written;
                         co_await tavrin::test::wait_at_gate(first_read);
                         if (Status written = co_await writer.write(c.last_event); !written) co_return written;
                       }
                       co_await tavrin::test::wait_at_gate(last_read);
                       if (!c.trailing.empty()) {
                         if (Status written = co_await writer.write(c.trailing); !written) co_return written;
                       }
                       co_return co_await writer.write_last("");
                     }});
    if (c.with_head) first_read->open();
    const std::string text = json{{"model", "acme:up-model"}, {"stream", true}, {"input", "hi"}}.dump();
    RecordReader reader(port);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.post("/v1/responses", router_key(), text));
    const std::string received = read_answer_ending_with(reader, c.last_event, *first_read);
    // What the provider sent after its last event is relayed too, not cut off.
    if (!c.trailing.empty()) {
      EXPECT_NE(received.find(c.trailing), std::string::npos) << received;
    }
  }
  ASSERT_TRUE(run_current_thread(shutdown_routing(state)));
}

TEST_F(Gateway, AnswersChatCompletionsWholeOrAsAStreamOnEveryBackendKind) {
  const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto error_of = [](const HttpClientResponse& response) { return json::parse(response.body)["error"]; };

  // Without "stream" the provider is still asked for a stream, and the caller gets one object and a row.
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                                       .chunks = {"data: {\"model\":\"served\",\"choices\":[{\"delta\":{\"content\":\"Hi\"},"
                                                  "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":4,"
                                                  "\"completion_tokens\":1}}\n\ndata: [DONE]\n\n"}});
  const std::int64_t before = usage_rows("acme");
  HttpClientResponse whole = send(post_json("/v1/chat/completions", {{"model", "auto"}, {"messages", messages}}));
  ASSERT_EQ(whole.status, 200) << whole.body;
  json object = json::parse(whole.body);
  EXPECT_EQ(object["object"], "chat.completion");
  EXPECT_EQ(object["model"], "served");
  EXPECT_EQ(object["choices"][0]["message"], (json{{"role", "assistant"}, {"content", "Hi"}}));
  EXPECT_EQ(object["usage"], (json{{"completion_tokens", 1}, {"prompt_tokens", 4}, {"total_tokens", 5}}));
  EXPECT_EQ(json::parse(upstream_.requests().back().body)["stream"], true);
  EXPECT_EQ(usage_rows("acme"), before + 1);

  // A provider's error status reaches a streaming caller as one error event, so that its client raises it,
  // without the key the provider quoted.
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.status = 401, .body = "{\"error\":{\"message\":\"bad key sk-test\"}}\n"});
  HttpClientResponse refused_stream =
      send(post_json("/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"messages", messages}}));
  EXPECT_EQ(refused_stream.status, 200);
  EXPECT_EQ(refused_stream.body, providers::sse_error_event("cloud_error_401", "bad key [redacted]") + "data: [DONE]\n\n");
  upstream_.on("POST", "/v1/chat/completions", tavrin::test::FakeReply{.status = 503, .body = "busy"});
  HttpClientResponse refused_whole = send(post_json("/v1/chat/completions", {{"model", "auto"}, {"messages", messages}}));
  EXPECT_EQ(refused_whole.status, 502);
  EXPECT_EQ(error_of(refused_whole)["message"], "cloud_error_503: busy");
  EXPECT_EQ(usage_rows("acme"), before + 2) << "the refused stream adds a row, the refused whole answer none";
  // A short stand-in key is taken out only where it stands whole, never out of the words around it.
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
    std::get<ProviderBackend>(decision.backend).api_key = "x";
    return decision;
  };
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.status = 400, .body = "{\"error\":{\"message\":\"key x: context exceeded\"}}\n"});
  HttpClientResponse short_key =
      send(post_json("/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"messages", messages}}));
  EXPECT_EQ(short_key.body,
            providers::sse_error_event("cloud_error_400", "key [redacted]: context exceeded") + "data: [DONE]\n\n");

  // A provider URL the rules refuse is never called.
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    return provider_decision(upstream_.url("/v1?x=1"), operation);
  };
  HttpClientResponse bad_url =
      send(post_json("/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"messages", messages}}));
  EXPECT_EQ(bad_url.status, 502);
  EXPECT_EQ(error_of(bad_url)["message"], "backend error: Provider URLs cannot contain a query or fragment");

  // The on-device server's error status becomes one error event.
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url(""), operation);
    decision.provider_id = "local";
    decision.backend = providers::LocalChatEndpoint{upstream_.url(""), "gemma", *HttpClient::create(HttpClientConfig{})};
    return decision;
  };
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.status = 400, .body = "{\"error\":{\"message\":\"prompt exceeds the context\"}}"});
  const std::int64_t local_before = usage_rows("local");
  HttpClientResponse local =
      send(post_json("/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"messages", messages}}));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body,
            "data: {\"error\":{\"code\":\"context_length_exceeded\",\"message\":\"prompt exceeds the context\","
            "\"type\":\"context_length_exceeded\"}}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(usage_rows("local"), local_before + 1);
}

TEST_F(Gateway, AUsageRowThatCannotBeStoredChangesNoAnswer) {
  GatewayServices services = fake_services();
  services.insert_usage = [](database::app::AppDatabase, std::vector<RequestMetrics> rows) -> Task<std::vector<Status>> {
    co_return std::vector<Status>(rows.size(), fail("insert metrics row: disk full"));
  };
  SharedRoutingState state = gateway_state(*db_);
  ASSERT_TRUE(run_current_thread(start_routing_server(state, services)));
  writers_.push_back(state->lock_blocking()->usage_writer);
  const std::uint16_t port = state->lock_blocking()->port;
  const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                                       .chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},"
                                                  "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"}});
  const std::string line = "[routing] metrics insert failed: insert metrics row: disk full\n";

  // A streamed answer ends as ever; the lost row is one line on standard error.
  ::testing::internal::CaptureStderr();
  HttpClientResponse streamed =
      send(post_json("/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"messages", messages}}, port));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":\"stop\"}]}\n\n"
                           "data: [DONE]\n\n");
  const std::size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("metrics insert failed", at + line.size()), std::string::npos) << err;

  // A whole answer drops its lost row without a word.
  ::testing::internal::CaptureStderr();
  HttpClientResponse whole = send(post_json("/v1/chat/completions", {{"model", "auto"}, {"messages", messages}}, port));
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["choices"][0]["message"]["content"], "Hi");
  EXPECT_EQ(err.find("metrics insert failed"), std::string::npos) << err;
  EXPECT_EQ(usage_rows("acme"), 0);
  EXPECT_TRUE(run_current_thread(shutdown_routing(state)));
}

TEST_F(Gateway, ConcurrentAnswersEachHaveTheirOwnRowWhenTheyEnd) {
  // Each caller names a model of its own, which its row carries.
  g_policy.decide = [this](const std::string& operation, const json& body, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
    decision.requested_model = body["model"].get<std::string>();
    return decision;
  };
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                                       .chunks = {"data: {\"choices\":[]}\n\ndata: [DONE]\n\n"}});
  const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto rows_of = [this](const std::string& model) {
    auto count = db_->connection().call_blocking([model](database::Connection& c) -> Result<std::int64_t> {
      TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT count(*) FROM requests WHERE model = ?1"));
      TAVRIN_RETURN_IF_ERROR(statement.bind(1, model));
      return statement.query_int64();
    });
    return count ? *count : -1;
  };
  constexpr int kClients = 8;
  std::vector<std::int64_t> seen(kClients, -1);  // the caller's rows once its answer ended
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string model = "m" + std::to_string(i);
      auto response = client_->send_blocking(
          post_json("/v1/chat/completions", {{"model", model}, {"stream", i % 2 == 0}, {"messages", messages}}));
      if (response && response->status == 200) seen[i] = rows_of(model);
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(seen, std::vector<std::int64_t>(kClients, 1));
  EXPECT_EQ(usage_rows("acme"), kClients);
}

// The body's `user` names the chat the request belongs to; a request without one belongs to none.
TEST_F(Gateway, AChatCompletionsRowNamesTheThreadOfTheBodysUser) {
  g_policy.decide = [this](const std::string& operation, const json& body, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
    decision.requested_model = body["model"].get<std::string>();
    if (body.contains("user")) decision.user = body["user"].get<std::string>();
    return decision;
  };
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                                       .chunks = {"data: {\"choices\":[]}\n\ndata: [DONE]\n\n"}});
  const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  auto thread_of = [this](const std::string& model) {
    auto thread = db_->connection().call_blocking([model](database::Connection& c) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto statement,
                              c.prepare("SELECT coalesce(thread_id, 'null') FROM requests WHERE model = ?1"));
      TAVRIN_RETURN_IF_ERROR(statement.bind(1, model));
      return statement.query_text();
    });
    return thread ? *thread : thread.error().what();
  };
  struct Case {
    std::string model;
    bool stream;
    std::optional<std::string> user;
    std::string thread;
  };
  const std::vector<Case> cases = {
      {"whole-with-user", false, "thread-7", "thread-7"},
      {"stream-with-user", true, "thread-8", "thread-8"},
      {"stream-without-user", true, std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    json body = {{"model", c.model}, {"stream", c.stream}, {"messages", messages}};
    if (c.user) body["user"] = *c.user;
    HttpClientResponse answered = send(post_json("/v1/chat/completions", body));
    ASSERT_EQ(answered.status, 200) << c.model << ": " << answered.body;
    EXPECT_EQ(thread_of(c.model), c.thread) << c.model;
  }
}

TEST_F(Gateway, AProviderThatFallsSilentMidStreamIsCutByTheIdleLimit) {
  SharedRoutingState state = start_gateway({20s, 100ms});
  const std::uint16_t port = state->lock_blocking()->port;

  auto gate = std::make_shared<tavrin::test::FakeGate>();
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  upstream_.on("POST", "/v1/chat/completions",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "text/event-stream"}},
                                       .chunks = {first, "data: [DONE]\n\n"},
                                       .hold_after_first_chunk = gate});
  const std::int64_t before = usage_rows("acme");
  HttpClientResponse response = send(
      post_json("/v1/chat/completions", {{"model", "auto"}, {"stream", true}, {"messages", json::array()}}, port));
  gate->open();
  ASSERT_TRUE(run_current_thread(shutdown_routing(state)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, first + providers::sse_error_event("stream_timeout", "upstream stream: no data for 120s") +
                               "data: [DONE]\n\n");
  EXPECT_EQ(usage_rows("acme"), before + 1);
}

TEST_F(Gateway, CarriesRequestsToTheChatgptAccount) {
  tavrin::test::FakeCodexBackend codex("tok", "acct");
  g_policy.decide = [&codex](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision;
    decision.backend = CodexBackend{codex.base_url(), "tok", "acct", "gpt-5"};
    decision.provider_id = "gpt";
    decision.model = "gpt-5";
    decision.requested_model = "gpt:gpt-5";
    decision.routing_method = "explicit";
    decision.operation = operation;
    return decision;
  };
  using tavrin::test::FakeCodexBackend;
  codex.answer({FakeCodexBackend::event({{"type", "response.created"}}),
                FakeCodexBackend::event({{"type", "response.output_text.delta"}, {"delta", "Hi"}}),
                FakeCodexBackend::event({{"type", "response.output_item.added"},
                                         {"output_index", 1},
                                         {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}}}}),
                FakeCodexBackend::completed({{"usage", {{"input_tokens", 7}, {"output_tokens", 2}}},
                                             {"output", {{{"type", "function_call"}, {"call_id", "c1"}}}}})});
  const json messages = json::array({{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}});
  const std::int64_t before = usage_rows("gpt");
  HttpClientResponse streamed =
      send(post_json("/v1/chat/completions", {{"model", "gpt:gpt-5"}, {"stream", true}, {"messages", messages}}));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body,
            "data: " + codex::chat_content_chunk("Hi").dump() + "\n\n" +
                "data: " + codex::chat_tool_call_start_chunk(1, "c1", "f").dump() + "\n\n" +
                R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}],"object":"chat.completion.chunk"})"
                "\n\ndata: [DONE]\n\n");
  const auto sent = codex.requests().back();
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["instructions"], "be brief");
  EXPECT_EQ(body["model"], "gpt-5");
  EXPECT_EQ(usage_rows("gpt"), before + 1);

  // The whole answer is collected from the same stream.
  HttpClientResponse whole = send(post_json("/v1/chat/completions", {{"model", "gpt:gpt-5"}, {"messages", messages}}));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["choices"][0]["finish_reason"], "tool_calls");

  // A refusal of the backend reaches a streaming caller as one error event.
  codex.refuse(429, R"({"error":{"message":"slow down"}})");
  HttpClientResponse refused =
      send(post_json("/v1/chat/completions", {{"model", "gpt:gpt-5"}, {"stream", true}, {"messages", messages}}));
  EXPECT_EQ(refused.body, providers::sse_error_event("codex_error_429", "slow down") + "data: [DONE]\n\n");
  HttpClientResponse refused_whole = send(post_json("/v1/chat/completions", {{"model", "gpt:gpt-5"}, {"messages", messages}}));
  EXPECT_EQ(refused_whole.status, 502);
  EXPECT_EQ(json::parse(refused_whole.body)["error"]["message"], "codex_error_429: slow down");

  // The Responses route passes the request on with the account's headers.
  codex.answer({FakeCodexBackend::completed(json::object())});
  HttpClientResponse relayed = send(post_json("/v1/responses", {{"model", "gpt:gpt-5"}, {"stream", true}, {"input", "hi"}}));
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, FakeCodexBackend::completed(json::object()));
  const auto forwarded = codex.requests().back();
  EXPECT_EQ(forwarded.header("originator"), "codex_cli_rs");
  EXPECT_EQ(forwarded.header("chatgpt-account-id"), "acct");
  EXPECT_EQ(json::parse(forwarded.body)["model"], "gpt-5");
}

TEST_F(Gateway, AdaptsRequestsForTheOnDeviceServer) {
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url(""), operation);
    decision.provider_id = "local";
    decision.model = "gemma";
    decision.backend = providers::LocalChatEndpoint{upstream_.url(""), "gemma", std::nullopt};
    return decision;
  };
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{
                   .headers = {{"Content-Type", "text/event-stream"}},
                   .chunks = {"data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\","
                              "\"name\":\"files__read\"}}\n",
                              "\ndata: {\"type\":\"response.completed\",\"response\":{}}\n\n"}});
  const json tools = json::parse(R"([{"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]}])");
  HttpClientResponse streamed =
      send(post_json("/v1/responses", {{"model", "local:gemma"}, {"stream", true}, {"input", "hi"}, {"tools", tools}}));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body,
            "data: {\"item\":{\"name\":\"read\",\"namespace\":\"files\",\"type\":\"function_call\"},"
            "\"type\":\"response.output_item.done\"}\n\n"
            "data: {\"type\":\"response.completed\",\"response\":{}}\n\n");
  const json forwarded = json::parse(upstream_.requests().back().body);
  EXPECT_EQ(forwarded["tools"], json::parse(R"([{"type":"function","name":"files__read"}])"));
  EXPECT_EQ(forwarded["model"], "gemma");

  // A context overflow of a streamed request becomes a failed response stream; unstreamed, it passes as sent.
  const std::string overflow = R"({"error":{"code":400,"message":"too long","type":"exceed_context_size_error"}})";
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 400, .headers = {{"Content-Type", "application/json"}}, .body = overflow});
  const std::int64_t rows_before = usage_rows("local");
  auto logged = std::make_shared<tavrin::test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {logged}}));
  HttpClientResponse failed = send(post_json("/v1/responses", {{"model", "local:gemma"}, {"stream", true}, {"input", "hi"}}));
  shutdown_logging();
  const std::vector<std::string> lines = logged->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[routing] llama compat r18: context overflow sent as response.failed"),
            lines.end())
      << "the conversion is in the log";
  EXPECT_EQ(usage_rows("local"), rows_before + 1) << "the failed response is a request too";
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.headers.get("content-type"), "text/event-stream");
  // Exactly the two events, nothing after them (no end marker).
  const std::string id_start = "event: response.created\ndata: {\"response\":{\"id\":\"";
  ASSERT_TRUE(failed.body.starts_with(id_start + "resp_overflow_")) << failed.body;
  const std::string id = failed.body.substr(id_start.size(), std::string("resp_overflow_").size() + 32);
  EXPECT_EQ(failed.body,
            "event: response.created\ndata: {\"response\":{\"id\":\"" + id +
                "\",\"object\":\"response\",\"status\":\"in_progress\"},\"type\":\"response.created\"}\n\n"
                "event: response.failed\ndata: {\"response\":{\"error\":{\"code\":\"context_length_exceeded\","
                "\"message\":\"too long\"},\"id\":\"" +
                id + "\",\"object\":\"response\",\"status\":\"failed\"},\"type\":\"response.failed\"}\n\n");
  HttpClientResponse whole = send(post_json("/v1/responses", {{"model", "local:gemma"}, {"input", "hi"}}));
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(whole.body, overflow);
  // An error body past the 64 KiB that are read for the check is no overflow: it passes on whole.
  const std::string padded = overflow.substr(0, overflow.size() - 2) + ",\"pad\":\"" + std::string(100'000, 'p') + "\"}}";
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 400, .headers = {{"Content-Type", "application/json"}}, .body = padded});
  HttpClientResponse large = send(post_json("/v1/responses", {{"model", "local:gemma"}, {"stream", true}, {"input", "hi"}}));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, padded);

  // An answer that breaks off before its end is a backend failure, streamed request or not.
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "application/json"}},
                                       .chunks = {R"({"output":[)"},
                                       .cut_after_chunks = true});
  for (const bool streamed : {false, true}) {
    HttpClientResponse cut =
        send(post_json("/v1/responses", {{"model", "local:gemma"}, {"stream", streamed}, {"input", "hi"}}));
    EXPECT_EQ(cut.status, 502) << streamed;
    EXPECT_EQ(cut.headers.get("content-type"), "application/json");
    const json error = json::parse(cut.body, nullptr, false);
    EXPECT_EQ(error["error"]["type"], "router_error") << cut.body;
    EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("backend error: ")) << cut.body;
  }
}

// What the gateway reports to the tracking an agent run registers, one line per report.
struct RecordingTracking {
  struct Tracker : RoutedRequestTracker {
    explicit Tracker(RecordingTracking& owner) : owner(owner) {}
    void route(std::string_view provider, std::optional<std::string_view> model) override {
      owner.note("route " + std::string(provider) + " " + std::string(model.value_or("-")));
    }
    void response(std::uint16_t status, const HttpHeaders& headers, std::optional<std::string_view> resolved) override {
      owner.note("response " + std::to_string(status) + " " + std::string(headers.get("x-request-id").value_or("-")) +
                 " " + std::string(resolved.value_or("-")));
    }
    void stage(std::string_view stage) override { owner.note("stage " + std::string(stage)); }
    RecordingTracking& owner;
  };
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
  void note(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  RecordingTracking() {
    g_route_services->set_request_tracking([this](std::string_view kind, const HttpHeaders& headers) -> std::shared_ptr<RoutedRequestTracker> {
      note("track " + std::string(kind) + " " + std::string(headers.get("x-tavrin-thread-id").value_or("-")));
      return std::make_shared<Tracker>(*this);
    });
  }
  ~RecordingTracking() { g_route_services->set_request_tracking({}); }
};

TEST_F(Gateway, ReportsEachResponsesRequestToTheRunTracking) {
  RecordingTracking tracking;
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 200,
                                       .headers = {{"Content-Type", "text/event-stream"}, {"x-request-id", "req-7"}},
                                       .chunks = {"data: {\"type\":\"response.completed\"}\n\n"}});
  HttpClientRequest r = post_json("/v1/responses", {{"model", "acme:up-model"}, {"stream", true}, {"input", "hi"}});
  r.set_header("x-tavrin-thread-id", "t-tracked");
  EXPECT_EQ(send(std::move(r)).status, 200);
  EXPECT_EQ(tracking.taken(), (std::vector<std::string>{"track chat t-tracked", "route acme up-model",
                                                        "response 200 req-7 -", "stage completed", "stage stream_ended"}));

  // A whole JSON answer that failed; then a request the gateway cannot route; then a dead backend.
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 500,
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"error":{"message":"boom"}})"});
  EXPECT_EQ(send(post_json("/v1/responses", {{"model", "acme:up-model"}})).status, 500);
  EXPECT_EQ(tracking.taken(), (std::vector<std::string>{"track chat -", "route acme up-model", "response 500 - -",
                                                        "stage response_failed", "stage body_received"}));
  HttpClientRequest review = post_json("/v1/responses", {{"model", "codex-auto-review"}});
  review.set_header("x-tavrin-routing-target", ":bad");
  EXPECT_EQ(send(std::move(review)).status, 400);
  EXPECT_EQ(tracking.taken(), (std::vector<std::string>{"track approval-review -", "stage routing_error"}));
  g_policy.decide = [](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    return provider_decision("https://127.0.0.1:1/v1", operation);
  };
  send(post_json("/v1/responses", {{"model", "acme:up-model"}}));
  EXPECT_EQ(tracking.taken(), (std::vector<std::string>{"track chat -", "route acme up-model", "stage transport_error"}));

  // The on-device route is noted with the model name the server is sent, not the model in use.
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url(""), operation);
    decision.provider_id = "local";
    decision.model = "gemma-4-e4b";
    decision.backend = providers::LocalChatEndpoint{upstream_.url(""), "gemma", std::nullopt};
    return decision;
  };
  EXPECT_EQ(send(post_json("/v1/responses", {{"model", "local:gemma"}})).status, 500);
  const std::vector<std::string> local = tracking.taken();
  ASSERT_GE(local.size(), 2u);
  EXPECT_EQ(local[1], "route local gemma");
}

TEST_F(Gateway, AWholeResponsesAnswerLeavesInOnePieceWithItsLengthAndItsUsage) {
  // The provider sends its JSON in two pieces; a caller that asked for no stream gets one body with its length.
  const std::string answer = R"({"id":"r1","object":"response","usage":{"input_tokens":3,"output_tokens":2}})";
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.headers = {{"Content-Type", "application/json"}},
                                       .chunks = {answer.substr(0, 10), answer.substr(10)}});
  HttpClientResponse whole = send(post_json("/v1/responses", {{"model", "acme:up-model"}, {"input", "hi"}}));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, answer);
  EXPECT_EQ(whole.headers.get("content-length"), std::optional<std::string_view>(std::to_string(answer.size())));
  EXPECT_FALSE(whole.headers.contains("transfer-encoding"));
  ASSERT_EQ(usage_rows("acme"), 1);
  auto counts = db_->connection().call_blocking([](database::Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT input_tokens, output_tokens FROM requests WHERE backend='acme'"));
    TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
    if (!row) return fail("no row");
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t input, statement.get_int64(0));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t output, statement.get_int64(1));
    return std::pair(input, output);
  });
  ASSERT_TRUE(counts) << counts.error().what();
  EXPECT_EQ(counts->first, 3);
  EXPECT_EQ(counts->second, 2);
}

// A whole answer is read before its relay starts; the time its body took still counts in the row's latency,
// as it does for an answer relayed as it comes. The provider sends the rest of its body, two seconds later on
// the router's clock, once the gateway has its head.
TEST_F(Gateway, AResponsesRowCountsItsLatencyFromTheUpstreamsHead) {
  auto clock = std::make_shared<tavrin::test::ManualClock>();
  g_policy.decide = [this, clock](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
    decision.clock = clock;
    return decision;
  };
  struct HeadGate : RoutedRequestTracker {
    explicit HeadGate(std::shared_ptr<tavrin::test::FakeGate> gate) : gate(std::move(gate)) {}
    void route(std::string_view, std::optional<std::string_view>) override {}
    void response(std::uint16_t, const HttpHeaders&, std::optional<std::string_view>) override { gate->open(); }
    void stage(std::string_view) override {}
    std::shared_ptr<tavrin::test::FakeGate> gate;
  };
  const std::string answer = R"({"id":"r1","object":"response"})";
  for (bool stream : {false, true}) {
    auto head_seen = std::make_shared<tavrin::test::FakeGate>();
    g_route_services->set_request_tracking(
        [head_seen](std::string_view, const HttpHeaders&) { return std::make_shared<HeadGate>(head_seen); });
    upstream_.on("POST", "/v1/responses",
                 tavrin::test::FakeReply{
                     .headers = {{"Content-Type", "application/json"}},
                     .stream = [answer, clock, head_seen](HttpStreamWriter& writer) -> boost::asio::awaitable<Status> {
                       if (Status written = co_await writer.write(answer.substr(0, 10)); !written) co_return written;
                       co_await tavrin::test::wait_at_gate(head_seen);
                       clock->advance(std::chrono::seconds(2));
                       co_return co_await writer.write_last(answer.substr(10));
                     }});
    HttpClientResponse whole =
        send(post_json("/v1/responses", {{"model", "acme:up-model"}, {"input", "hi"}, {"stream", stream}}));
    EXPECT_EQ(whole.body, answer);
  }
  g_route_services->set_request_tracking({});
  auto latencies = db_->connection().call_blocking([](database::Connection& c) -> Result<std::vector<double>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare("SELECT latency_ms FROM requests WHERE backend='acme' ORDER BY id"));
    std::vector<double> out;
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
      if (!row) return out;
      TAVRIN_ASSIGN_OR_RETURN(double latency, statement.get_double(0));
      out.push_back(latency);
    }
  });
  ASSERT_TRUE(latencies) << latencies.error().what();
  EXPECT_EQ(*latencies, (std::vector<double>{2000.0, 2000.0}));
}

TEST_F(Gateway, AProviderSilentBeforeOrWithinItsBodyIsCutByTheIdleLimit) {
  // Head, error body and whole JSON answer are each waited for as long as a silent stream's next chunk.
  SharedRoutingState state = start_gateway({50ms, 50ms});
  const std::uint16_t port = state->lock_blocking()->port;
  auto never = std::make_shared<tavrin::test::FakeGate>();
  const tavrin::test::FakeReply no_head{.delay = std::chrono::hours(1)};
  const tavrin::test::FakeReply head_without_body{.status = 503,
                                                  .headers = {{"Content-Type", "application/json"}},
                                                  .chunks = {"", "{}"},
                                                  .hold_after_first_chunk = never};
  const tavrin::test::FakeReply json_then_silence{.headers = {{"Content-Type", "application/json"}},
                                                  .chunks = {"{\"id\":", "1}"},
                                                  .hold_after_first_chunk = never};
  struct Case {
    std::string name, path;
    tavrin::test::FakeReply reply;
    int status;
    std::string body;  // a chat answer's whole body, or what a Responses caller got before the cut
    std::vector<std::string> reports;
    bool stream = true;
  };
  auto timed_out = [](int seconds) {
    return providers::sse_error_event("stream_timeout", "upstream stream: no data for " + std::to_string(seconds) + "s") +
           "data: [DONE]\n\n";
  };
  const std::vector<Case> cases = {
      {"chat, no head", "/v1/chat/completions", no_head, 200, timed_out(300), {}},
      {"chat, 503 head without body", "/v1/chat/completions", head_without_body, 200, timed_out(300), {}},
      {"responses, no head", "/v1/responses", no_head, 200, "", {"route acme up-model", "stage stream_timeout"}},
      {"responses, 503 head without body", "/v1/responses", head_without_body, 503, "",
       {"route acme up-model", "response 503 - -", "stage stream_timeout"}},
      {"responses, JSON answer falls silent", "/v1/responses", json_then_silence, 200, "{\"id\":",
       {"route acme up-model", "response 200 - -", "stage stream_timeout"}},
      // Held whole for its length, a JSON answer that falls silent is cut all the same.
      {"responses, whole JSON answer falls silent", "/v1/responses", json_then_silence, 200, "{\"id\":",
       {"route acme up-model", "response 200 - -", "stage stream_timeout"}, false},
  };
  RecordingTracking tracking;
  const std::int64_t before = usage_rows("acme");
  for (const auto& c : cases) {
    upstream_.on("POST", c.path, c.reply);
    auto opened = client_->open_blocking(post_json(
        c.path, {{"model", "auto"}, {"stream", c.stream}, {"messages", json::array()}, {"input", "hi"}}, port));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().what();
    EXPECT_EQ(opened->status(), c.status) << c.name;
    std::string body;
    Result<std::optional<std::string>> piece = std::optional<std::string>();
    while ((piece = opened->next_blocking()) && *piece) body += **piece;
    EXPECT_EQ(body, c.body) << c.name;
    // A chat caller gets the timeout as an event; a Responses caller's body is cut, event stream or not.
    EXPECT_EQ(piece.has_value(), c.path == "/v1/chat/completions") << c.name;
    std::vector<std::string> reports = tracking.taken();
    if (!reports.empty()) reports.erase(reports.begin());  // the "track" line
    EXPECT_EQ(reports, c.reports) << c.name;
  }
  // A caller that asked for the whole answer: the backend call is held to the same limits.
  for (const auto& [name, reply] : {std::pair{"no head", no_head}, std::pair{"503 head without body", head_without_body}}) {
    upstream_.on("POST", "/v1/chat/completions", reply);
    HttpClientResponse whole = send(post_json("/v1/chat/completions", {{"model", "auto"}, {"messages", json::array()}}, port));
    EXPECT_EQ(whole.status, 502) << name;
    const json answer = json::parse(whole.body, nullptr, false);
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("cloud complete stream: no data for 300s"))
        << name << ": " << whole.body;
  }
  ASSERT_TRUE(run_current_thread(shutdown_routing(state)));
  const auto rows = static_cast<std::int64_t>(cases.size());
  EXPECT_EQ(usage_rows("acme"), before + rows);
}

// An approval review logs one line per upstream answer, naming the model the decision chose and the one
// sent, and one line for a send that failed.
TEST_F(Gateway, AnApprovalReviewLogsEachSendWithTheModelItChose) {
  g_policy.decide = [this](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    return provider_decision(upstream_.url("/v1"), operation);
  };
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 429, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  auto review = [this] {
    HttpClientRequest r = post_json("/v1/responses", {{"model", "codex-auto-review"}, {"input", "x"}});
    r.set_header("x-tavrin-routing-target", "acme:up-model");
    return send(std::move(r));
  };
  auto count = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(review().status, 429);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "[approval-review] provider=acme requested=up-model resolved=Some(\"up-model\") status=429\n"), 1u) << err;

  g_policy.decide = [](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    return provider_decision("https://127.0.0.1:1/v1", operation);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(review().status, 502);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "[approval-review] provider request failed\n"), 1u) << err;
  EXPECT_EQ(count(err, "[approval-review] provider="), 0u) << err;
}

TEST_F(Gateway, RefusesRequestsItCannotRoute) {
  const std::string suffix =
      " Automatic review could not start. Switch to Ask for approval to retry with manual review.";
  g_policy.decide = [](const std::string&, const json&, bool) -> Result<RoutedRequest> {
    return fail("no provider is usable");
  };
  auto message = [](const HttpClientResponse& response) {
    return json::parse(response.body)["error"]["message"].get<std::string>();
  };
  HttpClientRequest review_request = post_json("/v1/responses", {{"model", "codex-auto-review"}, {"input", "x"}});
  review_request.set_header("x-tavrin-routing-target", "strategy:auto");
  HttpClientResponse review = send(std::move(review_request));
  EXPECT_EQ(review.status, 400);
  EXPECT_EQ(review.body, json({{"error", {{"message", "no provider is usable" + suffix}, {"type", "router_error"}}}}).dump());
  ASSERT_EQ(g_policy.calls.size(), 1u);
  EXPECT_EQ(std::get<0>(g_policy.calls[0]), "approval-review");
  EXPECT_FALSE(std::get<2>(g_policy.calls[0]));

  HttpClientRequest bad_target = post_json("/v1/responses", {{"model", "auto"}});
  bad_target.set_header("x-tavrin-routing-target", ":model");
  EXPECT_EQ(message(send(std::move(bad_target))),
            "The Responses request has no valid Tavrin routing target. Restart the app to refresh its provider "
            "configuration.");
  EXPECT_EQ(message(send(post_json("/v1/chat/completions", {{"model", "auto"}}))), "no provider is usable");
  HttpClientRequest not_json = request("POST", "/v1/responses");
  not_json.body = "{}";
  EXPECT_EQ(send(std::move(not_json)).status, 415);
  EXPECT_TRUE(upstream_.requests().empty());
}

// A body is read when its type says JSON in any case of its letters, with or without parameters; any other
// type is refused before routing.
TEST_F(Gateway, OnlyABodyTypedAsJsonIsRead) {
  g_policy.decide = [](const std::string&, const json&, bool) -> Result<RoutedRequest> { return fail("stop here"); };
  const std::pair<const char*, int> cases[] = {
      {"application/json", 400},         {"Application/JSON; charset=utf-8", 400}, {"application/vnd.api+json", 400},
      {"APPLICATION/LD+JSON;v=1", 400},  {"application/+json", 400},               {"text/plain", 415},
      {"application/jsonx", 415},        {"application/json+", 415},               {"text/x+json", 415},
      {"applicationx/json", 415},        {"application/+jso", 415},
  };
  for (const auto& [type, status] : cases) {
    for (const char* path : {"/v1/chat/completions", "/v1/responses"}) {
      HttpClientRequest typed = request("POST", path);
      typed.set_header("Content-Type", type);
      typed.body = R"({"model":"auto"})";
      EXPECT_EQ(send(std::move(typed)).status, status) << type << " " << path;
    }
  }
  EXPECT_EQ(g_policy.calls.size(), 10u);
}

TEST_F(Gateway, AThreadsStoredChoiceWinsOverTheCallersTarget) {
  auto inserted = db_->connection().call_blocking([](database::Connection& c) {
    return c.exec(
        "INSERT OR REPLACE INTO threads (id, model_json, created_at, last_message_at) VALUES "
        "('t-economy', '{\"kind\":\"strategy\",\"strategyId\":\"economy\"}', 0, 0), "
        "('t-empty-model', '{\"kind\":\"model\",\"providerId\":\"p\",\"modelId\":\"\"}', 0, 0), "
        "('t-broken', '{\"kind\":', 0, 0), "
        "('t-line-feed', '{\"kind\":\"strategy\",\"strategyId\":\"a\\nb\"}', 0, 0)");
  });
  ASSERT_TRUE(inserted) << inserted.error().what();
  g_policy.decide = [](const std::string&, const json&, bool) -> Result<RoutedRequest> { return fail("stop here"); };

  struct Case {
    std::string thread;
    std::string expected;  // the routed target, or the refusal message
  };
  const std::vector<Case> cases = {
      {"t-economy", "strategy:economy"},
      {"t-empty-model", "strategy:auto"},
      {"t-missing", "acme:caller"},
      {"t-broken", "Could not read thread routing from SQLite: "},
      {"t-line-feed", "Invalid stored routing target"},
  };
  for (const auto& c : cases) {
    g_policy.calls.clear();
    HttpClientRequest r = post_json("/v1/responses", {{"model", "auto-eco"}});
    r.set_header("x-tavrin-thread-id", c.thread);
    r.set_header("x-tavrin-routing-target", "acme:caller");
    HttpClientResponse response = send(std::move(r));
    const std::string message = json::parse(response.body)["error"]["message"];
    if (g_policy.calls.empty()) {
      EXPECT_TRUE(message.starts_with(c.expected)) << c.thread << ": " << message;
    } else {
      EXPECT_EQ(std::get<1>(g_policy.calls[0])["model"], c.expected) << c.thread;
    }
  }
}

TEST_F(Gateway, AMakerCloudSendAsksForSignIn) {
  g_policy.decide = [](const std::string&, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision;
    decision.backend = ProviderBackend{"https://cloud.invalid/v1/openrouter", "auto", "", std::string("acct"), true};
    decision.provider_id = "tavrin";
    decision.operation = "chat";
    return decision;
  };
  HttpClientResponse response = send(post_json("/v1/responses", {{"model", "tavrin:auto"}}));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body,
            R"({"error":{"code":"personal_sign_in_required","message":"personal_sign_in_required: Sign in to resume automations and cloud access."}})");
}

// A decision without a model to send forwards the body as it came, whatever JSON it is; one with a model
// needs an object to put it in (null becomes one).
TEST_F(Gateway, OnlyABodyThatTakesTheModelMustBeAnObject) {
  upstream_.on("POST", "/v1/responses",
               tavrin::test::FakeReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  struct Case {
    std::string model;  // the decision's
    std::string body;
    int status;
    std::optional<std::string> forwarded;
  };
  const std::vector<Case> cases = {
      {"", "[1,2]", 200, "[1,2]"},
      {"", "null", 200, "null"},
      {"", R"({"model":"caller-model"})", 200, R"({"model":"caller-model"})"},
      {"up-model", "[1,2]", 400, std::nullopt},
      {"up-model", "null", 200, R"({"model":"up-model"})"},
  };
  for (const Case& c : cases) {
    g_policy.decide = [this, model = c.model](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
      RoutedRequest decision = provider_decision(upstream_.url("/v1"), operation);
      std::get<ProviderBackend>(decision.backend).model = model;
      return decision;
    };
    const std::size_t before = upstream_.requests().size();
    HttpClientRequest r = request("POST", "/v1/responses");
    r.set_header("Content-Type", "application/json");
    r.set_header("x-tavrin-routing-target", "acme:up-model");
    r.body = c.body;
    EXPECT_EQ(send(std::move(r)).status, c.status) << c.model << " " << c.body;
    const auto recorded = upstream_.requests();
    if (c.forwarded) {
      ASSERT_EQ(recorded.size(), before + 1) << c.body;
      EXPECT_EQ(recorded.back().body, *c.forwarded);
    } else {
      EXPECT_EQ(recorded.size(), before) << c.body;
    }
  }
}

// A maker-cloud sender that passes the signed request on to `url` unsigned, noting what it was handed.
struct SeenMakerRequests {
  std::mutex mutex;
  std::vector<MakerChatRequest> requests;
};

Task<Result<MakerCloudReply>> pass_to(std::string url, std::shared_ptr<SeenMakerRequests> seen,
                                      MakerChatRequest request) {
  {
    std::lock_guard lock(seen->mutex);
    seen->requests.push_back(request);
  }
  Result<HttpClient> client = HttpClient::create({});
  if (!client) co_return std::unexpected(std::move(client).error());
  HttpClientRequest out("POST", std::move(url));
  out.set_header("Content-Type", "application/json");
  out.body = std::move(request.body);
  Result<HttpBodyStream> opened = co_await client->open(std::move(out));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_return MakerCloudReply{.response = std::move(*opened), .observe_chunk = {}, .note_success = {}};
}

// Only the maker cloud's resolved model (at most 200 visible bytes) and routing headers reach the caller
// and the usage row; its request goes as the Responses operation with the stream and turn-state headers.
TEST_F(Gateway, TheMakerCloudsResolvedModelAndRoutingHeadersAreRelayed) {
  auto seen = std::make_shared<SeenMakerRequests>();
  g_policy.decide = [this, seen](const std::string& operation, const json&, bool) -> Result<RoutedRequest> {
    RoutedRequest decision;
    ProviderBackend cloud{"https://cloud.invalid/v1/openrouter", "auto", "", std::string("acct"), true};
    const std::string url = upstream_.url("/v1/responses");
    cloud.maker_sender = [url, seen](MakerChatRequest request) { return pass_to(url, seen, std::move(request)); };
    decision.backend = std::move(cloud);
    decision.provider_id = "tavrin";
    decision.model = "auto";
    decision.requested_model = "tavrin:auto";
    decision.routing_method = "explicit";
    decision.operation = operation;
    return decision;
  };
  struct Case {
    std::string resolved;
    bool taken;
  };
  const std::vector<Case> cases = {{std::string(200, 'm'), true}, {std::string(201, 'm'), false}, {"a\x80", false}};
  for (const Case& c : cases) {
    upstream_.on("POST", "/v1/responses",
                 tavrin::test::FakeReply{.status = 200,
                                         .headers = {{"Content-Type", "text/event-stream"},
                                                     {"x-tavrin-resolved-model", c.resolved},
                                                     {"x-tavrin-routing-version", "v3"},
                                                     {"x-tavrin-routing-reason", "cheap"}},
                                         .chunks = {"data: {\"type\":\"response.completed\"}\n\n"}});
    HttpClientResponse reply = send(post_json("/v1/responses", {{"model", "tavrin:auto"}, {"stream", true}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("x-tavrin-routing-reason"), "cheap");
    EXPECT_EQ(reply.headers.get("x-tavrin-routing-version"), "v3");
    EXPECT_TRUE(reply.headers.contains("x-tavrin-resolved-model"));
    auto stored = db_->connection().call_blocking([](database::Connection& conn) -> Result<std::optional<std::string>> {
      TAVRIN_ASSIGN_OR_RETURN(auto statement,
                              conn.prepare("SELECT resolved_model FROM requests WHERE backend='tavrin' ORDER BY id DESC"));
      TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
      if (!row) return fail("no row");
      return statement.get_optional_text(0);
    });
    ASSERT_TRUE(stored) << stored.error().what();
    EXPECT_EQ(*stored, c.taken ? c.resolved : std::string("auto")) << c.resolved.size();
  }
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->requests.size(), cases.size());
  const MakerChatRequest& sent = seen->requests[0];
  EXPECT_EQ(sent.operation, MakerOperation::responses);
  EXPECT_EQ(json::parse(sent.body)["model"], "auto");
  EXPECT_NE(std::find(sent.headers.begin(), sent.headers.end(),
                      std::pair<std::string, std::string>("accept", "text/event-stream")),
            sent.headers.end());
}

TEST_F(Gateway, TheInternalRouteTakesTheHelperKey) {
  HttpClientRequest r = request("POST", "/internal/completion/cua", *helper_key());
  r.set_header("Content-Type", "application/json");
  r.body = "{}";
  HttpClientResponse response = send(std::move(r));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[{\"role\":\"assistant\"},{}]");
  EXPECT_EQ(g_policy.internal_calls, std::vector<std::string>{"cua"});
}

// A body nested past the parser's limit is refused like any text that is not JSON, on every route that reads one,
// and the gateway goes on serving.
TEST_F(Gateway, RefusesTooDeepBodiesAndStaysUp) {
  g_policy.decide = [](const std::string&, const json&, bool) -> Result<RoutedRequest> {
    return fail("no provider is usable");
  };
  const std::string refusal = "Failed to parse the request body as JSON";
  const std::pair<std::string, std::string> routes[] = {
      {"/v1/responses", router_key()},
      {"/v1/chat/completions", router_key()},
      {"/internal/completion/cua", *helper_key()}};
  // Arrays inside "input", which is itself one level inside the body.
  const std::pair<int, bool> depths[] = {{kMaxJsonDepth - 1, true}, {kMaxJsonDepth, false}, {30000, false}};
  for (const auto& [path, key] : routes) {
    for (const auto& [depth, accepted] : depths) {
      HttpClientRequest r = request("POST", path, key);
      r.set_header("Content-Type", "application/json");
      r.body = R"({"model":"auto","input":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
      HttpClientResponse response = send(std::move(r));
      if (accepted) {
        EXPECT_NE(response.body, refusal) << path << " " << depth;
      } else {
        EXPECT_EQ(response.status, 400) << path << " " << depth;
        EXPECT_EQ(response.body, refusal) << path << " " << depth;
      }
    }
  }
  EXPECT_EQ(send(request("GET", "/v1/models")).status, 200);
}

TEST_F(Gateway, StartsOnceAndWritesTheTestHooks) {
  // Serving already: another call succeeds without binding again.
  auto again = run_current_thread(start_routing_server(state_, fake_services()));
  EXPECT_TRUE(again);
  EXPECT_EQ(state_->lock_blocking()->port, port_);
  std::ifstream file(gateway_world().root / "hooks.json");
  json hooks = json::parse(file);
  EXPECT_EQ(hooks["router_key"], router_key());
  EXPECT_EQ(hooks["helper_key"], *helper_key());
  EXPECT_EQ(hooks["router_ca_pem"], local_tls::local_ca_pem());
  EXPECT_EQ(std::filesystem::status(gateway_world().root / "hooks.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(GatewayStart, ConcurrentStartsBindOnceAndAPortInUseIsReported) {
  (void)gateway_world();
  // A state the start-up handed no database to does not start.
  auto without = new_routing_state();
  without->lock_blocking()->port = 0;
  auto unopened = run_current_thread(start_routing_server(without, fake_services()));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().what(),
            "local_router_database_unavailable: Could not prepare the chat database: the app database is not open");
  EXPECT_EQ(unopened.error().code(), "local_router_database_unavailable");

  const database::app::AppDatabase db = test_database();
  auto state = gateway_state(db);
  auto both = run_current_thread([&]() -> Task<std::pair<Status, Status>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = boost::asio::co_spawn(executor, start_routing_server(state, fake_services()), boost::asio::use_awaitable);
    Status second = co_await start_routing_server(state, fake_services());
    Status first_result = co_await std::move(first);
    co_return std::make_pair(std::move(first_result), std::move(second));
  }());
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  const std::uint16_t port = state->lock_blocking()->port;
  EXPECT_NE(port, 0);

  // A second state asks for the port the first one serves on.
  auto other = gateway_state(db);
  other->lock_blocking()->port = port;
  auto refused = run_current_thread(start_routing_server(other, fake_services()));
  ASSERT_FALSE(refused);
  const std::string expected = "local_router_unavailable: Tavrin could not start its chat connection because local port " +
                               std::to_string(port) +
                               " is already in use. Quit other Tavrin instances, then reopen Tavrin and retry.";
  EXPECT_EQ(refused.error().what(), expected);
  EXPECT_EQ(other->lock_blocking()->last_router_start_error, expected);

  {
    auto routing = state->lock_blocking();
    routing->router_task->abort();
    routing->router_task->join_blocking();
  }
  // The stopped server's end closed its listener: the port is free at once.
  Status retried = run_current_thread(start_routing_server(other, fake_services()));
  EXPECT_TRUE(retried) << retried.error().what();
  auto routing = other->lock_blocking();
  EXPECT_FALSE(routing->last_router_start_error);
  routing->router_task->abort();
  routing->router_task->join_blocking();
}

// A start-up whose open of the chat database failed does not keep the gateway down: each start opens it
// again and serves once that open succeeds; a failed retry is told in its own words.
TEST(GatewayStart, EveryStartTriesAFailedDatabaseOpenAgain) {
  (void)gateway_world();
  auto state = new_routing_state({}, {}, Runtime::global().executor());
  int opens = 0;
  std::optional<database::app::AppDatabase> db;
  {
    auto routing = state->lock_blocking();
    routing->port = 0;
    routing->database = fail("database is locked");
    routing->reopen_database = [&opens, &db]() -> Task<Result<database::app::AppDatabase>> {
      ++opens;
      if (opens == 1) co_return fail("file is not a database");
      db.emplace(test_database());
      co_return *db;
    };
  }
  Status first = run_current_thread(start_routing_server(state, fake_services()));
  ASSERT_FALSE(first);
  const std::string expected =
      "local_router_database_unavailable: Could not prepare the chat database: file is not a database";
  EXPECT_EQ(first.error().what(), expected);
  EXPECT_EQ(state->lock_blocking()->last_router_start_error, expected);

  Status second = run_current_thread(start_routing_server(state, fake_services()));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(opens, 2);
  auto routing = state->lock_blocking();
  EXPECT_TRUE(routing->database);
  EXPECT_FALSE(routing->last_router_start_error);
  routing->router_task->abort();
  routing->router_task->join_blocking();
}

}  // namespace
}  // namespace tavrin::models::routing
