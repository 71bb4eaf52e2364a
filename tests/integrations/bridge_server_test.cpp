// The desktop's integration bridge from outside: the guard, the routes' refusals, sealed calls and
// their replay refusal, cancellation before and during a call, the deadline, the call limit, and the
// request registry's retention and capacity on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "integrations/bridge_server.hpp"
#include "local_tls/local_tls.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/other_account.hpp"

namespace tavrin::integrations {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// A runner whose calls wait for release() when asked to hold, and count how often they ran.
struct ScriptedTools {
  std::atomic<int> calls{0};
  std::atomic<int> holding{0};
  std::atomic<bool> hold{false};
  std::mutex mutex;
  std::vector<AsyncEvent> held;  // guarded by mutex
  bool released = false;         // guarded by mutex

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    for (const AsyncEvent& event : held) event.set();
  }

  BridgeToolRunner runner() {
    return [this](std::string name, json arguments) -> Task<Result<ordered_json>> {
      ++calls;
      if (hold) {
        AsyncEvent mine;
        {
          std::lock_guard lock(mutex);
          if (released) mine.set();
          held.push_back(mine);
        }
        ++holding;
        (void)co_await mine.wait();
      }
      if (name == "integrations.schema") co_return fail("Unknown tool on this connection");
      ordered_json out;
      out["name"] = name;
      out["arguments"] = ordered_json::parse(arguments.dump());
      co_return out;
    };
  }
};

class BridgeServer : public ::testing::Test {
 protected:
  void start(BridgeTimings timings = {}, std::function<Result<std::uint32_t>(int)> peer_uid = platform::peer_uid) {
    runtime_.start(4);
    IntegrationBridgeServices services{
        .run_tool = tools_.runner(),
        .secrets = store_,
        .tls = local_tls::local_tls_server_identity(),
        .ca_certificate_pem = local_tls::local_ca_pem(),
        .clock = shared_real_clock(),
        .timings = timings,
        .peer_uid = std::move(peer_uid),
    };
    auto started = run_on_runtime(start_integration_bridge(runtime_.executor(), std::move(services)));
    ASSERT_TRUE(started) << started.error().what();
    bridge_ = *started;
    auto config = local_tls::local_tls_client_builder(local_tls::local_ca_pem());
    ASSERT_TRUE(config);
    client_ = *HttpClient::create(std::move(*config));
  }
  void TearDown() override {
    tools_.release();
    bridge_.reset();
    runtime_.stop();
  }

  template <class T>
  T run_on_runtime(Task<T> task) {
    return run_current_thread(std::move(task));
  }

  const IntegrationBridgeDescriptor& descriptor() const { return bridge_->descriptor(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(descriptor().port); }

  HttpClientResponse post(std::string_view path, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "POST") {
    HttpClientRequest request(method, "https://127.0.0.1:" + std::to_string(descriptor().port) + std::string(path));
    bool typed = false;
    for (auto& [name, value] : headers) {
      typed = typed || name == "Content-Type";
      request.set_header(name, value);
    }
    if (!typed) request.set_header("Content-Type", "application/json");
    request.body = std::move(body);
    auto sent = run_current_thread(client_->send(std::move(request)));
    EXPECT_TRUE(sent) << sent.error().what();
    return sent ? *sent : HttpClientResponse{};
  }

  Envelope sealed_call(std::string_view id, std::string name, ordered_json arguments = ordered_json::object()) {
    ordered_json request;
    request["request_id"] = id;
    request["name"] = std::move(name);
    request["arguments"] = std::move(arguments);
    return *seal_bridge_request(descriptor(), kBridgeToolsPath, request, kBridgeRequestLimit);
  }
  // The opened reply of a 200, or the status as text.
  std::string call(const Envelope& sealed, std::string_view path = kBridgeToolsPath) {
    HttpClientResponse response = post(path, envelope_to_json(sealed));
    if (response.status != 200) return std::to_string(response.status);
    auto envelope = envelope_from_json(response.body);
    if (!envelope) return "unsealed reply";
    auto opened = open_bridge_message(descriptor(), path, sealed.nonce, *envelope, kBridgeReplyLimit);
    return opened ? std::string(opened->as_string_view()) : "reply does not open";
  }
  std::string cancel(std::string_view id) {
    return call(*seal_bridge_cancel_request(descriptor(), id, kBridgeRequestLimit), kBridgeCancelPath);
  }

  Runtime runtime_;
  ScriptedTools tools_;
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<IntegrationBridge> bridge_;
  std::optional<HttpClient> client_;
};

TEST_F(BridgeServer, StoresItsDescriptorAndRefusesWhatIsNotASealedCallOfItsOwn) {
  start();
  auto stored = parse_bridge_descriptor(store_->values.at("integrations.bridge"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, 3u);
  EXPECT_EQ(stored->port, descriptor().port);
  EXPECT_EQ(stored->ca_certificate, local_tls::local_ca_pem());
  EXPECT_TRUE(bridge_cipher_key(*stored));

  const std::string good = envelope_to_json(sealed_call(kId, "integrations.list"));
  const std::string aaaa = R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA"})";
  ordered_json unknown_tool;
  unknown_tool["request_id"] = "not an id";
  unknown_tool["name"] = "integrations.delete";
  unknown_tool["arguments"] = nullptr;
  ordered_json bad_id = unknown_tool;
  bad_id["name"] = "integrations.list";
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  };
  const Case cases[] = {
      {"Origin null", "/v2/tools", good, {{"Origin", "null"}}, "POST", 403},
      {"Sec-Fetch-Mode", "/v2/cancel", good, {{"Sec-Fetch-Mode", "cors"}}, "POST", 403},
      {"Host localhost", "/v2/tools", good, {{"Host", "localhost:" + std::to_string(descriptor().port)}}, "POST", 403},
      {"Host without port", "/v2/tools", good, {{"Host", "127.0.0.1"}}, "POST", 403},
      {"GET", "/v2/tools", "", {}, "GET", 405},
      {"another path", "/v2/x", good, {}, "POST", 404},
      {"not JSON typed", "/v2/tools", good, {{"Content-Type", "text/plain"}}, "POST", 415},
      {"not JSON", "/v2/tools", "{", {}, "POST", 400},
      {"eleven nonce bytes", "/v2/tools", R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA"})", {}, "POST", 422},
      {"ciphertext AAAA", "/v2/tools", aaaa, {}, "POST", 401},
      {"sealed for cancel", "/v2/tools",
       envelope_to_json(*seal_bridge_cancel_request(descriptor(), kId, kBridgeRequestLimit)), {}, "POST", 401},
      {"unknown tool before a bad id", "/v2/tools",
       envelope_to_json(*seal_bridge_request(descriptor(), kBridgeToolsPath, unknown_tool, kBridgeRequestLimit)),
       {}, "POST", 404},
      {"bad id", "/v2/tools",
       envelope_to_json(*seal_bridge_request(descriptor(), kBridgeToolsPath, bad_id, kBridgeRequestLimit)), {},
       "POST", 400},
      {"over the body limit", "/v2/tools", std::string(1'398'381, ' '), {}, "POST", 413},
  };
  for (const Case& c : cases) {
    HttpClientResponse response = post(c.path, c.body, c.headers, c.method);
    EXPECT_EQ(response.status, c.status) << c.what;
    if (c.status != 405 && c.status != 404) {
      EXPECT_EQ(response.body, "") << c.what << ": a bare status";
    }
  }
  EXPECT_EQ(tools_.calls.load(), 0) << "nothing ran";
}

TEST_F(BridgeServer, AConnectionOfAnotherAccountIsClosedUnansweredAndRunsNothing) {
  start({}, [](int) -> Result<std::uint32_t> { return static_cast<std::uint32_t>(::geteuid()) + 1; });
  HttpClientRequest request("POST", "https://127.0.0.1:" + std::to_string(descriptor().port) + "/v2/tools");
  request.set_header("Content-Type", "application/json");
  request.body = envelope_to_json(sealed_call(kId, "integrations.list"));
  auto sent = run_current_thread(client_->send(std::move(request)));
  EXPECT_FALSE(sent) << "answered with status " << (sent ? sent->status : 0);
  EXPECT_EQ(tools_.calls.load(), 0);
}

TEST_F(BridgeServer, AnotherAccountOfTheMachineIsTurnedAwayAtOnce) {
  TAVRIN_NEED_OTHER_ACCOUNT();
  start();
  const std::string url = "https://" + host() + std::string(kBridgeToolsPath);
  EXPECT_EQ(test::status_seen_by_own_account(url), "405");
  EXPECT_EQ(test::status_seen_by_other_account(url), "000");
}

TEST_F(BridgeServer, ASealedCallAnswersOnceAndItsIdentifierCannotBeReused) {
  start();
  const Envelope sealed = sealed_call(kId, "integrations.list", ordered_json::parse(R"({"b":1,"a":2})"));
  EXPECT_EQ(call(sealed), R"({"status":"success","data":{"name":"integrations.list","arguments":{"a":2,"b":1}}})");
  EXPECT_EQ(call(sealed), "409") << "the same envelope again";
  EXPECT_EQ(call(sealed_call(kId, "integrations.list")), "409") << "the same id, sealed anew";
  EXPECT_EQ(call(sealed_call("0123456789ABCDEF0123456789abcdef", "integrations.schema")),
            R"({"status":"error","data":"Unknown tool on this connection"})")
      << "a tool's failure is a sealed reply with 200";
  EXPECT_EQ(tools_.calls.load(), 2);
}

TEST_F(BridgeServer, ACancelStopsTheCallItNamesWhetherItCameFirstOrDuringTheCall) {
  start();
  const std::string cancelled = R"({"status":"error","data":"Integration request cancelled. A submitted action may have completed."})";
  EXPECT_EQ(cancel(kId), R"({"status":"success","data":null})") << "an id never seen";
  EXPECT_EQ(call(sealed_call(kId, "integrations.call")), cancelled);
  EXPECT_EQ(tools_.calls.load(), 0) << "a pre-cancelled call runs nothing";

  tools_.hold = true;
  const std::string second = "11111111111111111111111111111111";
  std::string held;
  std::thread caller([&] { held = call(sealed_call(second, "integrations.call")); });
  while (tools_.holding.load() == 0) std::this_thread::yield();
  EXPECT_EQ(cancel(second), R"({"status":"success","data":null})");
  caller.join();
  EXPECT_EQ(held, cancelled);
}

TEST_F(BridgeServer, ACallPastItsDeadlineAnswersTheTimeoutText) {
  start({.call_deadline = 1ms, .retention = 180s});
  tools_.hold = true;
  EXPECT_EQ(call(sealed_call(kId, "integrations.call")),
            R"({"status":"error","data":"Integration request timed out. Check the provider before retrying an action."})");
  EXPECT_EQ(call(sealed_call(kId, "integrations.call")), "409") << "finished, still remembered";
}

TEST_F(BridgeServer, TheThirtyThirdConcurrentCallIsRefusedAtOnce) {
  start();
  tools_.hold = true;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(kBridgeConcurrentCalls);
  for (std::size_t i = 0; i < kBridgeConcurrentCalls; ++i) {
    callers.emplace_back([&, i] {
      std::string id = fmt::format("{:032x}", i + 1);
      answers[i] = call(sealed_call(id, "integrations.list"));
    });
  }
  while (tools_.holding.load() < static_cast<int>(kBridgeConcurrentCalls)) std::this_thread::yield();
  EXPECT_EQ(call(sealed_call("ffffffffffffffffffffffffffffffff", "integrations.list")), "429");
  tools_.release();
  for (auto& caller : callers) caller.join();
  for (const std::string& answer : answers) EXPECT_TRUE(answer.starts_with(R"({"status":"success")")) << answer;
}

TEST(BridgeRequestRegistry, RemembersAnIdentifierFor180SecondsAndHoldsAtMost256) {
  auto clock = std::make_shared<test::ManualClock>();
  BridgeRequestRegistry registry(clock, 180s);
  auto status = [](const std::variant<CancelToken, int>& outcome) {
    return std::holds_alternative<int>(outcome) ? std::get<int>(outcome) : 0;
  };
  const std::string id(kId);
  EXPECT_EQ(status(registry.register_request("short", true)), 400);
  EXPECT_EQ(status(registry.register_request(id, true)), 0);
  EXPECT_EQ(status(registry.register_request(id, true)), 409) << "in flight";
  clock->advance(500s);
  EXPECT_EQ(status(registry.register_request(id, true)), 409) << "in flight entries are never pruned";
  registry.finish(id);
  clock->advance(179s);
  EXPECT_EQ(status(registry.register_request(id, true)), 409) << "finished 179 s ago";
  registry.finish(id);
  clock->advance(180s);
  EXPECT_EQ(status(registry.register_request(id, true)), 0) << "free again after 180 s";

  BridgeRequestRegistry full(clock, 180s);
  for (std::size_t i = 0; i < kBridgeRegistryCapacity; ++i) {
    EXPECT_EQ(status(full.register_request(fmt::format("{:032x}", i), i % 2 == 0)), 0);
  }
  const std::string newcomer(32, 'f');
  EXPECT_EQ(status(full.register_request(newcomer, true)), 429) << "all in flight or pre-cancelled";
  EXPECT_EQ(status(full.register_request(newcomer, false)), 429);
  full.finish(fmt::format("{:032x}", 2));
  clock->advance(1s);
  full.finish(fmt::format("{:032x}", 0));
  EXPECT_EQ(status(full.register_request(newcomer, true)), 0);
  EXPECT_EQ(full.size(), kBridgeRegistryCapacity);
  EXPECT_EQ(status(full.register_request(fmt::format("{:032x}", 0), true)), 409) << "the newer finished entry stays";
  EXPECT_EQ(status(full.register_request(fmt::format("{:032x}", 2), true)), 0) << "the oldest went; 0 makes room";
  EXPECT_EQ(status(full.register_request(fmt::format("{:032x}", 0), true)), 429) << "nothing finished is left";
}

}  // namespace
}  // namespace tavrin::integrations
