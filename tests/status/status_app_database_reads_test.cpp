// What the status report reads of the app database: whether a chat names the "codex" harness, the routing
// targets of the most recently active chats, and the quick check of the database while the program has it open.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/app/app_records_fixture.hpp"
#include "status/local_probes.hpp"

namespace tavrin::status {
namespace {

using Kind = ChatRoutingTarget::Kind;

class AppDatabaseReads : public database::testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  void thread(const std::string& id, const std::optional<std::string>& model_json, int last_message_at,
              int created_at = 0) {
    std::string value = "NULL";
    if (model_json) {
      value = "'" + *model_json + "'";
    }
    exec(fmt::format("INSERT INTO threads (id, model_json, created_at, last_message_at) VALUES ('{}', {}, {}, {})", id,
                     value, created_at, last_message_at));
  }

  Result<bool> harness_in_use() { return run_current_thread(harness_in_use_read(database::app::app_database_source(db()))); }
  Result<std::vector<ChatRoutingTarget>> recent_targets() {
    return run_current_thread(recent_chat_targets_read(database::app::app_database_source(db())));
  }
};

TEST_F(AppDatabaseReads, OnlyAnExactCodexHarnessCounts) {
  thread("plain", std::nullopt, 1);
  thread("broken", "{not json", 2);
  thread("capital", R"({"kind":"harness","harnessId":"Codex"})", 3);
  thread("other", R"({"kind":"harness","harnessId":"claude"})", 4);
  thread("number", R"({"kind":"harness","harnessId":7})", 5);
  auto none = harness_in_use();
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_FALSE(*none);

  thread("codex", R"({"kind":"harness","harnessId":"codex"})", 6);
  auto found = harness_in_use();
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_TRUE(*found);
}

// The walk ends at the first codex chat: a row after it that cannot be read does not fail the answer.
TEST_F(AppDatabaseReads, TheHarnessReadStopsAtTheFirstCodexChat) {
  exec(R"(CREATE TEMP VIEW threads AS SELECT '{"kind":"harness","harnessId":"codex"}' AS model_json )"
       R"(UNION ALL SELECT json('{'))");
  auto found = harness_in_use();
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_TRUE(*found);
  exec("DROP VIEW temp.threads");
}

TEST_F(AppDatabaseReads, TheFiftyMostRecentChatsGiveTheirTargetsInOrder) {
  // Sixty chats, newest last: the ten oldest are never read.
  for (int i = 0; i < 60; ++i) {
    thread(fmt::format("s{:02}", i), fmt::format(R"({{"kind":"strategy","strategyId":"old{}"}})", i), 100 + i);
  }
  // Among the newest, one kind the read skips, text that is no JSON and an id that is not text; two chats
  // active at the same moment come newest-created first.
  thread("harness", R"({"kind":"harness","harnessId":"codex"})", 1000);
  thread("junk", "{", 999);
  thread("numeric", R"({"kind":"model","providerId":3})", 998);
  thread("tie-older", R"({"kind":"model","providerId":"first-made"})", 997, 1);
  thread("tie-newer", R"({"kind":"model","providerId":"last-made"})", 997, 2);

  auto targets = recent_targets();
  ASSERT_TRUE(targets) << targets.error().what();
  // 50 rows read: the five above, then the 45 newest of the sixty.
  ASSERT_EQ(targets->size(), 2u + 45u);
  EXPECT_EQ((*targets)[0].kind, Kind::model);
  EXPECT_EQ((*targets)[0].id, "last-made");
  EXPECT_EQ((*targets)[1].id, "first-made");
  EXPECT_EQ((*targets)[2].kind, Kind::strategy);
  EXPECT_EQ((*targets)[2].id, "old59");
  EXPECT_EQ(targets->back().id, "old15");
}

// The report checks the app database while the program's own connection has it open and writes to it.
TEST_F(AppDatabaseReads, TheOpenAppDatabasePassesTheQuickCheck) {
  thread("t", R"({"kind":"model","providerId":"acme"})", 1);
  const SqliteCheckOutcome checked = sqlite_quick_check(file());
  EXPECT_EQ(checked.kind, SqliteCheckOutcome::Kind::passed) << checked.failure;
  thread("u", std::nullopt, 2);
  EXPECT_EQ(value("SELECT count(*) FROM threads"), "2") << "the program's connection goes on writing";
}

TEST_F(AppDatabaseReads, ADatabaseThatIsNotThereFailsBothReads) {
  const database::app::AppDatabaseSource none;
  EXPECT_FALSE(run_current_thread(harness_in_use_read(none)));
  EXPECT_FALSE(run_current_thread(recent_chat_targets_read(none)));
}

}  // namespace
}  // namespace tavrin::status
