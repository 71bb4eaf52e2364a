// The memory bridge as the desktop program starts it: credentials stored for the tool process, HTTPS on
// 127.0.0.1, sealed requests admitted and everything else refused before a route runs.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "core/time.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/vault/migrations.hpp"
#include "local_tls/local_tls.hpp"
#include "mcp_memory/bridge_client.hpp"
#include "mcp_memory/memory_ipc.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/vault/raw_log.hpp"
#include "status_cells/cells.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::infra::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BridgeService : public ::testing::Test {
 protected:
  BridgeService() {
    runtime_.start(2);
    (void)local_tls::local_tls_material();
    auto handle = database::DatabaseHandle::open(":memory:");
    EXPECT_TRUE(handle) << handle.error().what();
    database::vault::Db db(*handle);
    auto migrated = run_current_thread(db.call(
        [](database::Connection& c) { return database::run_migrations(c, database::vault::MEMORY_MIGRATIONS); }));
    EXPECT_TRUE(migrated) << migrated.error().what();
    state_ = std::make_shared<const BridgeState>(BridgeState{
        .db = db,
        .timeline = *handle,
        .vault = new_vault_handle(db, temp_.path()),
        .vault_folder = temp_.path(),
        .embedder = {},
        .raw_log_dir = raw_logs_dir(temp_.path()),
        .sync = {},
    });
  }
  ~BridgeService() override {
    if (running_) {
      running_->serving.abort();
      running_->serving.join_blocking();
    }
  }

  void start() {
    auto started = run_current_thread(start_memory_bridge(runtime_.executor(), state_, store_));
    ASSERT_TRUE(started) << started.error().what();
    running_ = std::move(*started);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(running_->credentials.port); }
  static HttpClient client() {
    auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
    config->total_timeout = 20s;
    return *HttpClient::create(*config);
  }

  Runtime runtime_;  // serves the bridge
  test::TempDir temp_{"tavrin-bridge-service"};
  test::MemorySecretStore store_;
  std::shared_ptr<const BridgeState> state_;
  std::optional<RunningBridge> running_;
};

TEST_F(BridgeService, StoresItsCredentialsAndServesTheMemoryTools) {
  start();
  const mcp_memory::MemoryBridge& credentials = running_->credentials;
  ASSERT_TRUE(store_.values.contains("memory.bridge"));
  json stored = json::parse(store_.values["memory.bridge"]);
  EXPECT_EQ(store_.values["memory.bridge"].substr(0, 12), R"({"version":3)");
  EXPECT_EQ(stored["port"], credentials.port);
  EXPECT_EQ(stored["secret"], credentials.secret);
  EXPECT_EQ(stored["ca_certificate"], local_tls::local_tls_material().ca.certificate_pem);
  EXPECT_EQ(credentials.secret.size(), 64u);
  EXPECT_EQ(credentials.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto cell = status::status_cell(kBridgeCell);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(status::status_cell_healthy(kBridgeCell));

  auto call = [&](std::string method, std::string path, json body) {
    auto outcome = run_current_thread(mcp_memory::call_memory_bridge(
        credentials.port, std::move(method), std::move(path), std::move(body), credentials.ca_certificate,
        credentials.secret));
    EXPECT_TRUE(outcome) << outcome.error().what();
    return outcome.value_or(mcp_memory::MemoryBridgeOutcome{});
  };
  auto ingested = call("POST", "/v1/memory/ingest", {{"text", "over the wire"}, {"ts", "2026-01-05T08:00:00Z"}});
  EXPECT_EQ(ingested.status, 200);
  EXPECT_EQ(ingested.body, R"({"ok":true,"ts":"2026-01-05T08:00:00Z"})");
  auto page = call("POST", "/v1/memory/log/get", {{"since", "2026-01-01T00:00:00Z"}});
  EXPECT_EQ(json::parse(page.body)["events"][0]["text"], "over the wire");
  EXPECT_EQ(call("GET", "/v1/memory/digest/cursor", json::object()).body, R"({"last_ts":"1970-01-01T00:00:00Z"})");
  // A route's refusal travels sealed; the record reader's text with it.
  auto refused = call("POST", "/v1/memory/ingest", json::object());
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << refused.body;
  EXPECT_EQ(call("POST", "/v1/memory/nowhere", json::object()).status, 404);

  // A new start is a new port and secret.
  const std::string first_secret = credentials.secret;
  running_->serving.abort();
  running_->serving.join_blocking();
  start();
  EXPECT_NE(running_->credentials.secret, first_secret);
  EXPECT_EQ(json::parse(store_.values["memory.bridge"])["secret"], running_->credentials.secret);
}

TEST_F(BridgeService, RefusesUnsealedStaleFutureReplayedAndTamperedRequests) {
  start();
  const HttpClient http = client();
  const std::string secret = running_->credentials.secret;
  const auto now = static_cast<std::uint64_t>(now_epoch_ms() / 1000);
  auto seal = [&](std::string_view method, std::string_view path, std::uint64_t timestamp,
                  const std::string& key = "") {
    json payload = json::object();
    payload["timestamp"] = timestamp;
    payload["body"] = base64_encode(byte_view(std::string_view(R"({"text":"x"})")));
    const std::string text = payload.dump();
    return envelope_to_json(*seal_envelope(*parse_ipc_key(key.empty() ? secret : key),
                                           mcp_memory::memory_ipc_aad(method, path), byte_view(text)));
  };
  auto post = [&](std::string method, std::string path, std::string body) {
    HttpClientRequest request(method, base() + path);
    request.set_header("content-type", "application/json");
    request.body = std::move(body);
    auto answer = http.send_blocking(std::move(request));
    EXPECT_TRUE(answer) << answer.error().what();
    return answer ? answer->status : 0;
  };
  std::string tampered = seal("POST", "/v1/memory/ingest", now);
  const auto cipher = tampered.find(R"("ciphertext":")") + 14;
  tampered[cipher] = tampered[cipher] == 'A' ? 'B' : 'A';
  const std::string replayed = seal("POST", "/v1/memory/ingest", now);

  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
  };
  const Case cases[] = {
      {"unsealed JSON", "POST", "/v1/memory/ingest", R"({"text":"x"})", 401},
      {"an empty body", "POST", "/v1/memory/ingest", "", 401},
      {"stale", "POST", "/v1/memory/ingest", seal("POST", "/v1/memory/ingest", now - 400), 401},
      {"from the future", "POST", "/v1/memory/ingest", seal("POST", "/v1/memory/ingest", now + 60), 401},
      {"tampered", "POST", "/v1/memory/ingest", tampered, 401},
      {"under another key", "POST", "/v1/memory/ingest",
       seal("POST", "/v1/memory/ingest", now, std::string(64, 'a')), 401},
      {"sealed for another path", "POST", "/v1/memory/ingest", seal("POST", "/v1/memory/recall", now), 401},
      {"sealed for another method", "PUT", "/v1/memory/digest/cursor", seal("GET", "/v1/memory/digest/cursor", now),
       401},
      {"fresh", "POST", "/v1/memory/ingest", replayed, 200},
      {"replayed", "POST", "/v1/memory/ingest", replayed, 401},
      {"an open health check", "GET", "/healthz", "", 200},
      {"HEAD on the health check needs an envelope", "HEAD", "/healthz", "", 401},
      {"POST on the health check needs an envelope", "POST", "/healthz", "", 401},
      {"/healthz/ is not the health check", "GET", "/healthz/", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.method, c.path, c.body), c.status);
  }
  // Only the fresh request reached the route.
  auto events = read_log_events(state_->raw_log_dir);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
}

TEST_F(BridgeService, AFailedCredentialWriteIsReportedOnTheStatusCell) {
  store_.broken_writes = true;
  auto started = run_current_thread(start_memory_bridge(runtime_.executor(), state_, store_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().what(), "Could not store a credential");
  auto cell = status::status_cell(kBridgeCell);
  ASSERT_TRUE(cell);
  EXPECT_FALSE(status::status_cell_healthy(kBridgeCell));
  ASSERT_TRUE(cell->last_error);
  EXPECT_EQ(cell->last_error->message, "Could not store a credential");
}

}  // namespace
}  // namespace tavrin::memory::infra::bridge
