#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/automation_activity.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/db_test_support.hpp"

namespace tavrin::database::app {
namespace {

TEST(AutomationActivityJson, KeysInOrderWithNullsForAGoneTaskAndRunsAsTheirOwnRecords) {
  AutomationActivity gone{.task_id = "t1", .title = "Scheduled task", .total_runs = 9};
  EXPECT_EQ(to_json(gone).dump(),
            R"({"taskId":"t1","title":"Scheduled task","taskExists":false,"enabled":false,"pausedAt":null,)"
            R"("lastRunAt":null,"lastRunStatus":null,"lastError":null,"attentionDismissedAt":null,"totalRuns":9,)"
            R"("runs":[]})");

  ScheduledRun run;
  run.id = 4;
  run.task_id = "t2";
  run.started_at = 100;
  run.status = "running";
  run.task_title = "Digest";
  run.trigger = "schedule";
  AutomationActivity live{.task_id = "t2",
                          .title = "Digest",
                          .task_exists = true,
                          .enabled = true,
                          .paused_at = 5,
                          .last_run_at = 100,
                          .last_run_status = "failed",
                          .last_error = "boom",
                          .attention_dismissed_at = 7,
                          .total_runs = 1,
                          .runs = {run}};
  const nlohmann::ordered_json json = to_json(live);
  EXPECT_EQ(json.dump(),
            R"({"taskId":"t2","title":"Digest","taskExists":true,"enabled":true,"pausedAt":5,"lastRunAt":100,)"
            R"("lastRunStatus":"failed","lastError":"boom","attentionDismissedAt":7,"totalRuns":1,"runs":[)" +
                to_json(run).dump() + "]}");
}

// The interface receives the stored texts as they are: a multi-line error keeps its line breaks and a
// title its characters, in the list and in each run alike.
TEST(AutomationActivityJson, TitlesAndErrorsReachTheInterfaceAsStored) {
  ScheduledRun run;
  run.task_title = "Digest\tdaily";
  run.error = "step 3 failed:\nno such element \x1b[31m";
  AutomationActivity entry{.task_id = "t3", .title = "a\x07b", .last_error = "first line\nsecond line", .runs = {run}};
  const nlohmann::ordered_json json = to_json(entry);
  EXPECT_EQ(json["title"], "a\x07b");
  EXPECT_EQ(json["lastError"], "first line\nsecond line");
  EXPECT_EQ(json["runs"][0], to_json(run));
  EXPECT_EQ(json["runs"][0]["error"], run.error);
}

// The activity list only reads: its transaction gives the queries one view and ends without a commit.
TEST(AutomationActivityList, ReadsInOneTransactionThatItRollsBack) {
  testing::TempDir dir;
  auto conn = Connection::open(dir / "app.sqlite");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(rename_app_migrations(*conn));
  ASSERT_TRUE(conn->exec("INSERT INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,updated_at) VALUES "
                         "('t1','Brief','p','daily','UTC',1,1); INSERT INTO scheduled_task_runs (task_id,started_at,"
                         "finished_at,status) VALUES ('t1',5,6,'ok')"));
  std::string statements;
  ASSERT_TRUE(conn->set_trace([&](std::string_view sql) { statements += std::string(sql) + ";"; }));
  auto activity = list_scheduled_activity(*conn);
  ASSERT_TRUE(conn->set_trace({}));
  ASSERT_TRUE(activity) << activity.error().what();
  ASSERT_EQ(activity->size(), 1u);
  EXPECT_EQ(activity->front().runs.size(), 1u);
  EXPECT_TRUE(statements.starts_with("BEGIN DEFERRED;")) << statements;
  EXPECT_TRUE(statements.ends_with(";ROLLBACK;")) << statements;
  EXPECT_TRUE(conn->autocommit());
}

TEST(TaskDisplayTitle, TitleThenTheTrimmedFirstPromptLineCutAtSixtyCharacters) {
  const std::string sixty(60, 'x');
  const std::string accented = std::string(59, 'a') + "\u00e9\u00e9";  // 61 characters, 63 bytes
  struct Case {
    std::string title, prompt, shown;
  } cases[] = {
      {"  Digest  ", "ignored", "Digest"},
      {"   ", "  Check the inbox\nsecond line", "Check the inbox"},
      {"", "  first \r\nsecond", "first"},
      {"", sixty, sixty},
      {"", sixty + "y", sixty + "\u2026"},
      {"", accented, std::string(59, 'a') + "\u00e9\u2026"},
      {"", "  \t ", "Scheduled task"},
      {"", "  \n  second", "second"},
  };
  for (const Case& c : cases) EXPECT_EQ(task_display_title(c.title, c.prompt), c.shown) << c.prompt;
}

}  // namespace
}  // namespace tavrin::database::app
