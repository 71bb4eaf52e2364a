// The scheduled-task tools that change tasks, against the app database of a private profile, and the
// schedule rules they share with the desktop commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "accounts/ui_locale.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/automation_activity.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tool_results.hpp"
#include "scheduler/agent_rules.hpp"
#include "scheduler/schedule_rules.hpp"
#include "support/app_database_profile.hpp"
#include "support/scoped_env.hpp"
#include "support/utc_clock.hpp"

namespace tavrin::mcp {
namespace {

namespace db = database::app;
using nlohmann::json;
using test::utc_millis;
using test::utc_shown;

scheduler::TaskSchedule schedule_of(std::string repeat, std::int64_t minutes, std::string zone, std::vector<int> days = {}) {
  scheduler::TaskSchedule schedule;
  schedule.repeat = std::move(repeat);
  schedule.minutes = minutes;
  schedule.timezone = std::move(zone);
  schedule.days_of_week = std::move(days);
  return schedule;
}

TEST(ScheduleRules, NextOccurrenceFollowsTheZonesWallClock) {
  struct Case {
    const char* label;
    scheduler::TaskSchedule schedule;
    std::int64_t after;
    std::string expected;  // UTC "YYYY-MM-DD HH:MM" or the failure text
  };
  const std::vector<Case> cases = {
      {"hourly later this hour", schedule_of("hourly", 5, "UTC"), utc_millis(2026, 6, 1, 10, 7), "2026-06-01 11:05"},
      {"hourly exactly on the minute is not after", schedule_of("hourly", 5, "UTC"), utc_millis(2026, 6, 1, 10, 5),
       "2026-06-01 11:05"},
      {"hourly in a half-hour zone", schedule_of("hourly", 0, "Asia/Kolkata"), utc_millis(2026, 6, 1, 10, 0),
       "2026-06-01 10:30"},
      {"daily tomorrow once today's time passed", schedule_of("daily", 9 * 60, "Europe/Paris"),
       utc_millis(2026, 6, 1, 8, 0), "2026-06-02 07:00"},
      {"daily in a skipped hour moves on by quarter hours", schedule_of("daily", 2 * 60 + 30, "America/New_York"),
       utc_millis(2026, 3, 8, 0, 0), "2026-03-08 07:00"},
      {"daily in a repeated hour runs at its first showing", schedule_of("daily", 60 + 30, "America/New_York"),
       utc_millis(2026, 11, 1, 0, 0), "2026-11-01 05:30"},
      {"daily after the first showing of a repeated time waits for the next day",
       schedule_of("daily", 60 + 30, "America/Toronto"), utc_millis(2025, 11, 2, 5, 45), "2025-11-03 06:30"},
      {"hourly runs the repeated hour once", schedule_of("hourly", 30, "America/Toronto"),
       utc_millis(2025, 11, 2, 5, 30), "2025-11-02 07:30"},
      {"hourly in a half-hour jump takes the first existing quarter", schedule_of("hourly", 15, "Australia/Lord_Howe"),
       utc_millis(2025, 10, 4, 14, 45), "2025-10-04 15:30"},
      {"hourly after the jump is back on its minute", schedule_of("hourly", 15, "Australia/Lord_Howe"),
       utc_millis(2025, 10, 4, 15, 30), "2025-10-04 16:15"},
      {"weekdays skip the weekend", schedule_of("weekdays", 9 * 60, "UTC"), utc_millis(2026, 6, 5, 10, 0),
       "2026-06-08 09:00"},
      {"weekly on the listed days only", schedule_of("weekly", 8 * 60, "UTC", {3}), utc_millis(2026, 6, 1, 0, 0),
       "2026-06-03 08:00"},
      {"weekly without days", schedule_of("weekly", 8 * 60, "UTC"), utc_millis(2026, 6, 1, 0, 0),
       "no occurrence within the next 8 days"},
      {"hourly minute out of range", schedule_of("hourly", 60, "UTC"), 0, "invalid hourly minute"},
      {"time of day out of range", schedule_of("daily", 1440, "UTC"), 0, "invalid time of day"},
  };
  for (const Case& c : cases) {
    auto next = scheduler::next_occurrence(c.schedule, c.after);
    EXPECT_EQ(next ? utc_shown(*next) : next.error().what(), c.expected) << c.label;
  }
  scheduler::TaskSchedule custom = schedule_of("custom", 0, "UTC");
  EXPECT_EQ(scheduler::next_occurrence(custom, 0).error().what(), "custom schedule needs a cron expression");
  EXPECT_EQ(scheduler::check_cron_spacing(schedule_of("hourly", 0, "UTC"), 0), std::nullopt) << "other kinds pass";
}

TEST(ScheduleRules, ValidationOrderAndStoredColumns) {
  auto input = [] {
    scheduler::ScheduledTaskInput in;
    in.prompt = "Summarise my day";
    in.repeat = "daily";
    in.at_minutes = 540;
    in.timezone = "UTC";
    return in;
  };
  auto check = [](const scheduler::ScheduledTaskInput& in) -> std::string {
    auto result = scheduler::validate_scheduled_task(in);
    if (!result) return result.error().what();
    return *result ? "schedule" : "none";
  };
  scheduler::ScheduledTaskInput in = input();
  EXPECT_EQ(check(in), "schedule");
  in.prompt = " \n ";
  in.delivery = "Telegram";
  EXPECT_EQ(check(in), "prompt must not be empty") << "the prompt is checked first";
  in.prompt = "p";
  EXPECT_EQ(check(in), "unknown delivery target: Telegram");
  in.delivery = "telegram";
  in.execution_policy = "never";
  EXPECT_EQ(check(in), "Unknown execution policy");

  // Terminal and control codes in what is stored and shown; line breaks and tabs are text.
  const std::string prompt_refused = "prompt must not contain control characters (only line breaks and tabs)";
  const std::string title_refused = "title must not contain control characters (only line breaks and tabs)";
  const struct {
    std::string prompt;
    std::optional<std::string> title;
    std::string expected;
  } texts[] = {
      {"Line one\r\n\tline two", "Digest\tweekly", "schedule"},
      {std::string("nul\0byte", 8), std::nullopt, prompt_refused},
      {"bell\a", std::nullopt, prompt_refused},
      {"\x1b]0;owned\x07title", std::nullopt, prompt_refused},
      {"\x1b[2J wipe", std::nullopt, prompt_refused},
      {"del\x7f", std::nullopt, prompt_refused},
      {"c1 \xc2\x9b" "31m", std::nullopt, prompt_refused},
      {"not utf-8 \x9b", std::nullopt, prompt_refused},
      {"caf\xc3\xa9 \xc2\xa0ok", std::nullopt, "schedule"},  // é and a no-break space are text
      {"fine", "\x1b]2;t\x07", title_refused},
  };
  for (const auto& text : texts) {
    in = input();
    in.prompt = text.prompt;
    in.title = text.title;
    EXPECT_EQ(check(in), text.expected) << escape_controls(text.prompt);
  }
  in = input();
  in.repeat = "fortnightly";
  EXPECT_EQ(check(in), "unknown repeat kind: fortnightly");
  in = input();
  in.repeat = "manual";
  in.cron = "not a cron";
  in.days_of_week = "x";
  EXPECT_EQ(check(in), "none") << "a manual task ignores cron and days";
  in.timezone = "Mars/Olympus";
  EXPECT_EQ(check(in), "Invalid timezone");

  in = input();
  in.repeat = "custom";
  in.days_of_week = "1,3";
  in.cron = "0 9 * * *";
  scheduler::ScheduleColumns columns = scheduler::normalize_schedule_fields(in);
  EXPECT_EQ(columns.at_minutes, std::nullopt);
  EXPECT_EQ(columns.days_of_week, std::nullopt);
  EXPECT_EQ(columns.cron, "0 9 * * *");
  in.repeat = "weekly";
  columns = scheduler::normalize_schedule_fields(in);
  EXPECT_EQ(columns.at_minutes, 540);
  EXPECT_EQ(columns.days_of_week, "1,3");
  EXPECT_EQ(columns.cron, std::nullopt);
}

// An app database of the test's own in a private profile with a published consent context.
class ScheduledChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = profile_.open();
    ASSERT_TRUE(opened) << opened.error().what();
    env_.database = *opened;
    env_.schedule_rules = scheduler::agent_schedule_rules();
    db::CaptureContext context{.device_id = "dev", .analytics_enabled = true, .consent_epoch = 1};
    Status published = run_current_thread(db::replace_analytics_context(*opened, context));
    ASSERT_TRUE(published) << published.error().what();
  }

  ToolOutcome call(const std::string& name, json arguments) {
    return run_current_thread(dispatch_tool_call(env_, name, std::move(arguments)));
  }
  void exec(const std::string& sql) { profile_.exec(sql); }
  std::string text(const std::string& sql) {
    auto value = env_.database->connection().call_blocking(
        [sql](database::Connection& c) { return c.query_text("SELECT CAST((" + sql + ") AS TEXT)"); });
    return value ? *value : "error: " + value.error().what();
  }
  // The outbox events as "event properties", oldest first; the queue is emptied.
  std::vector<std::string> take_events() {
    auto events = run_current_thread(db::take_queued_analytics_events(*env_.database));
    std::vector<std::string> shown;
    if (!events) return {"error: " + events.error().what()};
    for (db::QueuedAnalyticsEvent& event : *events) {
      event.properties.erase("ui_session_id");
      event.properties.erase("effective_locale");
      shown.push_back(event.event + " " + event.properties.dump());
    }
    return shown;
  }

  test::AppDatabaseProfile profile_{test::kMcpTestAccount, "tavrin-scheduled-changes"};
  ToolEnv env_;
};

TEST_F(ScheduledChanges, RefusalsNameWhatIsWrong) {
  exec("INSERT INTO scheduled_tasks (id, prompt, repeat, timezone, created_at, updated_at) VALUES "
       "('bad-zone', 'p', 'daily', 'Mars/Olympus', 1, 1)");
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"scheduled.set_enabled", json{{"id", "abc"}, {"enabled", "true"}},
       "scheduled.set_enabled requires boolean 'enabled'"},
      {"scheduled.set_enabled", json{{"enabled", true}}, "scheduled.set_enabled requires 'id'"},
      {"scheduled.set_enabled", json{{"id", "nope"}, {"enabled", false}}, "scheduled task nope not found"},
      {"scheduled.set_enabled", json{{"id", "bad-zone"}, {"enabled", true}}, "invalid timezone Mars/Olympus: failed to parse timezone"},
      {"scheduled.delete", json{{"id", 7}}, "scheduled.delete requires 'id'"},
      {"scheduled.delete", json{{"id", "x\"y"}}, "no scheduled task with id \"x\\\"y\"; call scheduled.list first"},
      {"scheduled.delete", json{{"id", "a\\b\nc"}}, "no scheduled task with id \"a\\\\b\\nc\"; call scheduled.list first"},
      {"scheduled.create", json{{"prompt", " \t "}}, "scheduled.create requires a non-empty 'prompt'"},
      {"scheduled.create", json{{"prompt", "p"}, {"time", "24:10"}},
       "invalid time 24:10: hours 0-23, minutes 0-59"},
      {"scheduled.create", json{{"prompt", "p"}, {"delivery", "Telegram"}}, "unknown delivery target: Telegram"},
      {"scheduled.create", json{{"prompt", "p"}, {"repeat", "weekly"}, {"days_of_week", json::array({"mon"})},
                                {"timezone", "UTC"}},
       "weekly schedule needs at least one day"},
      {"scheduled.create", json{{"prompt", "p"}, {"repeat", "weekly"}, {"days_of_week", json::array({7})}},
       "day of week must be 0-6, got 7"},
      {"scheduled.create", json{{"prompt", "p"}, {"repeat", "hourly"}, {"minute", 60}, {"time", "nonsense"}},
       "hourly minute must be 0-59, got 60"},
      {"scheduled.create", json{{"prompt", "p"}, {"repeat", "hourly"}, {"minute", -1}}, "at_minutes out of range: -1"},
      {"scheduled.create", json{{"prompt", "p"}, {"repeat", "custom"}, {"time", "99:99"}},
       "custom schedule needs a cron expression"},
      {"scheduled.create", json{{"prompt", "p"}, {"repeat", "custom"}, {"cron", "*/5 * * * *"}, {"timezone", "UTC"}},
       "cron occurrences must be at least 15 minutes apart (found a 5-minute gap)"},
  };
  for (const auto& [tool, arguments, expected] : cases) {
    ToolOutcome outcome = call(tool, arguments);
    ASSERT_FALSE(outcome) << tool << " " << arguments.dump();
    EXPECT_EQ(outcome.error().what(), expected) << tool << " " << arguments.dump();
  }
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks"), "1") << "a refused call writes nothing";
  EXPECT_TRUE(take_events().empty()) << "a failed call queues no event";
}

TEST_F(ScheduledChanges, CreatePauseResumeAndDelete) {
  const std::int64_t before = now_unix_millis();
  ToolOutcome created = call("scheduled.create", json{{"prompt", "  Check the news  "},
                                                      {"title", " News "},
                                                      {"time", "07:30"},
                                                      {"days_of_week", json::array({1, "x", 5})},
                                                      {"timezone", "UTC"},
                                                      {"notify", "no"}});
  ASSERT_TRUE(created) << created.error().what();
  const json& task = created->at("created");
  const std::string id = task["id"];
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
  EXPECT_EQ(task["title"], "News");
  EXPECT_EQ(task["prompt"], "Check the news");
  EXPECT_EQ(task["schedule"], "Daily at 7:30 AM");
  EXPECT_EQ(task["notify"], true) << "a notify that is not a boolean keeps the default";
  EXPECT_EQ(created->at("note"),
            "The task appears in the app's Scheduled pane and runs on schedule even after this conversation ends.");
  EXPECT_EQ(text("SELECT quote(days_of_week) || ' ' || at_minutes || ' ' || execution_policy FROM scheduled_tasks"),
            "NULL 450 immediate")
      << "a daily task stores no days";
  std::int64_t next = std::stoll(text("SELECT next_run_at FROM scheduled_tasks"));
  EXPECT_GT(next, before);
  EXPECT_LE(next, before + 24 * 3600 * 1000);
  EXPECT_EQ(next % (24 * 3600 * 1000), (7 * 60 + 30) * 60 * 1000);
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               "scheduled_task_saved {\"action\":\"created\",\"delivery\":\"new_chat\",\"notify\":true,"
                               "\"outcome\":\"success\",\"schedule_kind\":\"daily\",\"source\":\"agent\"}"}));

  // A run waiting for approval ends when the task is paused.
  exec("INSERT INTO scheduled_task_runs (task_id, started_at, status) VALUES ('" + id + "', 1, 'approval')");
  ToolOutcome paused = call("scheduled.set_enabled", json{{"id", id}, {"enabled", false}});
  ASSERT_TRUE(paused) << paused.error().what();
  EXPECT_EQ(paused->at("task")["enabled"], false);
  EXPECT_TRUE(paused->at("task")["nextRunAt"].is_null());
  EXPECT_EQ(text("SELECT group_concat(status || ':' || coalesce(error, '-'), ' ') FROM "
                 "(SELECT * FROM scheduled_task_runs ORDER BY id)"),
            "cancelled:Schedule paused");
  const std::string paused_at = text("SELECT paused_at FROM scheduled_tasks");
  ASSERT_TRUE(call("scheduled.set_enabled", json{{"id", id}, {"enabled", false}}));
  EXPECT_EQ(text("SELECT paused_at FROM scheduled_tasks"), paused_at) << "a second pause keeps the first time";

  ToolOutcome resumed = call("scheduled.set_enabled", json{{"id", id}, {"enabled", true}});
  ASSERT_TRUE(resumed) << resumed.error().what();
  EXPECT_EQ(resumed->at("task")["enabled"], true);
  EXPECT_EQ(text("SELECT quote(paused_at) FROM scheduled_tasks"), "NULL");
  std::int64_t resumed_next = std::stoll(text("SELECT next_run_at FROM scheduled_tasks"));
  EXPECT_GE(resumed_next, next) << "resuming schedules the next future occurrence";
  EXPECT_EQ(resumed_next % (24 * 3600 * 1000), (7 * 60 + 30) * 60 * 1000);
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               "scheduled_task_toggled {\"enabled\":false,\"source\":\"agent\"}",
                               "scheduled_task_toggled {\"enabled\":false,\"source\":\"agent\"}",
                               "scheduled_task_toggled {\"enabled\":true,\"source\":\"agent\"}"}));

  // A manual task resumes without a next run.
  exec("INSERT INTO scheduled_tasks (id, prompt, repeat, timezone, enabled, created_at, updated_at) VALUES "
       "('by-hand', 'p', 'manual', 'UTC', 0, 1, 1)");
  ToolOutcome manual = call("scheduled.set_enabled", json{{"id", "by-hand"}, {"enabled", true}});
  ASSERT_TRUE(manual) << manual.error().what();
  EXPECT_EQ(text("SELECT quote(next_run_at) || enabled FROM scheduled_tasks WHERE id='by-hand'"), "NULL1");
  (void)take_events();

  // Deleting: the running run's chat is told, the run kept as cancelled with its event; finished runs
  // stay. A waiting run without a chat goes with its task.
  exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) VALUES ('chat', 'a', 't', 1, 1)");
  exec("INSERT INTO thread_errors (thread_id, error) VALUES ('chat', 'older error')");
  exec("DELETE FROM scheduled_task_runs");
  exec("INSERT INTO scheduled_task_runs (task_id, started_at, finished_at, status, thread_id, analytics_context) "
       "VALUES ('" + id + "', 1000, NULL, 'running', 'chat', '{\"run_id\":\"r1\",\"context\":{\"device_id\":\"dev\","
       "\"account_id\":null,\"full_consent\":false,\"analytics_enabled\":true,\"consent_epoch\":1,\"environment\":null},"
       "\"trigger\":\"schedule\",\"schedule_kind\":\"daily\",\"delivery\":\"new_chat\"}'), "
       "('" + id + "', 500, 900, 'ok', NULL, NULL), ('by-hand', 2000, NULL, 'deferred', NULL, NULL)");
  exec("UPDATE scheduled_tasks SET last_run_at = 900 WHERE id = '" + id + "'");
  ToolOutcome deleted = call("scheduled.delete", json{{"id", id}});
  ASSERT_TRUE(deleted) << deleted.error().what();
  EXPECT_EQ(*deleted, json({{"deleted", id}, {"note", "Chats the task already produced are kept."}}));
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks WHERE id='" + id + "'"), "0");
  EXPECT_EQ(text("SELECT error FROM thread_errors WHERE thread_id='chat'"), "Automation deleted");
  EXPECT_EQ(text("SELECT group_concat(status || ':' || coalesce(error, '-'), ' ') FROM "
                 "(SELECT * FROM scheduled_task_runs WHERE task_id='" + id + "' ORDER BY id)"),
            "cancelled:Automation deleted ok:-");
  std::vector<std::string> events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("scheduled_run_cancelled {\"cancel_source\":\"task_deleted\",\"delivery\":\"new_chat\","
                            "\"duration_ms\":",
                            0),
            0u)
      << events[0];
  EXPECT_NE(events[0].find("\"scheduled_run_id\":\"r1\""), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "scheduled_task_deleted {\"had_completed_run\":true,\"source\":\"agent\"}");
  ASSERT_TRUE(call("scheduled.delete", json{{"id", "by-hand"}}));
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs WHERE task_id='by-hand'"), "0");
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               "scheduled_task_deleted {\"had_completed_run\":false,\"source\":\"agent\"}"}));

  // The deleted prompt automation stays in the activity list while its runs remain.
  auto activity = run_current_thread(db::list_scheduled_activity(*env_.database));
  ASSERT_TRUE(activity) << activity.error().what();
  ASSERT_EQ(activity->size(), 1u);
  EXPECT_EQ((*activity)[0].task_id, id);
  EXPECT_FALSE((*activity)[0].task_exists);
  EXPECT_EQ((*activity)[0].title, "Scheduled task");
  EXPECT_EQ((*activity)[0].total_runs, 2);
}

// The scheduler's rules, noting each run signal with what the database shows at that moment.
class SignalNotingRules final : public TaskScheduleRules {
 public:
  SignalNotingRules(std::function<std::string()> look) : look_(std::move(look)) {}
  std::string machine_time_zone() const override { return rules_->machine_time_zone(); }
  Result<std::optional<std::int64_t>> admit_new_task(database::app::ScheduledTask& task,
                                                     std::int64_t now_ms) const override {
    return rules_->admit_new_task(task, now_ms);
  }
  Result<std::int64_t> next_run(const database::app::ScheduledTask& task, std::int64_t after_ms) const override {
    return rules_->next_run(task, after_ms);
  }
  std::string describe_schedule(const database::app::ScheduledTask& task) const override {
    return rules_->describe_schedule(task);
  }
  std::string display_title(const database::app::ScheduledTask& task) const override {
    return rules_->display_title(task);
  }
  void cancel_running_run(std::string_view task_id) const override {
    signals.push_back(std::string(task_id) + " " + look_());
  }
  mutable std::vector<std::string> signals;

 private:
  std::shared_ptr<const TaskScheduleRules> rules_ = scheduler::agent_schedule_rules();
  std::function<std::string()> look_;
};

TEST_F(ScheduledChanges, DeletingATaskSignalsItsExecutingRunOnceTheDeletionIsCommitted) {
  auto rules = std::make_shared<SignalNotingRules>(
      [this] { return text("SELECT count(*) FROM scheduled_task_runs WHERE finished_at IS NULL"); });
  env_.schedule_rules = rules;
  exec("INSERT INTO scheduled_tasks (id, prompt, repeat, timezone, enabled, created_at, updated_at) VALUES "
       "('nightly', 'p', 'daily', 'UTC', 1, 1, 1)");
  exec("INSERT INTO scheduled_task_runs (task_id, started_at, finished_at, status) VALUES ('nightly', 1000, NULL, "
       "'running')");
  ToolOutcome deleted = call("scheduled.delete", json{{"id", "nightly"}});
  ASSERT_TRUE(deleted) << deleted.error().what();
  EXPECT_EQ(rules->signals, (std::vector<std::string>{"nightly 0"})) << "signalled once, with no run left unfinished";
}

// A helper's tools hold no language of their own: each event carries the one stored when it is made.
TEST_F(ScheduledChanges, AHelpersEventsCarryTheStoredLanguageAtEachUse) {
  const std::optional<std::filesystem::path> file = accounts::ui_locale_file_path();
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  std::vector<std::string> stamped;
  for (const char* stored : {R"({"effectiveLocale":"ja","freshInstall":false})",
                             R"({"effectiveLocale":"ko","freshInstall":false})",
                             R"({"effectiveLocale":"tlh","freshInstall":false})"}) {
    std::ofstream(*file, std::ios::binary | std::ios::trunc) << stored;
    ToolOutcome created = call("scheduled.create", json{{"prompt", "p"}, {"timezone", "UTC"}});
    ASSERT_TRUE(created) << created.error().what();
    auto events = run_current_thread(db::take_queued_analytics_events(*env_.database));
    ASSERT_TRUE(events) << events.error().what();
    for (const db::QueuedAnalyticsEvent& event : *events) stamped.push_back(event.properties.value("effective_locale", ""));
  }
  EXPECT_EQ(stamped, (std::vector<std::string>{"ja", "ko", "en"}));
}

TEST_F(ScheduledChanges, ActivityListsUnfinishedAndFiveNewestFinishedRuns) {
  exec("INSERT INTO scheduled_tasks (id, title, prompt, repeat, timezone, created_at, updated_at) VALUES "
       "('busy', '', 'Water the plants\nevery day', 'daily', 'UTC', 1, 1)");
  exec("INSERT INTO scheduled_tasks (id, prompt, repeat, timezone, created_at, updated_at, workflow_name) VALUES "
       "('workflow:w', '', 'manual', 'UTC', 1, 1, 'w')");
  std::string values;
  for (int i = 0; i < 8; ++i) values += "('busy', " + std::to_string(i) + ", 'ok', 'Old title'),";
  values += "('busy', 9, 'running', ''), ('workflow:w', 1, 'ok', 'w')";
  exec("INSERT INTO scheduled_task_runs (task_id, started_at, status, task_title) VALUES " + values);
  exec("UPDATE scheduled_task_runs SET workflow_name = 'w' WHERE task_id = 'workflow:w'");
  auto activity = run_current_thread(db::list_scheduled_activity(*env_.database));
  ASSERT_TRUE(activity) << activity.error().what();
  ASSERT_EQ(activity->size(), 1u) << "a workflow's automation is never listed";
  const db::AutomationActivity& busy = (*activity)[0];
  EXPECT_EQ(busy.title, "Water the plants");
  EXPECT_TRUE(busy.task_exists);
  EXPECT_TRUE(busy.enabled);
  EXPECT_EQ(busy.total_runs, 9);
  std::vector<std::int64_t> started;
  for (const db::ScheduledRun& run : busy.runs) started.push_back(run.started_at);
  EXPECT_EQ(started, (std::vector<std::int64_t>{9, 7, 6, 5, 4, 3}));
}

TEST_F(ScheduledChanges, AWorkflowTaskNeedsItsSavedWorkflow) {
  auto profile = platform::profile_dir_for_user(test::kMcpTestAccount);
  ASSERT_TRUE(profile);
  scheduler::ScheduledTaskInput in;
  in.repeat = "manual";
  in.timezone = "UTC";
  in.workflow_name = "../Tidy-up";
  EXPECT_NE(scheduler::validate_scheduled_task(in).error().what().find("../Tidy-up"), std::string::npos) << "the name rule comes first";
  in.workflow_name = "Tidy-up";
  auto missing = scheduler::validate_scheduled_task(in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "No such file or directory") << "the system's text, without the profile's path";
  std::filesystem::create_directories(*profile / "skills" / "Tidy-up" / ".tavrin");
  std::ofstream(*profile / "skills" / "Tidy-up" / ".tavrin" / "workflow.json") << R"({"displayTitle": "Tidy"})";
  EXPECT_FALSE(scheduler::validate_scheduled_task(in)) << "a workflow is read from its step listing";
  std::ofstream(*profile / "skills" / "Tidy-up" / ".tavrin" / "steps.txt") << "1. Tidy the desk\n";
  auto found = scheduler::validate_scheduled_task(in);
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_EQ(*found, std::nullopt) << "an empty prompt is fine for a workflow";
}

}  // namespace
}  // namespace tavrin::mcp
