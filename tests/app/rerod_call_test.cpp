// `rerod_call` on the program's managed integration service, a saved Rerod connection and a scripted
// provider session: an accepted write is sent once under the connection's operation, a declined one never,
// and a read-only tool runs at once.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/integration_bridge.hpp"
#include "core/crypto.hpp"
#include "database/app/app_records_fixture.hpp"
#include "database/app/secrets.hpp"
#include "database/engine/engine.hpp"
#include "integrations/managed/service.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::app {
namespace {

using namespace integrations::managed;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kRerodId = "8123456789abcdef0123456789abcdef";

struct RerodProvider {
  std::vector<json> tools = {
      json::parse(R"({"name":"create_item","description":"Make an item","inputSchema":{"type":"object"}})"),
      json::parse(R"({"name":"list_items","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}})")};
  std::vector<std::string> calls;  // the tools/call requests, tool and arguments
};

class RerodSession final : public ProviderSession {
 public:
  explicit RerodSession(std::shared_ptr<RerodProvider> provider) : provider_(std::move(provider)) {}
  Task<std::expected<std::vector<json>, IntegrationRequestError>> list_tools() override { co_return provider_->tools; }
  Task<std::expected<json, IntegrationRequestError>> call_tool(std::string name, json arguments,
                                                               std::function<void()> on_sent) override {
    on_sent();
    provider_->calls.push_back(name + " " + arguments.dump());
    co_return json::parse(R"({"content":[{"text":"made","type":"text"}]})");
  }
  Task<Status> close() override { co_return Status{}; }

 private:
  std::shared_ptr<RerodProvider> provider_;
};

class RerodCall : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override {
    // OpenSSL set up on the main thread, not on the database's, which outlives the exit handlers.
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    ASSERT_NO_FATAL_FAILURE(open());
    exec(std::string("INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, "
                     "created_at, updated_at, region, credential_enabled) VALUES ('") +
         kRerodId + "','rerod','Work','oauth','read_write','2026-01-01T00:00:00+00:00','t',NULL,1)");
    auto key = db().secret_store()->credential_key();
    const std::string document =
        R"({"provider_id":"rerod","auth_method":"oauth","access_mode":"read_write","region":null,"credential":{"type":"oauth","credentials":{"client_id":"c"},"client_secret":null}})";
    auto stored = db().connection().call_blocking([&](database::Connection& c) {
      return database::app::put_secret(c, *key, std::string("integrations.connection.") + kRerodId, document);
    });
    ASSERT_TRUE(stored) << stored.error().what();

    CatalogueSettings settings = program_catalogue_settings();
    settings.origins["REROD"] = "https://rerod.example";
    settings.web_base_url = "https://web.example";
    settings.rerod_issuer = "https://auth.example";
    ManagedServices services{.catalogue = std::make_shared<const IntegrationCatalogue>(settings),
                             .database = [this]() -> Result<database::app::AppDatabase> { return db(); },
                             .clock = std::make_shared<test::ManualClock>(),
                             .trust = {},
                             .timings = {}};
    services.connect = [provider = provider_](ProviderTarget) -> Task<Result<std::unique_ptr<ProviderSession>>> {
      co_return std::make_unique<RerodSession>(provider);
    };
    service_ = std::make_shared<ManagedIntegrationService>(std::move(services));
    // As the program's rerod_call does before its first lookup.
    Status started = run_current_thread(service_->ensure_started());
    ASSERT_TRUE(started) << started.error().what();
  }

  // One rerod_call; the chat answers `answer` when the approval request appears.
  std::string call(std::string tool, std::optional<integrations::ApprovalDecision> answer) {
    integrations::ProtectedFlowServices services{
        .connections = managed_protected_connections(service_),
        .approvals = approvals_,
        .records = {.database = db(), .clock = shared_real_clock(), .events = {}},
        .translate = {},
        .clock = shared_real_clock(),
    };
    integrations::ProtectedRunContext run{
        .run_id = "turn-1",
        .run_key = "run-1",
        .call_id = "call-1",
        .cancel = CancelToken(),
        .send_chunk =
            [&, answer](ordered_json chunk) -> Status {
              ++chunks_;
              if (answer && !chunk["data"].contains("resolved")) {
                answered_ = integrations::respond_to_pending_approval(services, chunk["id"].get<std::string>(), *answer);
              }
              return {};
            },
        .attended = true,
    };
    auto outcome = run_current_thread(integrations::run_protected_action(
        services, std::move(run), kRerodId, std::move(tool), ordered_json::parse(R"({"b":1,"a":{"d":1,"c":2}})")));
    return outcome ? outcome->dump() : outcome.error().what();
  }
  std::string rows() {
    return value("SELECT coalesce(group_concat(decision || '/' || state, ' '), 'none') FROM integration_actions");
  }

  std::shared_ptr<RerodProvider> provider_ = std::make_shared<RerodProvider>();
  std::shared_ptr<ManagedIntegrationService> service_;
  std::shared_ptr<integrations::PendingApprovals> approvals_ = std::make_shared<integrations::PendingApprovals>();
  int chunks_ = 0;
  Status answered_;
};

TEST_F(RerodCall, AnAcceptedWriteIsSentOnceADeclinedOneNeverAndAReadOnlyToolAtOnce) {
  EXPECT_EQ(call("create_item", integrations::ApprovalDecision::accept), R"({"content":[{"text":"made","type":"text"}]})");
  EXPECT_TRUE(answered_);
  EXPECT_EQ(provider_->calls, (std::vector<std::string>{R"(create_item {"a":{"c":2,"d":1},"b":1})"}));
  EXPECT_EQ(rows(), "approved/succeeded");

  EXPECT_EQ(call("create_item", integrations::ApprovalDecision::cancel),
            "The Rerod operation was declined. Do not retry this action.");
  EXPECT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(rows(), "approved/succeeded denied/denied");

  chunks_ = 0;
  EXPECT_EQ(call("list_items", std::nullopt), R"({"content":[{"text":"made","type":"text"}]})");
  EXPECT_EQ(provider_->calls.size(), 2u);
  EXPECT_EQ(chunks_, 0) << "no approval asked";
  EXPECT_EQ(rows(), "approved/succeeded denied/denied") << "no row for a read-only tool";
}

}  // namespace
}  // namespace tavrin::app
