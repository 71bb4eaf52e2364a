// The custom MCP server commands as the interface reaches them: arguments refused by the record's reader,
// validation and rename clashes as the user sees them, and the saved list as it is listed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_app.hpp"
#include "codex/host_locks.hpp"
#include "core/crypto.hpp"
#include "database/engine/engine.hpp"
#include "support/bridge_client.hpp"

namespace tavrin::app::commands {
namespace {

using nlohmann::json;

class CustomMcpCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    // The locks the desktop start-up gives the application; the bridge, for texts no parsed value can hold.
    start_app("custom-mcp-commands", [](platform::framework::AppBuilder& builder) {
      builder.manage(std::make_shared<codex::CodexHostLocks>());
      builder.bridge(true);
    });
    auto kept = keep_app_database();
    ASSERT_TRUE(kept) << kept.error().what();
  }
};

TEST_F(CustomMcpCommands, SaveListRenameDeleteAndTry) {
  EXPECT_EQ(call("list_custom_mcp_servers"), testing_support::CommandAnswer(true, nlohmann::ordered_json::array()));

  struct Refusal {
    json args;
    std::string text;
  };
  const Refusal refusals[] = {
      {{{"server", {{"name", "a"}}}}, "invalid args `server` for command `upsert_custom_mcp_server`: missing field `transport`"},
      {{{"server", {{"name", "a"}, {"transport", "HTTP"}}}}, ""},
      {{{"server", {{"name", "A"}, {"transport", "stdio"}, {"command", "x"}}}},
       "Invalid server name 'A': use 1 to 64 lowercase letters, digits, hyphens, or underscores, starting with a letter "
       "or digit"},
      {{{"server", {{"name", "web"}, {"transport", "http"}, {"url", "http://example.com"}}}},
       "URLs must use HTTPS; HTTP is only allowed for localhost or a loopback IP address"},
  };
  for (const Refusal& r : refusals) {
    auto [ok, value] = call("upsert_custom_mcp_server", r.args);
    EXPECT_FALSE(ok) << r.args.dump();
    if (!r.text.empty()) {
      EXPECT_EQ(value, r.text);
    }
  }

  const json alpha = {{"name", "alpha"}, {"transport", "stdio"}, {"command", "run"}};
  const json web = {{"name", "web"}, {"transport", "http"}, {"url", "https://mcp.example/${env:TENANT}/mcp"}};
  EXPECT_EQ(call("upsert_custom_mcp_server", {{"server", alpha}}).second, nlohmann::ordered_json::array());
  EXPECT_TRUE(call("upsert_custom_mcp_server", {{"server", web}, {"previousName", nullptr}}).first);

  auto listed = call("list_custom_mcp_servers");
  ASSERT_TRUE(listed.first);
  ASSERT_EQ(listed.second.size(), 2u);
  EXPECT_EQ(listed.second[0].dump(),
            R"({"name":"alpha","transport":"stdio","url":null,"bearer_token_env":null,"headers":[],"header_env_vars":[],)"
            R"("command":"run","args":[],"env":[],"env_passthrough":[],"cwd":null,"enabled":true,"blocked_reason":null})");
  EXPECT_EQ(listed.second[1]["blocked_reason"], "missing_configuration");

  auto clash = call("upsert_custom_mcp_server", {{"server", web}, {"previousName", "alpha"}});
  EXPECT_EQ(clash, testing_support::CommandAnswer(false, "A server named 'web' already exists"));

  EXPECT_EQ(call("delete_custom_mcp_server", {{"name", "alpha"}}), testing_support::CommandAnswer(true, nullptr));
  EXPECT_FALSE(call("delete_custom_mcp_server", json::object()).first);
  EXPECT_EQ(call("list_custom_mcp_servers").second.size(), 1u);

  auto tried = call("test_custom_mcp_server", {{"server", {{"name", "x"}, {"transport", "stdio"}}}});
  ASSERT_TRUE(tried.first);
  EXPECT_EQ(tried.second["ok"], false);
  EXPECT_FALSE(tried.second["error"].is_null());
}

// A `server` whose text gives one of its fields, or a pair's member, twice is refused before anything is
// stored or tried, though the parsed value keeps only one of them; a key that names no field may repeat.
TEST_F(CustomMcpCommands, AServerGivingAFieldTwiceIsRefused) {
  auto client = test::BridgeClient::connect(*app_->handle().bridge_info());
  ASSERT_TRUE(client) << client.error().what();
  struct Case {
    std::string command;
    std::string server;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"upsert_custom_mcp_server", R"({"name":"one","transport":"stdio","command":"run","name":"two"})",
       "invalid args `server` for command `upsert_custom_mcp_server`: duplicate field `name`"},
      {"upsert_custom_mcp_server",
       R"({"name":"one","transport":"stdio","command":"run","env":[{"key":"A","key":"B","value":"1"}]})",
       "invalid args `server` for command `upsert_custom_mcp_server`: duplicate field `key`"},
      {"test_custom_mcp_server", R"({"name":"x","transport":"stdio","transport":"http"})",
       "invalid args `server` for command `test_custom_mcp_server`: duplicate field `transport`"},
      {"upsert_custom_mcp_server", R"({"name":"three","transport":"stdio","command":"run","note":1,"note":2})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string text = R"({"id":"t","cmd":")" + c.command + R"(","args":{"server":)" + c.server + "}}";
    ASSERT_TRUE((*client)->send_text(text));
    auto answer = (*client)->receive_answer();
    ASSERT_TRUE(answer) << answer.error().what();
    if (c.error.empty()) {
      EXPECT_EQ(answer->value("ok", false), true) << answer->dump();
    } else {
      EXPECT_EQ(answer->value("error", ""), c.error) << answer->dump();
    }
  }
  auto listed = call("list_custom_mcp_servers");
  ASSERT_EQ(listed.second.size(), 1u) << listed.second.dump();
  EXPECT_EQ(listed.second[0]["name"], "three");
}

}  // namespace
}  // namespace tavrin::app::commands
