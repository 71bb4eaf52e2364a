// The automation commands against an app database of their own in a private profile: creation and its
// checks, edits, pause and resume, run history pages, run cancellation and the seeded examples, each
// with the change events it sends and a clock the test sets.
#include "scheduler/commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "cua/workflows.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/connection.hpp"
#include "platform/file_lock.hpp"
#include "platform/framework/app.hpp"
#include "scheduler/run_cancellation.hpp"
#include "scheduler/startup.hpp"
#include "scheduler/store_names.hpp"
#include "support/app_database_profile.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/utc_clock.hpp"

namespace tavrin::scheduler {
namespace {

namespace db = database::app;
namespace fs = std::filesystem;
using nlohmann::json;
using test::utc_millis;

class AutomationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = profile_.open();
    ASSERT_TRUE(opened) << opened.error().what();
    database_ = std::move(opened);
  }

  // Inside the app data root, as the account's session control folder is.
  fs::path control_dir() const { return profile_.root() / "data" / "Tavrin" / "ipc"; }

  AutomationEnv env() {
    AutomationEnv env;
    env.database = database_;
    env.clock = clock_;
    env.tasks_changed = [this] { ++events_; };
    env.replay_control_dir = control_dir();
    return env;
  }
  void exec(const std::string& sql) { profile_.exec(sql); }
  std::string text(const std::string& sql) {
    auto value = database_->connection().call_blocking(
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
  void add_run(std::int64_t id, const std::string& task, const std::string& status, std::string extra = "NULL") {
    exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at, finished_at) VALUES (" +
         std::to_string(id) + ",'" + task + "',100,'" + status + "',500," + extra + ")");
  }

  test::AppDatabaseProfile profile_{"automation-commands-test", "tavrin-automation-commands"};
  Result<db::AppDatabase> database_ = db::app_database_not_open();
  // The clock's reading, as the commands see it; moved with set_now.
  std::int64_t now_ = utc_millis(2026, 6, 1, 6, 59);  // 08:59 in Paris
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(static_cast<std::uint64_t>(now_)));
  void set_now(std::int64_t ms) {
    now_ = ms;
    clock_->set_system(test::ManualClock::at_unix_millis(static_cast<std::uint64_t>(ms)));
  }
  int events_ = 0;
  // The application's executor in the tests that build one: its threads end, then the calls its tasks left
  // on the database thread, and freeing it drops their copies of the database before the folders go back.
  ~AutomationCommands() override {
    runtime_.stop();
    if (database_) (void)database_->connection().call_blocking([](database::Connection&) { return Status{}; });
  }
  Runtime runtime_;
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
      {input({{"timezone", "leapseconds"}}), "invalid timezone leapseconds: failed to parse timezone"},
      {input({{"timezone", "america/toronto"}}), "invalid timezone america/toronto: failed to parse timezone"},
      {input({{"timezone", "right/UTC"}}), "invalid timezone right/UTC: failed to parse timezone"},
      {input({{"timezone", "posixrules"}}), "invalid timezone posixrules: failed to parse timezone"},
      {input({{"workflowName", "../x"}}), ""},
      // The system's own words for the missing step listing, not the call and the profile's path.
      {input({{"workflowName", "never-saved"}}), "No such file or directory"},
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
  auto stored = run_current_thread(db::read_scheduled_task(*database_, id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(db::to_json(**stored), *daily) << "the answer is what was stored";

  auto custom = create(input({{"repeat", "custom"}, {"cron", "*/15 * * * *"}, {"atMinutes", 5}, {"title", nullptr}}));
  ASSERT_TRUE(custom) << custom.error().what();
  EXPECT_EQ((*custom)["atMinutes"], nullptr);
  EXPECT_EQ((*custom)["cron"], "*/15 * * * *");
  EXPECT_EQ((*custom)["title"], "");
  EXPECT_EQ((*custom)["nextRunAt"], utc_millis(2026, 6, 1, 7, 0));

  auto manual = create(input({{"repeat", "manual"}, {"executionPolicy", "ask"}}));
  ASSERT_TRUE(manual) << manual.error().what();
  EXPECT_EQ((*manual)["nextRunAt"], nullptr);
  EXPECT_EQ((*manual)["enabled"], true);
  EXPECT_EQ((*manual)["executionPolicy"], "ask");
  EXPECT_NE((*manual)["id"], id);
  EXPECT_EQ(events_, 3);

  set_now(utc_millis(2026, 6, 1, 7, 0));  // exactly 09:00 in Paris: the run after is tomorrow's
  auto later = create(input());
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["nextRunAt"], utc_millis(2026, 6, 2, 7, 0));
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

  set_now(utc_millis(2026, 6, 1, 9, 0));  // 11:00 in Paris
  auto changed = update(id, input({{"repeat", "hourly"}, {"atMinutes", 30}, {"title", " New "}}));
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_EQ((*changed)["title"], "New");
  EXPECT_EQ((*changed)["nextRunAt"], utc_millis(2026, 6, 1, 9, 30));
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

// Both start before either has stored: the second must find the first's row, not replace it.
TEST_F(AutomationCommands, TwoCreationsOfOneWorkflowsAutomationAtOnceStoreOnlyTheFirst) {
  auto folder = cua::workflow_dir("weekly-report");
  ASSERT_TRUE(folder);
  fs::create_directories(*folder / ".tavrin");
  ASSERT_TRUE(atomic_write_file(*folder / ".tavrin" / "steps.txt", std::string_view("1. Open the report\n")));
  ASSERT_TRUE(atomic_write_file(*folder / ".tavrin" / "workflow.json", std::string_view("{}")));
  const ScheduledTaskInput first = scheduled_task_input_from_json(input({{"workflowName", "weekly-report"}}));
  const ScheduledTaskInput second =
      scheduled_task_input_from_json(input({{"workflowName", "weekly-report"}, {"atMinutes", 600}}));
  auto both = [](AutomationEnv env, ScheduledTaskInput a, ScheduledTaskInput b)
      -> Task<std::pair<Result<nlohmann::ordered_json>, Result<nlohmann::ordered_json>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [made, again] = co_await (scheduled_create(env, std::move(a)) && scheduled_create(env, std::move(b)));
    co_return std::pair(std::move(made), std::move(again));
  };
  auto [made, again] = run_current_thread(both(env(), first, second));
  ASSERT_TRUE(made) << made.error().what();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "This workflow already has an automation. Update its existing definition.");
  EXPECT_EQ(text("SELECT at_minutes FROM scheduled_tasks WHERE id='workflow:weekly-report'"), "540");
  EXPECT_EQ(events_, 1);
}

TEST_F(AutomationCommands, PauseAndResumeRecomputeFromNowAndCancelWaitingRuns) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  add_run(1, id, "deferred");
  events_ = 0;

  set_now(utc_millis(2026, 6, 1, 8, 0));  // 10:00 in Paris, after today's 09:00
  auto paused = set_enabled(id, false);
  ASSERT_TRUE(paused) << paused.error().what();
  EXPECT_EQ((*paused)["enabled"], false);
  EXPECT_EQ((*paused)["nextRunAt"], nullptr);
  EXPECT_EQ((*paused)["updatedAt"], now_);
  EXPECT_EQ(text("SELECT status || ':' || error || ':' || finished_at FROM scheduled_task_runs WHERE id=1"),
            "cancelled:Schedule paused:" + std::to_string(now_));
  const std::string first_pause = text("SELECT paused_at FROM scheduled_tasks WHERE id='" + id + "'");
  EXPECT_EQ(first_pause, std::to_string(now_));

  set_now(now_ + 60'000);
  add_run(2, id, "running");
  ASSERT_TRUE(set_enabled(id, false));
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=2"), "running");
  EXPECT_EQ(text("SELECT paused_at FROM scheduled_tasks WHERE id='" + id + "'"), first_pause) << "the pause began earlier";
  EXPECT_EQ(text("SELECT updated_at FROM scheduled_tasks WHERE id='" + id + "'"), std::to_string(now_));

  auto resumed = set_enabled(id, true);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["nextRunAt"], utc_millis(2026, 6, 2, 7, 0)) << "today's missed run is not made up";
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
  auto page = [this](std::optional<std::uint32_t> limit, std::optional<std::int64_t> before) {
    return run_current_thread(scheduled_list_runs(database_, "t1", limit, before));
  };
  EXPECT_EQ(page(std::nullopt, std::nullopt)->size(), 10u);
  EXPECT_EQ(page(0, std::nullopt)->size(), 1u);
  EXPECT_EQ(page(1000, std::nullopt)->size(), 100u);
  EXPECT_EQ(ids(page(3, std::nullopt)), (std::vector<std::int64_t>{121, 120, 119}));
  EXPECT_EQ(ids(page(3, 119)), (std::vector<std::int64_t>{118, 117, 116}));
  EXPECT_EQ(ids(page(3, 100000)), (std::vector<std::int64_t>{121, 120, 119})) << "a bound above every id";
  EXPECT_TRUE(page(3, 1)->empty());
  EXPECT_TRUE(run_current_thread(scheduled_list_runs(database_, "unknown", 5, std::nullopt))->empty());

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
  const fs::path ipc = control_dir();
  fs::create_directories(ipc);
  auto held = platform::FileLock::try_acquire(ipc / "automation-replay.lock");
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(atomic_write_file(ipc / "automation-replay.run", std::string_view("3")));
  EXPECT_EQ(cancel(4), "This run is no longer active. Refresh its status.");
  EXPECT_FALSE(fs::exists(ipc / "automation-replay-4.stop"));
  ASSERT_TRUE(atomic_write_file(ipc / "automation-replay.run", std::string_view("4\n")));
  EXPECT_EQ(cancel(4), "This run is no longer active. Refresh its status.") << "the run file names its id exactly";
  ASSERT_TRUE(atomic_write_file(ipc / "automation-replay.run", std::string_view("4")));
  EXPECT_EQ(cancel(4), "null");
  EXPECT_EQ(read_file(ipc / "automation-replay-4.stop").value_or(""), "stop");
  held->reset();
  fs::remove(ipc / "automation-replay-4.stop");
  EXPECT_EQ(cancel(4), "This run is no longer active. Refresh its status.") << "a free lock means no replay process";
  EXPECT_FALSE(fs::exists(ipc / "automation-replay-4.stop"));
}

// The cancelled run's "scheduled_run_completed" says the interface language of the moment, as every
// other end of a run does, not a fixed "en".
TEST_F(AutomationCommands, ACancelledOrExpiredWaitingRunReportsItsEndInTheInterfaceLanguage) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  const db::CaptureContext context{.device_id = "device-1", .analytics_enabled = true, .consent_epoch = 3};
  exec("INSERT INTO analytics_context (id, context) VALUES (1,'" + db::capture_context_json(context) + "')");
  ScheduledTask task;
  task.id = id;
  task.repeat = "daily";
  task.delivery = "new_chat";
  const std::string analytics = store::serialize_run_analytics(store::new_run_analytics(context, task, false));
  add_run(1, id, "approval");
  exec("UPDATE scheduled_task_runs SET analytics_context='" + analytics + "' WHERE id=1");
  AutomationEnv chinese = env();
  chinese.ui_locale = [] { return std::string("zh-CN"); };
  ASSERT_TRUE(run_current_thread(automation_cancel_run(chinese, 1)));
  // An approval asked for after its deadline ends the run as expired, reported the same way.
  add_run(2, id, "approval");
  exec("UPDATE scheduled_task_runs SET analytics_context='" + analytics + "' WHERE id=2");
  EXPECT_FALSE(run_current_thread(automation_approve_run(chinese, 2)));
  EXPECT_EQ(text("SELECT group_concat(json_extract(properties,'$.status') || '|' || "
                 "json_extract(properties,'$.effective_locale'), ' ') FROM analytics_outbox "
                 "WHERE event='scheduled_run_completed'"),
            "cancelled|zh-CN skipped|zh-CN");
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
                        Case{"ZH-CN", "Mars/Base", "Email triage", "UTC"}, Case{"fr", "europe/paris", "Tri des e-mails", "UTC"}, Case{"xx", "", "Email triage", "UTC"}}) {
    auto built = build_example_tasks(c.language, c.zone, 5);
    ASSERT_EQ(built.size(), 4u);
    EXPECT_EQ(built[0].title, c.title) << c.language;
    EXPECT_EQ(built[0].timezone, c.timezone) << c.zone;
    EXPECT_FALSE(built[0].enabled);
    EXPECT_EQ(built[0].created_at, 5);
  }
}

TEST(SchedulePreview, DescribesTheScheduleAndItsNextRunsOrSaysWhyNot) {
  const std::int64_t now = utc_millis(2026, 6, 1, 6, 59);
  struct Case {
    json input;
    std::string description;
    std::size_t runs;
    json error;
  };
  const std::vector<Case> cases = {
      {{{"repeat", "manual"}, {"timezone", "Not/AZone"}}, "Manual only", 0, nullptr},
      {{{"repeat", "Daily"}, {"atMinutes", 540}, {"timezone", "UTC"}}, "", 0, "unknown repeat kind: Daily"},
      {{{"repeat", "hourly"}, {"atMinutes", 75}, {"timezone", "UTC"}}, "", 0, "hourly minute must be 0-59, got 75"},
      {{{"repeat", "hourly"}, {"atMinutes", 5}, {"timezone", "UTC"}}, "Hourly at :05", 3, nullptr},
      {{{"repeat", "daily"}, {"atMinutes", 0}, {"timezone", "UTC"}}, "Daily at 12:00 AM", 3, nullptr},
      {{{"repeat", "daily"}, {"atMinutes", 720}, {"timezone", "UTC"}}, "Daily at 12:00 PM", 3, nullptr},
      {{{"repeat", "daily"}, {"atMinutes", 1439}, {"timezone", "UTC"}}, "Daily at 11:59 PM", 3, nullptr},
      {{{"repeat", "daily"}, {"atMinutes", 1440}, {"timezone", "UTC"}}, "", 0,
       "time of day must be 0-1439 minutes, got 1440"},
      {{{"repeat", "daily"}, {"atMinutes", 60}, {"daysOfWeek", "x"}, {"timezone", "UTC"}}, "", 0,
       "invalid day of week: x"},
      {{{"repeat", "weekly"}, {"atMinutes", 540}, {"daysOfWeek", "3, 1,1"}, {"timezone", "Europe/Paris"}},
       "Weekly on Mon, Wed at 9:00 AM", 3, nullptr},
      {{{"repeat", "weekly"}, {"atMinutes", 540}, {"daysOfWeek", "  "}, {"timezone", "UTC"}}, "", 0,
       "weekly schedule needs at least one day"},
      {{{"repeat", "weekly"}, {"atMinutes", 540}, {"daysOfWeek", "1,7"}, {"timezone", "UTC"}}, "", 0,
       "day of week must be 0-6, got 7"},
      {{{"repeat", "weekly"}, {"atMinutes", 540}, {"daysOfWeek", "1,,3"}, {"timezone", "UTC"}}, "", 0,
       "invalid day of week: "},
      {{{"repeat", "custom"}, {"cron", "*/5 * * * *"}, {"timezone", "UTC"}}, "*/5 * * * *", 3,
       "cron occurrences must be at least 15 minutes apart (found a 5-minute gap)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    nlohmann::ordered_json preview = scheduled_preview(c.input, now);
    EXPECT_EQ(preview["description"], c.description);
    ASSERT_EQ(preview["nextRuns"].size(), c.runs);
    EXPECT_EQ(json(preview["error"]), c.error);
    if (c.runs == 3) {
      EXPECT_GT(preview["nextRuns"][0].get<std::int64_t>(), now);
    }
  }
  auto hourly = scheduled_preview({{"repeat", "hourly"}, {"atMinutes", 5}, {"timezone", "UTC"}}, now)["nextRuns"];
  EXPECT_EQ(hourly[0].get<std::int64_t>(), utc_millis(2026, 6, 1, 7, 5));
  EXPECT_EQ(hourly[2].get<std::int64_t>() - hourly[1].get<std::int64_t>(), 3'600'000);
  auto frequent = scheduled_preview({{"repeat", "custom"}, {"cron", "*/5 * * * *"}, {"timezone", "UTC"}}, now)["nextRuns"];
  EXPECT_EQ(frequent[1].get<std::int64_t>() - frequent[0].get<std::int64_t>(), 300'000);
  // February 30th never comes.
  nlohmann::ordered_json never = scheduled_preview({{"repeat", "custom"}, {"cron", "0 0 30 2 *"}, {"timezone", "UTC"}}, now);
  EXPECT_EQ(never["description"], "0 0 30 2 *");
  EXPECT_TRUE(never["nextRuns"].empty());
  EXPECT_TRUE(never["error"].is_string()) << never.dump();
}

TEST(DesktopPolicy, ManualPromptsStartAndOthersWaitForTheDesktop) {
  db::ScheduledTask prompt;
  prompt.id = "p";
  prompt.execution_policy = "immediate";
  db::ScheduledTask away = prompt;
  away.id = "a";
  away.execution_policy = "away";
  db::ScheduledTask workflow = prompt;
  workflow.id = "w";
  workflow.workflow_name = "report";
  const DesktopState locked{.available = false, .idle_seconds = 9999, .busy = false, .reason = {}};
  const DesktopState busy{.available = true, .idle_seconds = 9999, .busy = true, .reason = {}};
  const DesktopState active{.available = true, .idle_seconds = 599, .busy = false, .reason = {}};
  const DesktopState idle{.available = true, .idle_seconds = 600, .busy = false, .reason = {}};
  struct Case {
    const db::ScheduledTask* task;
    bool manual;
    DesktopState desktop;
    RunGate::Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {&prompt, true, locked, RunGate::proceed, ""},
      {&workflow, true, locked, RunGate::skip, "The computer is locked or unavailable; occurrence skipped"},
      {&away, false, locked, RunGate::skip, "The computer is locked or unavailable; occurrence skipped"},
      {&prompt, false, locked, RunGate::proceed, ""},
      {&prompt, false, busy, RunGate::defer, "Desktop is busy; retrying in 5 minutes"},
      {&workflow, true, busy, RunGate::defer, "Desktop is busy; retrying in 5 minutes"},
      {&away, false, active, RunGate::defer, "Waiting for 10 minutes of inactivity; checking again in 5 minutes"},
      {&away, true, active, RunGate::proceed, ""},
      {&away, false, idle, RunGate::proceed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task->id + (c.manual ? " manual" : " scheduled"));
    RunGate verdict = check_run_desktop_policy(*c.task, c.manual, c.desktop);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.reason, c.reason);
  }
  DesktopState told = locked;
  told.reason = "Screen is locked";
  EXPECT_EQ(check_run_desktop_policy(workflow, false, told).reason, "Screen is locked");
}

TEST_F(AutomationCommands, ApprovalStartsAWaitingRunOnceAndOnlyBeforeItsDeadline) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  std::vector<std::int64_t> started;
  DesktopState desktop;
  AutomationEnv e = env();
  e.start_run = [&](db::ScheduledTask task, std::int64_t run) {
    EXPECT_EQ(task.id, id);
    started.push_back(run);
  };
  e.desktop_state = [&] { return desktop; };
  auto approve = [&](std::int64_t run) {
    Status done = run_current_thread(automation_approve_run(e, run));
    return done ? std::string("null") : done.error().what();
  };
  auto waiting = [&](std::int64_t run, std::int64_t retry_at) {
    exec("DELETE FROM scheduled_task_runs; INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at) "
         "VALUES (" + std::to_string(run) + ",'" + id + "',100,'approval'," + std::to_string(retry_at) + ")");
  };
  events_ = 0;

  EXPECT_EQ(approve(99), "Run no longer exists");
  for (const char* status : {"deferred", "running", "ok"}) {
    exec("DELETE FROM scheduled_task_runs; INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at) "
         "VALUES (1,'" + id + "',100,'" + status + "'," + std::to_string(now_ + 60'000) + ")");
    EXPECT_EQ(approve(1), "This run is not waiting for approval") << status;
    EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=1"), status);
  }
  EXPECT_EQ(events_, 0);

  // The deadline's own millisecond has already passed.
  waiting(2, now_);
  EXPECT_EQ(approve(2), "Approval expired. Run the automation again when ready.");
  EXPECT_EQ(text("SELECT status || ':' || error || ':' || finished_at || ':' || COALESCE(retry_at,'-') FROM "
                 "scheduled_task_runs WHERE id=2"),
            "skipped:Approval expired:" + std::to_string(now_) + ":-");
  EXPECT_EQ(events_, 1);
  exec("DELETE FROM scheduled_task_runs; INSERT INTO scheduled_task_runs (id, task_id, started_at, status) VALUES (3,'" +
       id + "',100,'approval')");
  EXPECT_EQ(approve(3), "Approval expired. Run the automation again when ready.");
  EXPECT_EQ(text("SELECT status || ':' || COALESCE(finished_at,'-') FROM scheduled_task_runs WHERE id=3"), "approval:-")
      << "a run without a deadline is left waiting";
  EXPECT_EQ(events_, 2);

  const std::int64_t deadline = now_ + 900'000;
  waiting(4, deadline);
  desktop.busy = true;
  EXPECT_EQ(approve(4), "Desktop is busy; retrying in 5 minutes");
  desktop.busy = false;
  exec("UPDATE scheduled_tasks SET enabled=0");
  EXPECT_EQ(approve(4), "Schedule is paused");
  exec("UPDATE scheduled_tasks SET enabled=1");
  EXPECT_EQ(text("SELECT status || ':' || retry_at FROM scheduled_task_runs WHERE id=4"),
            "approval:" + std::to_string(deadline));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(events_, 2);

  EXPECT_EQ(approve(4), "null");
  EXPECT_EQ(text("SELECT status || ':' || COALESCE(retry_at,'-') || ':' || COALESCE(error,'-') FROM scheduled_task_runs "
                 "WHERE id=4"),
            "running:-:-");
  EXPECT_EQ(started, std::vector<std::int64_t>{4});
  EXPECT_EQ(approve(4), "This run is not waiting for approval");
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(events_, 3);

  waiting(5, deadline);
  exec("DELETE FROM scheduled_tasks");
  EXPECT_EQ(approve(5), "Automation no longer exists");
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=5"), "approval");
}

// The start-up keeps the desktop probe and the run executor with the application; every command's
// environment reads them, so an "away" approval sees the probe's idle time, not an idle time of 0.
TEST_F(AutomationCommands, AnAwayApprovalReadsTheIdleTimeOfTheRegisteredDesktopProbe) {
  runtime_.start(1);
  platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
  builder.bridge(false).executor(runtime_.executor());
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();
  const platform::framework::AppHandle handle = app->handle();
  // The environment's database is the one the start-up kept with the application.
  handle.manage(std::make_shared<db::OpenedAppDatabase>(database_));

  EXPECT_EQ(register_automations_startup(handle, {}),
            (std::vector<std::string>{std::string(kDesktopProbeSeam), std::string(kRunExecutorSeam),
                                      std::string(kRunNotifierSeam), std::string(kMainWindowFocusSeam),
                                      std::string(kPromptRunnerSeam), std::string(kTelegramSenderSeam),
                                      std::string(kFailureTypeSeam), std::string(kTrayRefreshSeam)}));
  EXPECT_FALSE(automation_env(handle).desktop_state) << "without a probe the environment keeps its stand-in";

  std::uint64_t idle = 599;
  std::vector<std::int64_t> started;
  const auto missing = register_automations_startup(
      handle, {.desktop_probe = [&] { return cua::DesktopState{.available = true, .idle_seconds = idle, .busy = false, .reason = std::nullopt}; },
               .run_executor = [&](db::ScheduledTask, std::int64_t run) { started.push_back(run); }});
  EXPECT_EQ(missing.size(), 6u) << "the notifier, focus, prompt runner, Telegram, failure classes and tray";

  auto made = create(input({{"executionPolicy", "away"}}));
  ASSERT_TRUE(made) << made.error().what();
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at) VALUES (7,'" +
       std::string((*made)["id"]) + "',100,'approval'," + std::to_string(now_ + 900'000) + ")");
  AutomationEnv e = automation_env(handle);
  ASSERT_TRUE(e.desktop_state);
  ASSERT_TRUE(e.repair_latch) << "approvals wait for the start-up repair";
  e.repair_latch->open();
  e.clock = clock_;
  e.replay_control_dir = control_dir();
  auto approve = [&] {
    Status done = run_current_thread(automation_approve_run(e, 7));
    return done ? std::string("null") : done.error().what();
  };
  EXPECT_EQ(approve(), "Waiting for 10 minutes of inactivity; checking again in 5 minutes");
  EXPECT_TRUE(started.empty());
  idle = 600;
  EXPECT_EQ(e.desktop_state().idle_seconds, 600);
  EXPECT_EQ(approve(), "null");
  EXPECT_EQ(started, std::vector<std::int64_t>{7});

  EXPECT_EQ(desktop_state_of({.available = false, .idle_seconds = 5, .busy = true, .reason = "locked"}),
            (DesktopState{.available = false, .idle_seconds = 5, .busy = true, .reason = "locked"}));
}

TEST_F(AutomationCommands, TheHistoryListsUnfinishedRunsFirstWithinItsLimit) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) INSERT INTO scheduled_task_runs "
       "(id, task_id, started_at, status, finished_at) SELECT i, CASE WHEN i%2 THEN 'a' ELSE 'b' END, i, 'ok', i FROM n");
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status) VALUES (300,'c',7,'running')");
  auto list = [this](std::optional<std::string> task, std::optional<std::uint32_t> limit) {
    auto runs = run_current_thread(automations_list_runs(database_, std::move(task), limit));
    EXPECT_TRUE(runs) << runs.error().what();
    return runs ? json(*runs) : json::array();
  };
  EXPECT_EQ(list(std::nullopt, std::nullopt).size(), 100u);
  EXPECT_EQ(list(std::nullopt, 500).size(), 200u);
  json one = list(std::nullopt, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], 300) << "unfinished first";
  exec("UPDATE scheduled_task_runs SET finished_at=NULL, status='approval' WHERE id=3");
  json all = list(std::nullopt, 4);
  EXPECT_EQ(all[0]["id"], 300);
  EXPECT_EQ(all[1]["id"], 3);
  EXPECT_EQ(all[2]["id"], 250);
  EXPECT_EQ(all[3]["id"], 249);
  json b = list(std::string("b"), 2);
  EXPECT_EQ(b[0]["id"], 250);
  EXPECT_EQ(b[1]["id"], 248);
  EXPECT_EQ(list(std::string("none"), std::nullopt), json::array());
}

TEST_F(AutomationCommands, AWorkflowAutomationIsAddedOnceTitledByTheWorkflow) {
  auto save = [](const std::string& name, const std::string& workflow_json) {
    auto folder = cua::workflow_dir(name);
    ASSERT_TRUE(folder);
    fs::create_directories(*folder / ".tavrin");
    ASSERT_TRUE(atomic_write_file(*folder / ".tavrin" / "steps.txt", std::string_view("1. Open\n")));
    ASSERT_TRUE(atomic_write_file(*folder / ".tavrin" / "workflow.json", std::string_view(workflow_json)));
  };
  save("expenses", R"({"name":"expenses","steps":[],"displayTitle":" Monthly expenses "})");
  save("blank-title", R"({"name":"blank-title","steps":[],"displayTitle":"   "})");
  auto ensure = [this](const std::string& name) { return run_current_thread(ensure_workflow_automation(env(), name)); };

  auto first = ensure("expenses");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ((*first)["id"], "workflow:expenses");
  EXPECT_EQ((*first)["title"], " Monthly expenses ");
  EXPECT_EQ((*first)["repeat"], "manual");
  EXPECT_EQ((*first)["prompt"], "");
  EXPECT_EQ((*first)["workflowName"], "expenses");
  EXPECT_EQ((*first)["executionPolicy"], "immediate");
  EXPECT_EQ((*first)["createdAt"], now_);
  save("expenses", R"({"name":"expenses","steps":[],"displayTitle":"Renamed"})");
  set_now(now_ + 1000);
  auto again = ensure("expenses");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "an existing automation is returned unchanged";
  auto blank = ensure("blank-title");
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["title"], "blank-title");
  // A record the replay cannot read has no title to give: the name titles it, and the reader says why.
  save("damaged", R"({"name":"damaged","displayTitle":"Damaged title","steps":"none"})");
  ::testing::internal::CaptureStderr();
  auto damaged = ensure("damaged");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(damaged) << damaged.error().what();
  EXPECT_EQ((*damaged)["title"], "damaged");
  EXPECT_NE(said.find("cua: ignoring unparseable sidecar damaged/.tavrin/workflow.json ("), std::string::npos) << said;
  EXPECT_EQ(events_, 4);

  EXPECT_FALSE(ensure("never-saved"));
  EXPECT_FALSE(ensure("../escape"));
  // A saved record that is there but cannot be read is a failure, not a workflow without a title.
  save("unreadable", "{}");
  const fs::path record = *cua::workflow_dir("unreadable") / ".tavrin" / "workflow.json";
  fs::remove(record);
  fs::create_directory(record);
  auto unreadable = ensure("unreadable");
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().what().find("not a regular file"), std::string::npos) << unreadable.error().what();
  EXPECT_EQ(events_, 4);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "3");
  // Without a saved record at all, the workflow's name titles it.
  fs::remove(record);
  auto untitled = ensure("unreadable");
  ASSERT_TRUE(untitled) << untitled.error().what();
  EXPECT_EQ((*untitled)["title"], "unreadable");
}

TEST_F(AutomationCommands, DeletionCancelsUnfinishedRunsAndKeepsHistory) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) VALUES ('chat-1','default','Run',1,1)");
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES (1,'" + id +
       "',100,'running','chat-1')");
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, finished_at, task_title) VALUES (2,'" + id +
       "',50,'ok',60,'Digest')");
  int signalled = 0;
  running_runs().add(id, 1, [&] { ++signalled; });
  events_ = 0;

  auto remove = [this](const std::string& task) {
    Status done = run_current_thread(scheduled_delete(env(), task));
    return done ? std::string("null") : done.error().what();
  };
  EXPECT_EQ(remove(id), "null");
  running_runs().remove(id, 1);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "0");
  EXPECT_EQ(text("SELECT status || ':' || error || ':' || finished_at FROM scheduled_task_runs WHERE id=1"),
            "cancelled:Automation deleted:" + std::to_string(now_));
  EXPECT_EQ(text("SELECT error FROM thread_errors WHERE thread_id='chat-1'"), "Automation deleted");
  EXPECT_EQ(text("SELECT status FROM scheduled_task_runs WHERE id=2"), "ok");

  EXPECT_EQ(remove("no-such-task"), "null");
  EXPECT_EQ(events_, 2);
  exec("DELETE FROM thread_errors; DELETE FROM threads");
}

TEST_F(AutomationCommands, DismissingAFailureAndAnnouncingExamplesTouchOnlyWhatTheyName) {
  auto made = create(input());
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  auto dismiss = [&](std::int64_t failed_at) {
    Status done = run_current_thread(scheduled_dismiss_attention(env(), id, failed_at));
    EXPECT_TRUE(done) << done.error().what();
    return text("SELECT attention_dismissed_at FROM scheduled_tasks WHERE id='" + id + "'");
  };
  events_ = 0;
  exec("UPDATE scheduled_tasks SET last_run_at=700, last_run_status='error'");
  EXPECT_EQ(dismiss(699), "NULL");
  EXPECT_EQ(dismiss(700), "700");
  exec("UPDATE scheduled_tasks SET last_run_at=900, last_run_status='partial'");
  EXPECT_EQ(dismiss(700), "700") << "a newer failure needs its own time";
  EXPECT_EQ(dismiss(900), "900");
  exec("UPDATE scheduled_tasks SET last_run_at=950, last_run_status='ok'");
  EXPECT_EQ(dismiss(950), "900");
  EXPECT_EQ(events_, 5);

  exec("INSERT INTO automation_example_receipts (example_id, seeded_at) VALUES ('daily-brief', 1), ('email-triage', 1)");
  auto acknowledge = [this](std::vector<std::string> ids) {
    Status done = run_current_thread(scheduled_acknowledge_examples(env(), std::move(ids)));
    EXPECT_TRUE(done) << done.error().what();
  };
  acknowledge({});
  EXPECT_EQ(text("SELECT count(*) FROM automation_example_receipts WHERE announced_at IS NOT NULL"), "0");
  acknowledge({"daily-brief", "never-added"});
  set_now(now_ + 5000);
  acknowledge({"daily-brief", "email-triage"});
  EXPECT_EQ(text("SELECT group_concat(example_id || '=' || announced_at, ' ') FROM (SELECT * FROM "
                 "automation_example_receipts ORDER BY example_id)"),
            "daily-brief=" + std::to_string(now_ - 5000) + " email-triage=" + std::to_string(now_));
  EXPECT_EQ(text("SELECT count(*) FROM automation_example_receipts"), "2");
  EXPECT_EQ(events_, 5);
}

TEST_F(AutomationCommands, ListingAndLookupAnswerEmptyForNothing) {
  auto listed = run_current_thread(scheduled_list(database_));
  ASSERT_TRUE(listed);
  EXPECT_EQ(json(*listed), json::array());
  for (const char* id : {"", "missing"}) {
    auto got = run_current_thread(scheduled_get(database_, id));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_null());
  }
  auto made = create(input());
  ASSERT_TRUE(made);
  auto got = run_current_thread(scheduled_get(database_, (*made)["id"]));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *made);
}

}  // namespace
}  // namespace tavrin::scheduler
