// The settings store and the chat-to-agent-thread mapping, on one encrypted app database per test.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/app_records_fixture.hpp"
#include "database/app/codex_threads.hpp"
#include "database/app/settings.hpp"

namespace tavrin::database::app {
namespace {

class SettingsMappingTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  template <class T>
  Result<T> run(Task<Result<T>> task) {
    return run_current_thread(std::move(task));
  }
};

TEST_F(SettingsMappingTest, SettingsRoundTripInWholeSecondsAndRefuseTheCustomServersKey) {
  EXPECT_EQ(run(get_setting(db(), "radar.workspace.v1")).value(), std::nullopt);

  struct Case {
    std::string key, value;
  };
  for (const Case& c : std::vector<Case>{{"mcp.imported_from_ostrel", "1"},
                                         {"channels.telegram.offset.bot1", "42"},
                                         {"channels.telegram.offset.bot1", "43"},
                                         {"channels.slack.files_read.T1", ""}}) {
    ASSERT_TRUE(run(set_setting(db(), c.key, c.value)));
    EXPECT_EQ(run(get_setting(db(), c.key)).value(), c.value) << c.key;
  }
  EXPECT_EQ(value("SELECT count(*) FROM settings"), "3");
  EXPECT_EQ(value("SELECT count(*) FROM settings WHERE updated_at BETWEEN unixepoch() - 5 AND unixepoch()"), "3");

  ASSERT_TRUE(run(set_setting_json(db(), "radar.workspace.v1", nlohmann::ordered_json{{"z", 1}, {"a", {true, nullptr}}})));
  EXPECT_EQ(run(get_setting(db(), "radar.workspace.v1")).value(), R"({"z":1,"a":[true,null]})");

  auto bad_text = run(set_setting_json(db(), "radar.external-tasks.v1", nlohmann::json("\xFF")));
  ASSERT_FALSE(bad_text);
  EXPECT_TRUE(bad_text.error().what().starts_with("could not encode radar.external-tasks.v1: ")) << bad_text.error().what();
  EXPECT_EQ(value("SELECT count(*) FROM settings WHERE key='radar.external-tasks.v1'"), "0");

  auto refused = run(set_setting(db(), "mcp.custom_servers", "[]"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "could not save a setting: Custom MCP configuration requires encrypted storage");
  // An update that renames a row into the key is refused too.
  exec("INSERT INTO settings VALUES ('mcp.other', 'x', 1)");
  auto renamed = db().connection().call_blocking(
      [](Connection& c) { return c.exec("UPDATE settings SET key='mcp.custom_servers' WHERE key='mcp.other'"); });
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().what(), "Custom MCP configuration requires encrypted storage");
  EXPECT_EQ(value("SELECT count(*) FROM settings WHERE key='mcp.custom_servers'"), "0");

  ASSERT_TRUE(db().connection().close());
  auto closed = run(get_setting(db(), "radar.workspace.v1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().what(), "could not read a setting: ConnectionClosed");
}

TEST_F(SettingsMappingTest, AgentThreadMappingsKeepTheirFirstRecordingTime) {
  EXPECT_EQ(run(lookup_codex_thread_id(db(), "chat-1")).value(), std::nullopt);
  EXPECT_EQ(run(lookup_thread_for_codex_thread(db(), "agent-x")).value(), std::nullopt);
  ASSERT_TRUE(run(delete_codex_thread_mapping(db(), "chat-1")));

  ASSERT_TRUE(run(record_codex_thread_mapping(db(), "chat-1", "agent-a", 100)));
  ASSERT_TRUE(run(record_codex_thread_mapping(db(), "chat-1", "agent-b", 200)));
  ASSERT_TRUE(run(record_codex_thread_mapping(db(), "chat-2", "agent-c", 300)));
  EXPECT_EQ(value("SELECT count(*) || ',' || codex_thread_id || ',' || created_at || ',' || updated_at FROM "
                  "codex_threads WHERE thread_id='chat-1'"),
            "1,agent-b,100,200");
  EXPECT_EQ(run(lookup_codex_thread_id(db(), "chat-1")).value(), "agent-b");
  EXPECT_EQ(run(lookup_thread_for_codex_thread(db(), "agent-c")).value(), "chat-2");
  EXPECT_EQ(run(lookup_thread_for_codex_thread(db(), "agent-a")).value(), std::nullopt);

  ASSERT_TRUE(run(delete_codex_thread_mapping(db(), "chat-1")));
  EXPECT_EQ(run(lookup_codex_thread_id(db(), "chat-1")).value(), std::nullopt);
  EXPECT_EQ(run(lookup_codex_thread_id(db(), "chat-2")).value(), "agent-c");

  exec("CREATE TRIGGER refuse_mapping BEFORE UPDATE ON codex_threads BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = run(record_codex_thread_mapping(db(), "chat-2", "agent-d", 400));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "could not record the thread mapping: disk full");
  EXPECT_EQ(run(lookup_codex_thread_id(db(), "chat-2")).value(), "agent-c");
}

}  // namespace
}  // namespace tavrin::database::app
