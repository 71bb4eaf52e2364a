// The signed exchange end to end: the caller's call_memory_bridge against a loopback HTTPS bridge.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "ipc/ipc_http.hpp"
#include "local_tls/local_tls.hpp"
#include "local_tls/transport.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "mcp_memory/memory_ipc.hpp"
#include "memory/infra/bridge/server.hpp"
#include "support/eventually.hpp"

namespace tavrin::mcp_memory {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// OpenSSL sets itself up on the thread of its first use; start it, and the local material, here.
class OpenSslOnMainThread : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)random_bytes(1);
    (void)local_tls::local_tls_material();
  }
};
[[maybe_unused]] ::testing::Environment* const g_openssl_environment =
    ::testing::AddGlobalTestEnvironment(new OpenSslOnMainThread);

struct Bridge {
  std::uint16_t port = 0;
  TaskHandle task;
  ~Bridge() {
    task.abort();
    task.join_blocking();
  }
};

std::unique_ptr<Bridge> serve(local_tls::LocalService service) {
  auto listener = local_tls::bind_loopback_listener(0);
  EXPECT_TRUE(listener.has_value());
  auto bridge = std::make_unique<Bridge>();
  bridge->port = listener->port;
  bridge->task = spawn_with_handle(Runtime::global().executor(),
                                   local_tls::serve_local_tls(std::move(*listener), std::move(service)), "bridge");
  return bridge;
}

// A bridge whose routes echo what they were given, plus a few fixed answers.
std::unique_ptr<Bridge> serve_echo(std::shared_ptr<ipc::SignedRequestState> state) {
  ipc::ExactRoutes routes;
  routes.add("POST", "/v1/memory/echo", [](const HttpRequest& request) -> Task<HttpResponse> {
    nlohmann::json seen;
    seen["body"] = request.body;
    seen["content_type"] = request.headers.get("content-type").value_or("");
    co_return HttpResponse::json(200, seen);
  });
  routes.add("GET", "/v1/memory/digest/cursor", [](const HttpRequest& request) -> Task<HttpResponse> {
    co_return HttpResponse::text(200, request.body.empty() ? "empty" : "body");
  });
  routes.add("POST", "/v1/memory/conflict", [](const HttpRequest&) -> Task<HttpResponse> {
    co_return HttpResponse::text(409, R"({"error":"taken"})");
  });
  routes.add("POST", "/v1/memory/binary", [](const HttpRequest&) -> Task<HttpResponse> {
    co_return HttpResponse::text(200, "\xff\xfe");
  });
  routes.add("POST", "/v1/memory/odd-status", [](const HttpRequest&) -> Task<HttpResponse> {
    co_return HttpResponse::empty(1000);
  });
  return serve(ipc::signed_local_service(std::move(state), routes.handler()));
}

std::shared_ptr<ipc::SignedRequestState> new_state() {
  return *memory::infra::bridge::new_signed_request_state(kSecret);
}

Result<MemoryBridgeOutcome> call(std::uint16_t port, std::string method, std::string path,
                                 nlohmann::json body = nlohmann::json::object(), std::string secret = kSecret,
                                 std::string ca = local_tls::local_ca_pem()) {
  return run_current_thread(call_memory_bridge(port, std::move(method), std::move(path), std::move(body),
                                               std::move(ca), std::move(secret)));
}

HttpClient raw_client() {
  auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
  config->total_timeout = 20s;
  return *HttpClient::create(*config);
}

TEST(CallMemoryBridge, RoundTripsBodyAndStatusThroughTheSealedExchange) {
  auto bridge = serve_echo(new_state());
  nlohmann::json args;
  args["query"] = "what did I do on Monday?";
  auto echoed = call(bridge->port, "POST", "/v1/memory/echo", args);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().what();
  EXPECT_EQ(echoed->status, 200);
  const auto seen = nlohmann::json::parse(echoed->body);
  EXPECT_EQ(nlohmann::json::parse(seen["body"].get<std::string>()), args);
  EXPECT_EQ(seen["content_type"], "application/json");

  // GET carries an envelope whose sealed body is empty.
  auto cursor = call(bridge->port, "GET", "/v1/memory/digest/cursor", args);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().what();
  EXPECT_EQ(cursor->body, "empty");

  // The route's own failures are outcomes, not errors.
  auto conflict = call(bridge->port, "POST", "/v1/memory/conflict");
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->status, 409);
  EXPECT_EQ(conflict->body, R"({"error":"taken"})");
  auto missing = call(bridge->port, "POST", "/v1/memory/nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  auto wrong_method = call(bridge->port, "PUT", "/v1/memory/echo");
  ASSERT_TRUE(wrong_method.has_value());
  EXPECT_EQ(wrong_method->status, 405);
}

TEST(CallMemoryBridge, FailsWithTheMemoryToolsTexts) {
  auto state = new_state();
  auto bridge = serve_echo(state);
  auto closed = local_tls::bind_loopback_listener(0);
  ASSERT_TRUE(closed.has_value());
  const std::uint16_t closed_port = closed->port;
  closed->fd.reset();

  struct Case {
    const char* name;
    std::uint16_t port;
    const char* path;
    std::string secret;
    std::string ca;
    std::string error;
  };
  const std::string ca = local_tls::local_ca_pem();
  const Case cases[] = {
      {"another secret", bridge->port, "/v1/memory/echo", std::string(64, '0'), ca,
       "Memory bridge authentication failed. Restart Tavrin."},
      {"no trust anchor", bridge->port, "/v1/memory/echo", kSecret, "", "Invalid local TLS trust anchor. Restart Tavrin."},
      {"two trust anchors", bridge->port, "/v1/memory/echo", kSecret, ca + ca,
       "Invalid local TLS trust anchor. Restart Tavrin."},
      {"secret not hex", bridge->port, "/v1/memory/echo", std::string(64, 'z'), ca, "Invalid IPC secret"},
      {"body not text", bridge->port, "/v1/memory/binary", kSecret, ca, "Invalid memory text"},
      {"status out of range", bridge->port, "/v1/memory/odd-status", kSecret, ca, "Invalid memory status"},
  };
  for (const Case& c : cases) {
    auto outcome = call(c.port, "POST", c.path, nlohmann::json::object(), c.secret, c.ca);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().what(), c.error) << c.name;
  }

  auto unreachable = call(closed_port, "POST", "/v1/memory/echo");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().what().starts_with("could not reach memory: ")) << unreachable.error().what();

  nlohmann::json too_big;
  too_big["text"] = std::string(kMaxMemoryRequestBody, 'x');
  auto oversized = call(bridge->port, "POST", "/v1/memory/echo", too_big);
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().what(), "IPC request exceeds limit");

  nlohmann::json not_utf8;
  not_utf8["text"] = "\xff";
  auto unencodable = call(bridge->port, "POST", "/v1/memory/echo", not_utf8);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_EQ(unencodable.error().what(), "Cannot encode memory request");

  for (std::size_t i = state->replay_entries(); i < ipc::kReplayCapacity; ++i) {
    auto sealed = seal_memory_request(kSecret, "POST", "/x", byte_view("{}"));
    ASSERT_TRUE(ipc::open_signed_request(*state, "POST", "/x", *sealed));
  }
  auto busy = call(bridge->port, "POST", "/v1/memory/echo");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().what(), "Memory bridge is temporarily busy. Retry after its replay-protection window clears.");
}

TEST(SignedLocalService, RefusesReplaysRetargetedEnvelopesAndOversizedBodiesOnTheWire) {
  auto bridge = serve_echo(new_state());
  const HttpClient client = raw_client();
  const std::string base = "https://127.0.0.1:" + std::to_string(bridge->port);
  auto sealed = seal_memory_request(kSecret, "POST", "/v1/memory/echo", byte_view("{}"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().what();

  auto send = [&](std::string method, std::string path, std::string body) {
    HttpClientRequest request(std::move(method), base + path);
    request.body = std::move(body);
    auto response = client.send_blocking(std::move(request));
    EXPECT_TRUE(response.has_value()) << response.error().what();
    return response ? response->status : 0;
  };
  const std::string envelope = envelope_to_json(*sealed);
  EXPECT_EQ(send("POST", "/v1/memory/ingest", envelope), 401);
  EXPECT_EQ(send("PUT", "/v1/memory/echo", envelope), 401);
  EXPECT_EQ(send("POST", "/v1/memory/echo", envelope), 200);
  EXPECT_EQ(send("POST", "/v1/memory/echo", envelope), 401);
  EXPECT_EQ(send("POST", "/v1/memory/echo", std::string(ipc::kMaxSignedRequestEnvelope + 1, ' ')), 400);
  // Unknown paths, and methods the routes do not know, are not revealed to a caller without an envelope.
  EXPECT_EQ(send("GET", "/v1/memory/nowhere", ""), 401);
  EXPECT_EQ(send("PROPFIND", "/v1/memory/echo", ""), 401);
  EXPECT_EQ(send("TRACE", "/", ""), 401);
}

// A bridge state on a scratch database: the health check reads none of it.
std::shared_ptr<const memory::infra::bridge::BridgeState> scratch_state() {
  auto handle = database::DatabaseHandle::open(":memory:");
  EXPECT_TRUE(handle) << handle.error().what();
  database::vault::Db db(*handle);
  return std::make_shared<const memory::infra::bridge::BridgeState>(memory::infra::bridge::BridgeState{
      .db = db, .timeline = *handle, .vault = memory::new_vault_handle(db, "/nonexistent"), .vault_folder = "/nonexistent",
      .embedder = {},
      .raw_log_dir = "/nonexistent/raw/logs", .sync = {}});
}

TEST(BuildMemoryRouter, ServesTheHealthCheckOpenlyAndRefusesABadSecret) {
  auto state = scratch_state();
  const std::weak_ptr<const memory::infra::bridge::BridgeState> kept = state;
  auto service = memory::infra::bridge::build_memory_router(std::move(state), kSecret);
  ASSERT_TRUE(service.has_value()) << service.error().what();
  auto bridge = serve(std::move(*service));
  const HttpClient client = raw_client();
  const std::string base = "https://127.0.0.1:" + std::to_string(bridge->port);
  auto health = client.send_blocking(HttpClientRequest("GET", base + "/healthz"));
  ASSERT_TRUE(health.has_value()) << health.error().what();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"ok":true,"service":"tavrin-memory-bridge"})");
  EXPECT_EQ(client.send_blocking(HttpClientRequest("GET", base + "/healthz?x=1"))->status, 200);
  EXPECT_EQ(client.send_blocking(HttpClientRequest("HEAD", base + "/healthz"))->status, 401);

  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g')}) {
    auto refused = memory::infra::bridge::build_memory_router(scratch_state(), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().what(), "Invalid IPC secret");
  }
  // The last connection's task lets go of the state (and its database thread) only after its answer went
  // out, on the runtime's thread: the test waits for it rather than leave the thread to the next suite.
  bridge.reset();
  EXPECT_TRUE(test::eventually([&] { return kept.expired(); }));
}

}  // namespace
}  // namespace tavrin::mcp_memory
