// The memory tools' calls against a loopback bridge that speaks the sealed wire format.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_memory_bridge.hpp"
#include "mcp/dispatch.hpp"
#include "mcp_memory/memory_call.hpp"
#include "mcp_memory/memory_tools.hpp"
#include "platform/account_context.hpp"
#include "support/account_database.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/own_process.hpp"

namespace tavrin::mcp_memory {
namespace {

using nlohmann::json;
using test::MemoryBridgeAnswer;

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class MemoryToolCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    store_.values["memory.bridge"] = bridge_.descriptor();
  }

  MemoryToolOutcome call(std::string name, json arguments = json::object()) {
    return run_current_thread(call_memory_tool(std::move(name), std::move(arguments), port_, store_));
  }
  std::string failure(std::string name, json arguments = json::object()) {
    MemoryToolOutcome outcome = call(std::move(name), std::move(arguments));
    return outcome ? "succeeded: " + outcome->dump() : outcome.error().what();
  }
  void answer(MemoryBridgeAnswer answer) {
    bridge_.answer_with([answer](const test::SeenMemoryRequest&) { return answer; });
  }

  test::FakeMemoryBridge bridge_{kSecret};
  std::optional<std::uint16_t> port_ = bridge_.port();
  test::MemorySecretStore store_;
};

TEST_F(MemoryToolCalls, ForwardsTheArgumentsSealedToTheToolsRouteAndReturnsTheJson) {
  bridge_.answer_with([](const test::SeenMemoryRequest& request) {
    return MemoryBridgeAnswer{.body = json{{"path", request.path}, {"body", request.body}}.dump()};
  });
  const json arguments = {{"query", "Monday"}, {"range", "whenever"}, {"extra", {1, 2}}};
  MemoryToolOutcome recalled = call("tavrin_recall", arguments);
  ASSERT_TRUE(recalled) << recalled.error().what();
  EXPECT_EQ(recalled->at("path"), "/v1/memory/recall");
  EXPECT_EQ(json::parse(recalled->at("body").get<std::string>()), arguments) << "only four tools look at range";

  MemoryToolOutcome cursor = call("tavrin_digest_cursor_get", {{"ignored", true}});
  ASSERT_TRUE(cursor) << cursor.error().what();
  const std::vector<test::SeenMemoryRequest> seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1/memory/digest/cursor");
  EXPECT_EQ(seen[1].body, "") << "a GET seals an empty body";
  EXPECT_EQ(seen[0].content_type, "application/json");

  answer({.body = R"("plain text is JSON too")"});
  EXPECT_EQ(call("tavrin_page_get"), MemoryToolOutcome(json("plain text is JSON too")));
  answer({.status = 201, .body = "[1]"});
  EXPECT_EQ(call("tavrin_page_put"), MemoryToolOutcome(json::array({1})));
}

TEST_F(MemoryToolCalls, OnlyTheListedRangesPass) {
  const std::string agenda =
      "Unsupported memory range. Use one of: today, tomorrow, yesterday, next_7d, last_7d, this_week";
  struct Case {
    const char* tool;
    json range;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"tavrin_radar_agenda", "next_7d", std::nullopt},
      {"tavrin_radar_agenda", "Today", agenda},
      {"tavrin_radar_agenda", 7, agenda},
      {"tavrin_radar_agenda", nullptr, agenda},
      {"tavrin_radar_changes", "today",
       "Unsupported memory range. Use one of: since_this_morning, last_24h, last_7d, this_week"},
      {"tavrin_recall_screen", "tomorrow",
       "Unsupported memory range. Use one of: today, yesterday, last_24h, last_7d, this_week"},
      {"tavrin_meetings", "this_week", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = failure(c.tool, {{"range", c.range}});
    if (c.refusal) {
      EXPECT_EQ(text, *c.refusal) << c.tool << " " << c.range.dump();
    } else {
      EXPECT_EQ(text, "succeeded: {}") << c.tool << " " << c.range.dump();
    }
  }
  EXPECT_EQ(failure("tavrin_radar_agenda"), "succeeded: {}") << "no range at all passes";
  // The check on its own, as the dispatcher runs it: the tools without a list pass whatever `range` holds.
  for (const Case& c : cases) {
    Status checked = check_memory_range(c.tool, {{"range", c.range}});
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error().what()), c.refusal) << c.tool;
  }
  EXPECT_TRUE(check_memory_range("tavrin_recall", {{"range", "tomorrow"}}));
  EXPECT_TRUE(check_memory_range("tavrin_meetings", json::array({1})));
  EXPECT_EQ(bridge_.requests().size(), 3u) << "refused ranges never reach the bridge";
}

// The mode's start reads the bridge's port from its environment: decimal digits only, 1 to 65535.
TEST(MemoryBridgePort, ReadFromTheEnvironment) {
  for (std::optional<std::string> value : std::vector<std::optional<std::string>>{
           std::nullopt, "", "0", "0x1f90", "70000", "-1", "+", "8080 "}) {
    test::ScopedEnv port("TAVRIN_BRIDGE_PORT", value, test::OtherThreads::fail);
    EXPECT_EQ(bridge_port_from_env(), std::nullopt) << value.value_or("unset");
  }
  for (const char* spelled : {"+8080", "008080", "65535"}) {
    test::ScopedEnv port("TAVRIN_BRIDGE_PORT", spelled, test::OtherThreads::fail);
    EXPECT_EQ(bridge_port_from_env(), static_cast<std::uint16_t>(std::stoul(spelled))) << spelled;
  }
}

TEST_F(MemoryToolCalls, FindsTheBridgeOnlyThroughAMatchingPortAndDescriptor) {
  const std::string no_port = "Memory is unavailable: this MCP server was started without the Tavrin app running.";
  const std::string changed = "Memory bridge changed. Restart the agent connection.";
  port_ = std::nullopt;
  EXPECT_EQ(failure("tavrin_recall"), no_port);
  port_ = bridge_.port();
  EXPECT_EQ(failure("tavrin_recall"), "succeeded: {}");
  json descriptor = json::parse(bridge_.descriptor());
  auto with = [&](const char* key, json value) {
    json changed_descriptor = descriptor;
    changed_descriptor[key] = std::move(value);
    return changed_descriptor.dump();
  };
  struct Case {
    std::optional<std::string> stored;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Memory bridge credentials are unavailable. Restart Tavrin."},
      {"not json", "Memory bridge credentials are invalid. Restart Tavrin."},
      {with("version", 300), "Memory bridge credentials are invalid. Restart Tavrin."},
      {with("secret", 5), "Memory bridge credentials are invalid. Restart Tavrin."},
      {with("version", 2), changed},
      {with("port", 0), changed},
      {with("port", bridge_.port() == 65535 ? 1 : bridge_.port() + 1), changed},
      {with("secret", ""), changed},
      {with("secret", "abc"), "Invalid IPC secret"},
      {with("ca_certificate", "not a certificate"), "Invalid local TLS trust anchor. Restart Tavrin."},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      store_.values["memory.bridge"] = *c.stored;
    } else {
      store_.values.erase("memory.bridge");
    }
    EXPECT_EQ(failure("tavrin_recall"), c.text) << c.stored.value_or("absent");
  }
  // The same record as an array of its values in field order.
  store_.values["memory.bridge"] =
      json::array({descriptor["version"], descriptor["port"], descriptor["secret"], descriptor["ca_certificate"]}).dump();
  EXPECT_EQ(failure("tavrin_recall"), "succeeded: {}");
  store_.values["memory.bridge"] = json::array({3, bridge_.port(), descriptor["secret"]}).dump();
  EXPECT_EQ(failure("tavrin_recall"), "Memory bridge credentials are invalid. Restart Tavrin.");
  store_.values["memory.bridge"] = bridge_.descriptor();
  store_.broken_reads = true;
  EXPECT_EQ(failure("tavrin_recall"), "Could not read a stored credential");
  EXPECT_EQ(bridge_.requests().size(), 2u) << "only the matching descriptors reached the bridge";
}

TEST_F(MemoryToolCalls, EveryBrokenAnswerHasItsOwnText) {
  struct Case {
    MemoryBridgeAnswer answer;
    std::string text;  // a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {{.http_status = 401, .raw_http_body = "no"}, "Memory bridge authentication failed. Restart Tavrin."},
      {{.http_status = 204, .raw_http_body = ""}, "Memory bridge authentication failed. Restart Tavrin."},
      {{.http_status = 429, .raw_http_body = "busy"},
       "Memory bridge is temporarily busy. Retry after its replay-protection window clears."},
      {{.raw_http_body = "not an envelope"}, "Invalid memory envelope"},
      {{.raw_http_body = R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"!!!!"})"}, "Invalid IPC envelope"},
      {{.bound_to_another_request = true}, "IPC authentication failed"},
      {{.reply_plaintext = "[]"}, "Invalid memory response"},
      {{.reply_plaintext = R"({"status":200,"body":"%%%"})"}, "Invalid memory payload"},
      {{.reply_plaintext = R"({"status":1000,"body":""})"}, "Invalid memory status"},
      {{.reply_plaintext = R"({"status":99,"body":""})"}, "Invalid memory status"},
      {{.reply_plaintext = R"({"status":200,"body":"/w=="})"}, "Invalid memory text"},
      {{.status = 204, .body = ""}, "memory returned invalid JSON: "},
      {{.status = 200, .body = "plain text"}, "memory returned invalid JSON: "},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    const std::string text = failure("tavrin_recall");
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  store_.values["memory.bridge"] = json::parse(bridge_.descriptor()).dump();
  EXPECT_EQ(failure("tavrin_page_put", {{"text", std::string(3 << 20, 'x')}}), "IPC request exceeds limit");
}

TEST_F(MemoryToolCalls, RouteFailuresAreWordedByToolAndStatus) {
  struct Case {
    const char* tool;
    int status;
    std::string body;
    std::string text;
  };
  const std::string repair =
      "memory is unavailable (HTTP 500). The memory store may need repair: tell the user to check Settings > System "
      "Status. Do not read Tavrin's data directories directly; continue without memory.";
  const std::vector<Case> cases = {
      {"tavrin_radar_todo", 404, R"({"error":"todo not found"})", "memory returned 404 Not Found: todo not found"},
      {"tavrin_radar_todo", 409, R"({"error":"taken"})", "memory returned 409 Conflict: taken"},
      {"tavrin_radar_todo", 404, "gone", "memory returned 404 Not Found"},
      {"tavrin_radar_todo", 404, R"({"error":7})", "memory returned 404 Not Found"},
      {"tavrin_radar_todo", 500, R"({"error":"x"})", "memory returned 500 Internal Server Error"},
      {"tavrin_radar_todos", 404, R"({"error":"x"})", "memory returned 404 Not Found"},
      {"tavrin_recall", 500, "", repair},
      {"tavrin_recall", 503, "",
       "memory is temporarily unavailable (HTTP 503). Do not read Tavrin's data directories directly; continue "
       "without memory."},
      {"tavrin_recall", 600, "", "memory returned 600 <unknown status code>"},
      {"tavrin_page_put", 500, "", "memory returned 500 Internal Server Error"},
      {"tavrin_page_put", 503, "", "memory returned 503 Service Unavailable"},
      {"tavrin_recall", 302, "", "memory returned 302 Found"},
      {"tavrin_page_get", 422, "missing field `slug`", "memory returned 422 Unprocessable Entity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_error_text(c.tool, c.status, c.body), c.text) << c.tool << " " << c.status;
  }
  answer({.status = 404, .body = R"({"error":"todo not found"})"});
  EXPECT_EQ(failure("tavrin_radar_todo"), "memory returned 404 Not Found: todo not found");
}

TEST_F(MemoryToolCalls, ANameThatIsNoMemoryToolNeverReachesTheBridge) {
  EXPECT_EQ(failure("tavrin.recall"), "unknown memory tool: tavrin.recall");
  EXPECT_FALSE(is_memory_tool("tavrin_Recall"));
  EXPECT_TRUE(is_memory_tool("tavrin_radar_threads"));
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST(MemoryToolCallsUnreachable, ABridgeThatIsGoneCannotBeReached) {
  (void)random_bytes(1);
  std::optional<std::string> descriptor;
  std::uint16_t port = 0;
  {
    test::FakeMemoryBridge gone(kSecret);
    descriptor = gone.descriptor();
    port = gone.port();
  }
  test::MemorySecretStore store;
  store.values["memory.bridge"] = *descriptor;
  MemoryToolOutcome outcome = run_current_thread(call_memory_tool("tavrin_recall", json::object(), port, store));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().what().starts_with("could not reach memory: ")) << outcome.error().what();
}

// What the calls below did wrong with TAVRIN_EXTRA_CA_FILE set, or nothing. The variable is set before any
// thread starts and kept, so this runs alone in a process of its own.
std::string calls_under_an_extra_ca_file() {
  (void)random_bytes(1);
  test::TempDir folder("tavrin-memory-ca");
  const std::filesystem::path ca_file = folder / "stand-in-ca.pem";
  test::ScopedEnv extra_ca("TAVRIN_EXTRA_CA_FILE", ca_file.string());
  extra_ca.keep();
  std::string wrong;
  {
    test::FakeMemoryBridge bridge(kSecret);
    bridge.answer_with([](const test::SeenMemoryRequest&) { return MemoryBridgeAnswer{.body = "[]"}; });
    test::MemorySecretStore store;
    store.values["memory.bridge"] = bridge.descriptor();
    auto call = [&] {
      MemoryToolOutcome outcome =
          run_current_thread(call_memory_tool("tavrin_recall", json::object(), bridge.port(), store));
      return outcome ? "succeeded: " + outcome->dump() : outcome.error().what();
    };
    // A file that is not there yet has nothing to do with the bridge's own authority.
    if (std::string text = call(); text != "succeeded: []") wrong += "with the file missing: " + text + "\n";

    // The bridge's certificate is trusted through the file alone: the descriptor names another authority.
    test::FakeHttpServer other({.tls = true});
    json descriptor = json::parse(bridge.descriptor());
    descriptor["ca_certificate"] = other.certificate_pem();
    store.values["memory.bridge"] = descriptor.dump();
    std::ofstream(ca_file) << bridge.ca_pem();
    const std::size_t before = bridge.requests().size();
    if (std::string text = call(); !text.starts_with("could not reach memory: ")) {
      wrong += "with a certificate the descriptor does not name: " + text + "\n";
    }
    if (bridge.requests().size() != before) wrong += "a request reached the bridge past its own authority\n";
  }
  return wrong;
}

TEST(MemoryToolCallsDeathTest, TrustTheDescriptorsAuthorityAloneWhateverTheExtraCaFileSays) {
  test::expect_nothing_wrong_in_own_process(calls_under_an_extra_ca_file);
}

// The dispatcher's memory rows read the descriptor from the secret store of the database they are given.
TEST(MemoryToolCallsThroughTheDispatcher, ReadTheGivenDatabasesSecretStore) {
  (void)random_bytes(1);
  ASSERT_TRUE(database::engine::initialize_engine());
  test::sign_in_mcp_test_account();
  test::TempDir temp("tavrin-memory-calls");
  test::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());
  test::FakeMemoryBridge bridge(kSecret);
  bridge.answer_with([](const test::SeenMemoryRequest&) { return MemoryBridgeAnswer{.body = R"({"hits":[]})"}; });
  mcp::ToolEnv unopened;
  unopened.bridge_port = bridge.port();
  EXPECT_EQ(run_current_thread(mcp::dispatch_tool_call(unopened, "tavrin_recall", json::object())),
            mcp::ToolOutcome(fail(std::string("could not open the app database: the app database is not open"))));
  auto opened = test::open_account_database();
  ASSERT_TRUE(opened) << opened.error().what();
  mcp::ToolEnv tools{.database = *opened};
  tools.bridge_port = bridge.port();
  {
    const database::app::AppSecretStore store(*opened);
    mcp::ToolOutcome missing = run_current_thread(mcp::dispatch_tool_call(tools, "tavrin_recall", json::object()));
    EXPECT_EQ(missing, mcp::ToolOutcome(fail(std::string("Memory bridge credentials are unavailable. Restart Tavrin."))));
    ASSERT_TRUE(run_current_thread(store.set_secret("memory.bridge", bridge.descriptor())));
  }
  mcp::ToolOutcome found = run_current_thread(mcp::dispatch_tool_call(tools, "tavrin_recall", {{"query", "q"}}));
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_EQ(*found, json({{"hits", json::array()}}));
}

}  // namespace
}  // namespace tavrin::mcp_memory
