// The automation commands against the process's app database in a private profile: creation and its
// checks, edits, pause and resume, run history pages, run cancellation and the seeded examples, each
// with the change events it sends and a clock the test sets.
#include "automations/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automations/run_cancellation.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "cua/workflows.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/account_context.hpp"
#include "platform/file_lock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::automations {
namespace {

namespace db = database::app;
namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t utc(int y, unsigned m, unsigned d, int hh, int mm) {
  using namespace std::chrono;
  sys_days date{year{y} / month{m} / day{d}};
  return duration_cast<milliseconds>((date + hours(hh) + minutes(mm)).time_since_epoch()).count();
}

class AutomationCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)random_bytes(1);
    ASSERT_TRUE(database::engine::initialize_engine());
    database::storage::reset_device_file_key_cache_for_testing();
    (void)platform::set_account_context("automation-commands-test");
    temp_ = std::make_unique<test::TempDir>("tavrin-automation-commands");
    data_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (temp_->path() / "data").string());
    config_ = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (temp_->path() / "config").string());
    auto opened = run_current_thread(db::open_app_database());
    ASSERT_TRUE(opened) << opened.error().what();
  }
  static void TearDownTestSuite() {
    config_.reset();
    data_.reset();
    temp_.reset();
    database::storage::reset_device_file_key_cache_for_testing();
  }
  void SetUp() override {
    exec("DELETE FROM scheduled_task_runs; DELETE FROM scheduled_tasks; DELETE FROM automation_example_receipts;");
    events_ = 0;
  }

  AutomationEnv env() {
    AutomationEnv env;
    env.now_ms = [this] { return now_; };
    env.tasks_changed = [this] { ++events_; };
    env.replay_control_dir = temp_->path() / "ipc";
    return env;
  }
  static void exec(const std::string& sql) {
    auto database = run_current_thread(db::open_app_database());
    ASSERT_TRUE(database);
    Status done = database->connection().call_blocking([sql](database::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }
  static std::string text(const std::string& sql) {
    auto database = run_current_thread(db::open_app_database());
    auto value = database->connection().call_blocking(
        [sql](database::Connection& c) { return c.query_text("SELECT COALESCE(CAST((" + sql + ") AS TEXT),'NULL')"); });
    return value ? *value : "error: " + value.error().what();
  }
  static json input(json overrides = json::object()) {
    json in = {{"prompt", "Summarise my day"}, {"repeat", "daily"},   {"atMinutes", 540},
               {"timezone", "Europe/Paris"},   {"delivery", "new_chat"}, {"notify", true}};
    in.update(overrides);
    return in;
  }
  Result<nlohmann::ordered_json> create(const json& in) {
    return run_current_thread(scheduled_create(env(), scheduled_task_input_from_json(in)));
  }
  Result<nlohmann::ordered_json> update(const std::string& id, const json& in) {
    return run_current_thread(scheduled_update(env(), id, scheduled_task_input_from_json(in)));
  }
  Result<nlohmann::ordered_json> set_enabled(const std::string& id, bool enabled) {
    return run_current_thread(scheduled_set_enabled(env(), id, enabled));
  }
  std::string cancel(std::int64_t run) {
    Status done = run_current_thread(automation_cancel_run(env(), run));
    return done ? "null" : done.error().what();
  }
  static void add_run(std::int64_t id, const std::string& task, const std::string& status, std::string extra = "NULL") {
    exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at, finished_at) VALUES (" +
         std::to_string(id) + ",'" + task + "',100,'" + status + "',500," + extra + ")");
  }

  static inline std::unique_ptr<test::TempDir> temp_;
  static inline std::unique_ptr<test::ScopedEnv> data_;
  static inline std::unique_ptr<test::ScopedEnv> config_;
  std::int64_t now_ = utc(2026, 6, 1, 6, 59);  // 08:59 in Paris
  int events_ = 0;
};

TEST_F(AutomationCommands, CreationChecksTheDefinitionAndStoresWhatItReturns) {
  const std::vector<std::pair<json, std::string>> refused = {
      {input({{"prompt", "   "}}), "prompt must not be empty"},
      {input({{"repeat", "custom"}, {"cron", "*/10 * * * *"}}),
       "cron occurrences must be at least 15 minutes apart (found a 10-minute gap)"},
      {input({{"repeat", "custom"}, {"cron", "0 9 * *"}}),
       "invalid cron expression 0 9 * *: Invalid pattern: Pattern must consist of five or six fields (minute, hour, "
       "day, month, day of week, and optional second)."},
      {input({{"timezone", "Europe/Atlantis"}}), "invalid timezone Europe/Atlantis: failed to parse timezone"},
      {input({{"workflowName", "../x"}}), ""},
  };
  for (const auto& [in, message] : refused) {
    auto created = create(in);
    ASSERT_FALSE(created) << in.dump();
    if (!message.empty()) {
      EXPECT_EQ(created.error().what(), message) << in.dump();
    }
  }
  EXPECT_EQ(events_, 0);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "0");

  auto daily = create(input({{"title", "  Morning  "}, {"daysOfWeek", "1"}, {"cron", "0 1 * * *"}}));
  ASSERT_TRUE(daily) << daily.error().what();
  EXPECT_EQ((*daily)["title"], "Morning");
  EXPECT_EQ((*daily)["nextRunAt"], now_ + 60'000) << "09:00 in Paris, one minute later";
  EXPECT_EQ((*daily)["daysOfWeek"], nullptr);
  EXPECT_EQ((*daily)["cron"], nullptr);
  EXPECT_EQ((*daily)["executionPolicy"], "immediate");
  EXPECT_EQ((*daily)["createdAt"], now_);
  EXPECT_EQ((*daily)["enabled"], true);
  const std::string id = (*daily)["id"];
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  auto stored = run_current_thread(db::read_scheduled_task(*run_current_thread(db::open_app_database()), id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(db::to_json(**stored), *daily) << "the answer is what was stored";

  auto custom = create(input({{"repeat", "custom"}, {"cron", "*/15 * * * *"}, {"atMinutes", 5}, {"title", nullptr}}));
  ASSERT_TRUE(custom) << custom.error().what();
  EXPECT_EQ((*custom)["atMinutes"], nullptr);
  EXPECT_EQ((*custom)["cron"], "*/15 * * * *");
  EXPECT_EQ((*custom)["title"], "");
  EXPECT_EQ((*custom)["nextRunAt"], utc(2026, 6, 1, 7, 0));

  auto manual = create(input({{"repeat", "manual"}, {"executionPolicy", "ask"}}));
  ASSERT_TRUE(manual) << manual.error().what();
  EXPECT_EQ((*manual)["nextRunAt"], nullptr);
  EXPECT_EQ((*manual)["enabled"], true);
  EXPECT_EQ((*manual)["executionPolicy"], "ask");
  EXPECT_NE((*manual)["id"], id);
  EXPECT_EQ(events_, 3);

  now_ = utc(2026, 6, 1, 7, 0);  // exactly 09:00 in Paris: the run after is tomorrow's
  auto later = create(input());
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["nextRunAt"], utc(2026, 6, 2, 7, 0));
}

TEST_F(AutomationCommands, UpdateReplacesTheDefinitionAndKeepsTheIdentity) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  exec("UPDATE scheduled_tasks SET example_id='ex', agent_id='agent', last_run_at=7, last_run_status='ok' WHERE id='" +
       id + "'");
  add_run(1, id, "approval");
  events_ = 0;

  EXPECT_EQ(update("nope", input({{"repeat", "weekly"}})).error().what(), "weekly schedule needs at least one day")
      << "the definition is checked before the id";
  EXPECT_EQ(update("nope", input()).error().what(), "scheduled task nope not found");
  EXPECT_FALSE(update(id, input({{"workflowName", "missing-workflow"}})))
      << "a workflow that cannot be read fails before the target check";
  EXPECT_EQ(events_, 0);

  now_ = utc(2026, 6, 1, 9, 0);  // 11:00 in Paris
  auto changed = update(id, input({{"repeat", "hourly"}, {"atMinutes", 30}, {"title", " New "}}));
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_EQ((*changed)["title"], "New");
  EXPECT_EQ((*changed)["nextRunAt"], utc(2026, 6, 1, 9, 30));
  EXPECT_EQ((*changed)["updatedAt"], now_);
  EXPECT_EQ((*changed)["createdAt"], (*made)["createdAt"]);
  EXPECT_EQ((*changed)["exampleId"], "ex");
  EXPECT_EQ((*changed)["agentId"], "agent");
  EXPECT_EQ((*changed)["lastRunAt"], 7);
  EXPECT_EQ((*changed)["lastRunStatus"], "ok");
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(text("SELECT status || ':' || error || ':' || finished_at || ':' || COALESCE(retry_at,'-') FROM "
                 "scheduled_task_runs WHERE id=1"),
            "cancelled:Automation edited:" + std::to_string(now_) + ":-");

  add_run(2, id, "running");
  auto manual = update(id, input({{"repeat", "manual"}}));
  ASSERT_TRUE(manual);
  EXPECT_EQ(text("SELECT status || ':' || COALESCE(error,'-') FROM scheduled_task_runs WHERE id=2"), "running:-")
      << "a run in progress is left to its executor";
  EXPECT_EQ((*manual)["nextRunAt"], nullptr);
  EXPECT_EQ((*manual)["enabled"], true);

  exec("UPDATE scheduled_tasks SET enabled=0 WHERE id='" + id + "'");
  auto paused = update(id, input());
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["enabled"], false);
  EXPECT_EQ((*paused)["nextRunAt"], nullptr);
}

TEST_F(AutomationCommands, AWorkflowHasOneAutomationWhoseTargetNeverChanges) {
  for (const char* name : {"weekly-report", "other-report"}) {
    auto folder = cua::workflow_dir(name);
    ASSERT_TRUE(folder);
    fs::create_directories(*folder / ".tavrin");
    ASSERT_TRUE(atomic_write_file(*folder / ".tavrin" / "steps.txt", std::string_view("1. Open the report\n")));
    ASSERT_TRUE(atomic_write_file(*folder / ".tavrin" / "workflow.json", std::string_view("{}")));
  }
  auto made = create(input({{"prompt", ""}, {"workflowName", "weekly-report"}}));
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ((*made)["id"], "workflow:weekly-report");
  EXPECT_EQ(create(input({{"workflowName", "weekly-report"}})).error().what(),
            "This workflow already has an automation. Update its existing definition.");
  auto prompt = create(input());
  ASSERT_TRUE(prompt);
  const std::string target_changed = "An automation's execution target cannot be changed.";
  EXPECT_EQ(update("workflow:weekly-report", input()).error().what(), target_changed);
  EXPECT_EQ(update("workflow:weekly-report", input({{"workflowName", "other-report"}})).error().what(), target_changed);
  EXPECT_EQ(update((*prompt)["id"], input({{"workflowName", "weekly-report"}})).error().what(), target_changed);
  EXPECT_TRUE(update("workflow:weekly-report", input({{"workflowName", "weekly-report"}, {"atMinutes", 600}})));
  EXPECT_EQ(events_, 3);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "2");
}

TEST_F(AutomationCommands, PauseAndResumeRecomputeFromNowAndCancelWaitingRuns) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  add_run(1, id, "deferred");
  events_ = 0;

  now_ = utc(2026, 6, 1, 8, 0);  // 10:00 in Paris, after today's 09:00
  auto paused = set_enabled(id, false);
  ASSERT_TRUE(paused) << paused.error().what();
  EXPECT_EQ((*paused)["enabled"], false);
  EXPECT_EQ((*paused)["nextRunAt"], nullptr);
  EXPECT_EQ((*paused)["updatedAt"], now_);
  EXPECT_EQ(text("SELECT status || ':' || error || ':' || finished_at FROM scheduled_task_runs WHERE id=1"),
            "cancelled:Schedule paused:" + std::to_string(now_));
  const std::string first_pause = text("SELECT paused_at FROM scheduled_tasks WHERE id='" + id + "'");
  EXPECT_EQ(first_pause, std::to_string(now_));

  now_ += 60'000;
  add_run(2, id, "running");
  ASSERT_TRUE(set_enabled(id, false));
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=2"), "running");
  EXPECT_EQ(text("SELECT paused_at FROM scheduled_tasks WHERE id='" + id + "'"), first_pause) << "the pause began earlier";
  EXPECT_EQ(text("SELECT updated_at FROM scheduled_tasks WHERE id='" + id + "'"), std::to_string(now_));

  auto resumed = set_enabled(id, true);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["nextRunAt"], utc(2026, 6, 2, 7, 0)) << "today's missed run is not made up";
  EXPECT_EQ(text("SELECT paused_at FROM scheduled_tasks WHERE id='" + id + "'"), "NULL");
  EXPECT_EQ(events_, 3);

  auto manual = create(input({{"repeat", "manual"}}));
  ASSERT_TRUE(manual);
  auto manual_resumed = set_enabled((*manual)["id"], true);
  ASSERT_TRUE(manual_resumed);
  EXPECT_EQ((*manual_resumed)["nextRunAt"], nullptr);

  // A definition that no longer yields a schedule can be paused but not resumed.
  exec("UPDATE scheduled_tasks SET cron='bad', repeat='custom' WHERE id='" + id + "'");
  EXPECT_TRUE(set_enabled(id, false));
  EXPECT_EQ(set_enabled(id, true).error().what(),
            "invalid cron expression bad: Invalid pattern: Pattern must consist of five or six fields (minute, hour, "
            "day, month, day of week, and optional second).");
  events_ = 0;
  EXPECT_EQ(set_enabled("nope", true).error().what(), "scheduled task nope not found");
  EXPECT_EQ(events_, 0);
}

TEST_F(AutomationCommands, RunHistoryComesInPagesNewestFirst) {
  for (int id = 1; id <= 120; ++id) add_run(id, "t1", "ok", "200");
  add_run(500, "other", "ok", "200");
  add_run(121, "t1", "approval");
  auto ids = [](const Result<nlohmann::ordered_json>& page) {
    std::vector<std::int64_t> out;
    for (const auto& run : *page) out.push_back(run["id"]);
    return out;
  };
  auto page = [](std::optional<std::uint32_t> limit, std::optional<std::int64_t> before) {
    return run_current_thread(scheduled_list_runs("t1", limit, before));
  };
  EXPECT_EQ(page(std::nullopt, std::nullopt)->size(), 10u);
  EXPECT_EQ(page(0, std::nullopt)->size(), 1u);
  EXPECT_EQ(page(1000, std::nullopt)->size(), 100u);
  EXPECT_EQ(ids(page(3, std::nullopt)), (std::vector<std::int64_t>{121, 120, 119}));
  EXPECT_EQ(ids(page(3, 119)), (std::vector<std::int64_t>{118, 117, 116}));
  EXPECT_EQ(ids(page(3, 100000)), (std::vector<std::int64_t>{121, 120, 119})) << "a bound above every id";
  EXPECT_TRUE(page(3, 1)->empty());
  EXPECT_TRUE(run_current_thread(scheduled_list_runs("unknown", 5, std::nullopt))->empty());

  auto waiting = (*page(1, std::nullopt))[0];
  EXPECT_EQ(waiting["status"], "approval");
  EXPECT_EQ(waiting["finishedAt"], nullptr);
  EXPECT_EQ(waiting["retryAt"], 500);
  std::vector<std::string> keys;
  for (const auto& item : waiting.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"delivery", "id", "taskId", "startedAt", "finishedAt", "status", "threadId",
                                            "error", "taskTitle", "workflowName", "trigger", "retryAt", "summary",
                                            "scheduledAt"}));
}

TEST_F(AutomationCommands, CancellationFinishesWaitingRunsAndSignalsRunningOnes) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  exec("UPDATE scheduled_tasks SET last_run_at=7, last_run_status='ok' WHERE id='" + id + "'");
  add_run(1, id, "approval");
  add_run(2, id, "ok", "300");
  // At most one unfinished run per automation: the executing ones belong to other automations.
  add_run(3, "other-a", "running");
  add_run(4, "other-b", "running");
  events_ = 0;

  EXPECT_EQ(cancel(1), "null");
  EXPECT_EQ(text("SELECT status || ':' || error || ':' || finished_at || ':' || COALESCE(retry_at,'-') FROM "
                 "scheduled_task_runs WHERE id=1"),
            "cancelled:Cancelled before execution:" + std::to_string(now_) + ":-");
  EXPECT_EQ(text("SELECT last_run_at || ':' || last_run_status FROM scheduled_tasks WHERE id='" + id + "'"), "7:ok");
  EXPECT_EQ(events_, 1);

  EXPECT_EQ(cancel(2), "null") << "a finished run";
  EXPECT_EQ(cancel(99), "Run no longer exists");
  EXPECT_EQ(cancel(3), "This run is no longer active. Refresh its status.");
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=3"), "running");
  EXPECT_EQ(events_, 1);

  // The executor's entry takes the request; the run stays running until the executor records its end.
  int signalled = 0;
  running_runs().add("other-a", 3, [&] { ++signalled; });
  EXPECT_EQ(cancel(3), "null");
  EXPECT_EQ(signalled, 1);
  running_runs().remove("other-a", 3);
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=3"), "running");
  EXPECT_EQ(events_, 2);

  // A replay process holds the lock and names its run; only that run's stop file is written.
  const fs::path ipc = temp_->path() / "ipc";
  fs::create_directories(ipc);
  auto held = platform::FileLock::try_acquire(ipc / "automation-replay.lock");
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(atomic_write_file(ipc / "automation-replay.run", std::string_view("3")));
  EXPECT_EQ(cancel(4), "This run is no longer active. Refresh its status.");
  EXPECT_FALSE(fs::exists(ipc / "automation-replay-4.stop"));
  ASSERT_TRUE(atomic_write_file(ipc / "automation-replay.run", std::string_view("4\n")));
  EXPECT_EQ(cancel(4), "null");
  EXPECT_EQ(read_file(ipc / "automation-replay-4.stop").value_or(""), "stop");
  held->reset();
  fs::remove(ipc / "automation-replay-4.stop");
  EXPECT_EQ(cancel(4), "This run is no longer active. Refresh its status.") << "a free lock means no replay process";
  EXPECT_FALSE(fs::exists(ipc / "automation-replay-4.stop"));
}

TEST_F(AutomationCommands, ExamplesAreSeededOncePerProfilePausedInTheUsersLanguage) {
  auto seed = [&](const std::string& language, const std::string& zone) {
    Status done = run_current_thread(scheduled_seed_examples(env(), language, zone));
    return done ? std::string("null") : done.error().what();
  };
  EXPECT_EQ(seed("en", "Europe/Paris"), "null");
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(text("SELECT group_concat(example_id || '/' || title || '/' || repeat || '/' || at_minutes || '/' || enabled "
                 "|| '/' || COALESCE(next_run_at,'-') || '/' || (paused_at = created_at) || '/' || timezone, ' | ') FROM "
                 "(SELECT * FROM scheduled_tasks ORDER BY rowid)"),
            "email-triage/Email triage/weekdays/480/0/-/1/Europe/Paris | daily-brief/Daily brief/weekdays/450/0/-/1/"
            "Europe/Paris | morning-news-brief/Morning news brief/daily/420/0/-/1/Europe/Paris | flight-price-watch/"
            "Flight price watch/daily/1080/0/-/1/Europe/Paris");
  EXPECT_EQ(text("SELECT count(DISTINCT seeded_at) || ':' || count(*) || ':' || MIN(seeded_at) FROM "
                 "automation_example_receipts"),
            "1:4:" + std::to_string(now_));
  EXPECT_EQ(text("SELECT count(DISTINCT id) FROM scheduled_tasks WHERE length(id)=36"), "4");

  EXPECT_EQ(seed("en", "Europe/Paris"), "null");
  exec("DELETE FROM scheduled_tasks WHERE example_id='email-triage'");
  EXPECT_EQ(seed("zh-CN", "UTC"), "null");
  EXPECT_EQ(events_, 1) << "nothing was added again";
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "3");

  // An automation of an example without a receipt gets the receipt and no second row.
  exec("DELETE FROM automation_example_receipts WHERE example_id='daily-brief'");
  EXPECT_EQ(seed("en", "UTC"), "null");
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks WHERE example_id='daily-brief'"), "1");
  EXPECT_EQ(text("SELECT count(*) FROM automation_example_receipts"), "4");
  EXPECT_EQ(events_, 1);

  struct Case {
    const char* language;
    const char* zone;
    const char* title;
    const char* timezone;
  };
  for (const Case& c : {Case{"zh-CN", "Asia/Shanghai", "邮件整理", "Asia/Shanghai"}, Case{"zh", "", "邮件整理", "UTC"},
                        Case{"ZH-CN", "Mars/Base", "Email triage", "UTC"}, Case{"fr", "europe/paris", "Email triage", "UTC"}}) {
    auto built = build_example_tasks(c.language, c.zone, 5);
    ASSERT_EQ(built.size(), 4u);
    EXPECT_EQ(built[0].title, c.title) << c.language;
    EXPECT_EQ(built[0].timezone, c.timezone) << c.zone;
    EXPECT_FALSE(built[0].enabled);
    EXPECT_EQ(built[0].created_at, 5);
  }
}

}  // namespace
}  // namespace tavrin::automations
