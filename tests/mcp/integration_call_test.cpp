// The integration tools' calls against a loopback bridge that speaks the sealed wire format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/cancellation.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_integration_bridge.hpp"
#include "integrations/bridge_server.hpp"
#include "integrations/bridge_tools.hpp"
#include "local_tls/local_tls.hpp"
#include "mcp/integration_call.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/own_process.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
using test::IntegrationBridgeAnswer;

const std::string kUnavailable = "Integration bridge is unavailable. Open or restart Tavrin.";
const std::string kUnreachable =
    "Integration bridge is unavailable. Open or restart Tavrin; check the provider before retrying an action.";
const std::string kUnauthenticated =
    "Cannot authenticate the integration bridge response. Restart Tavrin; check the provider before retrying an "
    "action.";

class IntegrationToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    store_.values["integrations.bridge"] = bridge_.descriptor();
  }
  ToolOutcome call(std::string name, json arguments = json::object()) {
    return run_current_thread(call_integration_bridge(std::move(name), std::move(arguments), store_, tasks_));
  }
  std::string failure(std::string name, json arguments = json::object()) {
    ToolOutcome outcome = call(std::move(name), std::move(arguments));
    return outcome ? "succeeded: " + outcome->dump() : outcome.error().what();
  }
  void answer(IntegrationBridgeAnswer answer) {
    bridge_.answer_with([answer](const test::SeenBridgeRequest&) { return answer; });
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& seen : bridge_.requests()) out.push_back(seen.path);
    return out;
  }

  test::FakeIntegrationBridge bridge_;
  test::MemorySecretStore store_;
  std::shared_ptr<BridgeBackgroundTasks> tasks_ = std::make_shared<BridgeBackgroundTasks>();
};

TEST_F(IntegrationToolCalls, SealsTheCallAndReturnsTheDesktopsAnswer) {
  bridge_.answer_with([](const test::SeenBridgeRequest& seen) {
    return IntegrationBridgeAnswer{.response = {{"status", "success"}, {"data", seen.request}}};
  });
  const json arguments = {{"connection_id", "c-1"}, {"tool", "create_issue"}, {"unknown", {1, 2}}};
  ToolOutcome outcome = call("integrations.call", arguments);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->at("name"), "integrations.call");
  EXPECT_EQ(outcome->at("arguments"), arguments) << "arguments travel unchanged";
  const std::string id = outcome->at("request_id").get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(call("integrations.list")->at("request_id"), id) << "a fresh id per call";

  answer({.response = {{"status", "error"}, {"data", "Linear is not connected."}}});
  EXPECT_EQ(failure("integrations.list"), "Linear is not connected.");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v2/tools", "/v2/tools", "/v2/tools"})) << "no cancel after a reply";
}

TEST_F(IntegrationToolCalls, NoUsableDescriptorSendsNothing) {
  json descriptor = json::parse(bridge_.descriptor());
  auto with = [&](const char* key, json value) {
    json changed = descriptor;
    changed[key] = std::move(value);
    return changed.dump();
  };
  struct Case {
    std::optional<std::string> stored;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kUnavailable},
      {"{", kUnavailable},
      {with("version", 2), kUnavailable},
      {with("port", 0), kUnavailable},
      {with("secret", "c2hvcnQ="), kUnavailable},
      {with("secret", "not base64"), kUnavailable},
      {with("ca_certificate", "nothing"), "Invalid local TLS trust anchor. Restart Tavrin."},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      store_.values["integrations.bridge"] = *c.stored;
    } else {
      store_.values.erase("integrations.bridge");
    }
    EXPECT_EQ(failure("integrations.list"), c.text) << c.stored.value_or("absent");
  }
  store_.values["integrations.bridge"] = bridge_.descriptor();
  store_.broken_reads = true;
  EXPECT_EQ(failure("integrations.list"), "Could not read a stored credential");
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST_F(IntegrationToolCalls, TheRequestLimitIsOneMebibyteOfSealedJson) {
  // {"request_id":"<32>","name":"integrations.call","arguments":{"v":"<n>"}}
  const std::size_t overhead = std::string(R"({"request_id":"","name":"integrations.call","arguments":{"v":""}})").size() + 32;
  const std::size_t fits = kBridgeRequestLimit - overhead;
  answer({});
  EXPECT_EQ(failure("integrations.call", {{"v", std::string(fits, 'x')}}), "succeeded: null");
  EXPECT_EQ(failure("integrations.call", {{"v", std::string(fits + 1, 'x')}}),
            "Integration bridge message exceeds its size limit");
  EXPECT_EQ(bridge_.requests().size(), 1u);
}

TEST_F(IntegrationToolCalls, EveryFailureAfterSendingCancelsTheRequest) {
  struct Case {
    IntegrationBridgeAnswer answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.http_status = 502, .raw_http_body = "bad gateway"},
       "Integration bridge rejected the request (502). Check the provider before retrying an action."},
      {{.raw_http_body = "not an envelope"}, kUnauthenticated},
      {{.raw_http_body = std::string(kBridgeReplyBodyLimit + 1, ' ')}, kUnauthenticated},
      {{.bound_to_another_request = true}, kUnauthenticated},
      {{.response = {{"status", "maybe"}, {"data", 1}}}, kUnauthenticated},
      {{.response = json::array()}, kUnauthenticated},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    const std::size_t before = bridge_.requests().size();
    std::string text;
    std::vector<test::SeenBridgeRequest> seen;
    run_current_thread([&]() -> Task<void> {
      ToolOutcome outcome = co_await call_integration_bridge("integrations.call", json::object(), store_, tasks_);
      text = outcome ? "succeeded" : outcome.error().what();
      // The cancel runs in the background on this runtime: wait for it here.
      auto waiting = [this, before] { return bridge_.wait_for_requests(before + 2); };
      (void)co_await run_blocking(std::move(waiting));
    }());
    EXPECT_EQ(text, c.text);
    seen = bridge_.requests();
    ASSERT_EQ(seen.size(), before + 2) << c.text;
    EXPECT_EQ(seen.back().path, "/v2/cancel");
    EXPECT_EQ(seen.back().request, json({{"request_id", seen[before].request["request_id"]}}));
  }
}

TEST_F(IntegrationToolCalls, AnAbandonedCallIsCancelledOnTheBridge) {
  answer({.hold = true});
  CancellationSignal abandon;
  std::thread agent([this, abandon] {
    (void)bridge_.wait_for_requests(1);
    abandon.fire();
  });
  ToolOutcome outcome;
  std::vector<test::SeenBridgeRequest> seen;
  const json arguments = {{"tool", "send"}};
  run_current_thread([&]() -> Task<void> {
    // Raced against the agent's cancellation as the server road races every call.
    using namespace boost::asio::experimental::awaitable_operators;
    Task<ToolOutcome> calling = call_integration_bridge("integrations.call", arguments, store_, tasks_);
    auto winner = co_await (std::move(calling) || abandon.wait());
    outcome = winner.index() == 0 ? std::get<0>(winner) : ToolOutcome(fail(std::string("Tool call cancelled")));
    auto waiting = [this] { return bridge_.wait_for_requests(2); };
    (void)co_await run_blocking(std::move(waiting));
  }());
  agent.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), "Tool call cancelled");
  seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v2/cancel");
  EXPECT_EQ(seen[1].request["request_id"], seen[0].request["request_id"]);
}

// What the calls below did wrong with TAVRIN_EXTRA_CA_FILE set, or nothing. The variable is set before any
// thread starts and kept, so this runs alone in a process of its own.
std::string calls_under_an_extra_ca_file() {
  test::TempDir folder("tavrin-bridge-ca");
  const std::filesystem::path ca_file = folder / "stand-in-ca.pem";
  test::ScopedEnv extra_ca("TAVRIN_EXTRA_CA_FILE", ca_file.string());
  extra_ca.keep();
  std::string wrong;
  {
    test::FakeIntegrationBridge bridge;
    bridge.answer_with([](const test::SeenBridgeRequest&) { return IntegrationBridgeAnswer{}; });
    test::MemorySecretStore store;
    store.values["integrations.bridge"] = bridge.descriptor();
    auto call = [&] {
      ToolOutcome outcome = run_current_thread(call_integration_bridge("integrations.list", json::object(), store, nullptr));
      return outcome ? "succeeded: " + outcome->dump() : outcome.error().what();
    };
    // A file that is not there yet has nothing to do with the bridge's own authority.
    if (std::string text = call(); text != "succeeded: null") wrong += "with the file missing: " + text + "\n";

    // The bridge's certificate is trusted through the file alone: the descriptor names another authority.
    test::FakeHttpServer other({.tls = true});
    json descriptor = json::parse(bridge.descriptor());
    descriptor["ca_certificate"] = other.certificate_pem();
    store.values["integrations.bridge"] = descriptor.dump();
    std::ofstream(ca_file) << json::parse(bridge.descriptor())["ca_certificate"].get<std::string>();
    const std::size_t before = bridge.requests().size();
    if (std::string text = call(); text != kUnreachable) {
      wrong += "with a certificate the descriptor does not name: " + text + "\n";
    }
    if (bridge.requests().size() != before) wrong += "a request reached the bridge past its own authority\n";
  }
  return wrong;
}

TEST(IntegrationToolCallsDeathTest, TrustTheDescriptorsAuthorityAloneWhateverTheExtraCaFileSays) {
  test::expect_nothing_wrong_in_own_process(calls_under_an_extra_ca_file);
}

// The desktop's own bridge, as the MCP server mode reaches it; then the same call with the desktop gone.
TEST(IntegrationToolCallsOnTheDesktop, ListTheDesktopsConnectionsAndSayWhenTheDesktopIsGone) {
  class NoConnections final : public integrations::IntegrationToolBackend {
   public:
    Task<Result<nlohmann::ordered_json>> connection_summaries() override { co_return nlohmann::ordered_json::array(); }
    Task<Result<nlohmann::ordered_json>> connection_tools(std::string) override {
      co_return fail("Unknown integration connection");
    }
    Task<Result<nlohmann::ordered_json>> call_connection_tool(std::string, std::string, json) override {
      co_return fail("Unknown integration connection");
    }
  };
  auto backend = std::make_shared<NoConnections>();
  auto store = std::make_shared<test::MemorySecretStore>();
  Runtime runtime;
  runtime.start(2);
  auto bridge = run_current_thread(integrations::start_integration_bridge(
      runtime.executor(),
      {.run_tool = [backend](std::string name, json arguments) -> Task<Result<nlohmann::ordered_json>> {
         co_return co_await integrations::run_integrations_tool(*backend, std::move(name), std::move(arguments));
       },
       .secrets = store,
       .tls = local_tls::local_tls_server_identity(),
       .ca_certificate_pem = local_tls::local_ca_pem()}));
  ASSERT_TRUE(bridge) << bridge.error().what();

  ToolOutcome listed = run_current_thread(call_integration_bridge("integrations.list", json::object(), *store, nullptr));
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ(listed->dump(), R"({"connections":[],"scope":"Tavrin owner connections shared across harnesses"})");
  ToolOutcome unknown =
      run_current_thread(call_integration_bridge("integrations.call", {{"connection_id", "c9"}, {"tool", "x"},
                                                                       {"arguments", json::object()}}, *store, nullptr));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "Unknown integration connection");

  bridge->reset();
  runtime.stop();
  ToolOutcome gone = run_current_thread(call_integration_bridge("integrations.list", json::object(), *store, nullptr));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(),
            "Integration bridge is unavailable. Open or restart Tavrin; check the provider before retrying an action.");
}

}  // namespace
}  // namespace tavrin::mcp
