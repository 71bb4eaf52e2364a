// The scheduled-task tools against the app database of a private profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "mcp/dispatch.hpp"
#include "platform/account_context.hpp"
#include "scheduler/agent_rules.hpp"
#include "support/account_database.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

TEST(ScheduledTools, ListsEnabledTasksFirstThenByNextRunThenNewest) {
  (void)random_bytes(1);
  ASSERT_TRUE(database::engine::initialize_engine());
  test::sign_in_mcp_test_account();
  test::TempDir temp("tavrin-scheduled-tools");
  test::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());

  ToolEnv without;
  ToolOutcome unopened = run_current_thread(dispatch_tool_call(without, "scheduled.list", json::object()));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().what(), "the app database is not open");

  auto db = test::open_account_database();
  ASSERT_TRUE(db) << db.error().what();
  const ToolEnv env{.database = *db, .schedule_rules = scheduler::agent_schedule_rules()};
  ToolOutcome empty = run_current_thread(dispatch_tool_call(env, "scheduled.list", json::array({"ignored"})));
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_EQ(*empty, json({{"tasks", json::array()}}));

  Status seeded = run_current_thread(db->call([](database::Connection& conn) -> Status {
    return conn.exec(
        "INSERT INTO scheduled_tasks (id, title, prompt, repeat, at_minutes, days_of_week, timezone, enabled, "
        "created_at, updated_at, next_run_at, last_run_at, last_run_status) VALUES "
        "('off', '', 'Tidy the inbox\nand more', 'daily', 540, NULL, 'UTC', 0, 1, 1, 100, NULL, NULL),"
        "('late', 'Late', 'p', 'weekly', 480, '5,1,1', 'UTC', 1, 2, 2, 300, 50, 'ok'),"
        "('soon', 'Soon', 'p', 'hourly', 5, NULL, 'UTC', 1, 3, 3, 200, NULL, NULL),"
        "('never-old', 'Old', 'p', 'daily', 720, NULL, 'UTC', 1, 4, 4, NULL, NULL, NULL),"
        "('never-new', 'New', 'p', 'daily', 0, NULL, 'Mars/Olympus', 1, 5, 5, NULL, NULL, NULL)");
  }));
  ASSERT_TRUE(seeded) << seeded.error().what();

  ToolOutcome listed = run_current_thread(dispatch_tool_call(env, "scheduled.list", json::object()));
  ASSERT_TRUE(listed) << listed.error().what();
  std::vector<std::string> order;
  for (const json& task : listed->at("tasks")) order.push_back(task["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"soon", "late", "never-new", "never-old", "off"}));
  const json& tasks = listed->at("tasks");
  EXPECT_EQ(tasks[0]["schedule"], "Hourly at :05");
  EXPECT_EQ(tasks[1]["schedule"], "Weekly on Mon, Fri at 8:00 AM");
  EXPECT_TRUE(tasks[1]["lastRunAt"].is_string());
  EXPECT_TRUE(tasks[0]["lastRunAt"].is_null());
  EXPECT_EQ(tasks[2]["schedule"], "daily") << "a schedule that cannot be built shows its repeat";
  EXPECT_EQ(tasks[4]["title"], "Tidy the inbox");
  EXPECT_EQ(tasks[4]["enabled"], false);
}

}  // namespace
}  // namespace tavrin::mcp
