// The scheduler's passes against an app database of their own, on a clock the test moves: due occurrences
// reserved once and run under their policy or skipped as missed (after a sleep, across days, across a
// clock change), the waiting runs resumed, deferred again or expired, and the start-up repair with the
// latch that keeps this process's runs out of it. Run bodies are handed to an executor nobody runs, so a
// started run stays "running" for the test to read.
#include "scheduler/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "scheduler/executor.hpp"
#include "scheduler/run_cancellation.hpp"
#include "scheduler/services.hpp"
#include "scheduler/waiting.hpp"
#include "support/app_database_profile.hpp"
#include "support/manual_clock.hpp"
#include "support/utc_clock.hpp"

namespace tavrin::scheduler {
namespace {

namespace db = database::app;
using test::utc_millis;

TEST(SchedulerWake, AWallGapBeyondAMinuteOrTenSecondsBeyondTheMonotonicGapIsASleep) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t wall, monotonic;
    bool wake;
  } cases[] = {
      {30'000, 30'000, false}, {60'000, 60'000, false},  {60'001, 60'001, true},
      {40'001, 30'000, true},  {40'000, 30'000, false},  {-3'600'000, 30'000, false},
      {kMax, kMin, true},      {kMin, kMax, false},      {0, -20'000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(woke_between_passes(c.wall, c.monotonic), c.wake) << c.wall << " " << c.monotonic;
  }
}

TEST(SchedulerWake, ThePassClockComparesTheClocksSinceThePreviousPassEnded) {
  test::ManualClock clock(test::ManualClock::at_unix_millis(1'000'000));
  PassClock passes(clock);
  clock.advance(std::chrono::seconds(30));
  PassClock::Pass first = passes.begin(clock);
  EXPECT_EQ(first.since, 1'000'000);
  EXPECT_EQ(first.cycle, 1'030'000);
  EXPECT_FALSE(first.wake);
  clock.advance(std::chrono::seconds(2));  // the pass itself
  passes.end(first, clock);

  // A suspend of an hour: the wall clock moves on, the monotonic clock does not.
  clock.advance(std::chrono::seconds(30));
  clock.set_system(clock.system_now() + std::chrono::hours(1));
  PassClock::Pass second = passes.begin(clock);
  EXPECT_EQ(second.since, 1'030'000) << "the previous pass's start";
  EXPECT_TRUE(second.wake);
  EXPECT_FALSE(second.set_back);
  passes.end(second, clock);

  // The wall clock set back an hour.
  clock.advance(std::chrono::seconds(30));
  clock.set_system(clock.system_now() - std::chrono::hours(1));
  PassClock::Pass third = passes.begin(clock);
  EXPECT_FALSE(third.wake);
  EXPECT_TRUE(third.set_back);
  passes.end(third, clock);

  // An ordinary interval after it, and a correction of a few seconds, are neither.
  clock.advance(std::chrono::seconds(30));
  clock.set_system(clock.system_now() - std::chrono::seconds(10));
  EXPECT_FALSE(passes.begin(clock).set_back);
}

Task<void> count_drain(int* drains) {
  ++*drains;
  co_return;
}

class SchedulerPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = profile_.open();
    ASSERT_TRUE(opened) << opened.error().what();
    database_ = *opened;
  }

  SchedulerServices services() {
    SchedulerServices s;
    s.database = *database_;
    s.clock = clock_;
    s.registry = registry_;
    s.repair_latch = latch_;
    s.desktop_state = [this] {
      ++probes_;
      return desktop_;
    };
    s.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      events_.push_back(std::string(event) + (payload.is_null() ? "" : " " + payload.dump()));
    };
    s.notify = [this](std::string title, std::string body) { notes_.push_back(title + ": " + body); };
    s.main_window_focused = [] { return std::optional<bool>(false); };
    s.executor = idle_.get_executor();
    return s;
  }

  void exec(const std::string& sql) { profile_.exec(sql); }
  std::string text(const std::string& sql) {
    auto value = database_->connection().call_blocking(
        [sql](database::Connection& c) { return c.query_text("SELECT COALESCE(CAST((" + sql + ") AS TEXT),'NULL')"); });
    return value ? *value : "error: " + value.error().what();
  }
  // A stored task, enabled, due at `next` (none: not due); `at_minutes` and `cron` as SQL values.
  void add_task(const std::string& id, std::optional<std::int64_t> next, const std::string& policy = "immediate",
                const std::string& repeat = "daily", const std::string& zone = "Europe/Paris",
                const std::string& at_minutes = "540", const std::string& cron = "NULL") {
    exec("INSERT INTO scheduled_tasks (id, title, prompt, repeat, timezone, delivery, created_at, updated_at, "
         "next_run_at, execution_policy, at_minutes, cron) VALUES ('" + id + "', '', 'Look at " + id + "', '" + repeat +
         "', '" + zone + "', 'telegram', 1, 7, " + (next ? std::to_string(*next) : "NULL") + ", '" + policy + "', " +
         at_minutes + ", " + cron + ")");
  }
  void add_run(std::int64_t id, const std::string& task, const std::string& status, std::optional<std::int64_t> retry,
               const std::string& trigger = "schedule") {
    exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, retry_at, trigger) VALUES (" +
         std::to_string(id) + ",'" + task + "',100,'" + status + "'," + (retry ? std::to_string(*retry) : "NULL") +
         ",'" + trigger + "')");
  }
  // status|error|scheduled_at|retry_at|finished_at of the task's newest run.
  std::string newest_run(const std::string& task) {
    return text("SELECT status||'|'||COALESCE(error,'-')||'|'||COALESCE(scheduled_at,'-')||'|'||COALESCE(retry_at,'-')||"
                "'|'||COALESCE(finished_at,'-') FROM scheduled_task_runs WHERE task_id='" +
                task + "' ORDER BY id DESC LIMIT 1");
  }
  std::string run(std::int64_t id) {
    return text("SELECT status||'|'||COALESCE(error,'-')||'|'||COALESCE(retry_at,'-')||'|'||COALESCE(finished_at,'-') "
                "FROM scheduled_task_runs WHERE id=" + std::to_string(id));
  }

  void tick(std::int64_t since, bool wake = false) { run_current_thread(scheduler_tick(services(), since, wake)); }
  void set_now(std::int64_t ms) {
    now_ = ms;
    clock_->set_system(test::ManualClock::at_unix_millis(static_cast<std::uint64_t>(ms)));
  }

  test::AppDatabaseProfile profile_{"scheduler-loop-test", "tavrin-scheduler-loop"};
  std::optional<db::AppDatabase> database_;
  // 09:00:10 in Paris on a Tuesday.
  std::int64_t now_ = utc_millis(2026, 6, 2, 7, 0) + 10'000;
  std::shared_ptr<test::ManualClock> clock_ =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(static_cast<std::uint64_t>(now_)));
  std::shared_ptr<RunCancellationRegistry> registry_ = std::make_shared<RunCancellationRegistry>();
  std::shared_ptr<StartupLatch> latch_ = [] {
    auto latch = std::make_shared<StartupLatch>();
    latch->open();
    return latch;
  }();
  DesktopState desktop_;
  int probes_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> notes_;
  boost::asio::io_context idle_;
};

TEST_F(SchedulerPasses, AnOccurrenceFromThePreviousPassOnIsRunAndAnOlderOneIsSkippedAsMissed) {
  const std::int64_t since = now_ - 30'000;
  const std::int64_t tomorrow = utc_millis(2026, 6, 3, 7, 0);
  add_task("ontime", since, "ask");
  add_task("late", since - 1);
  // Three mornings missed while the program was closed: one skipped run for all of them.
  add_task("closed", now_ - 3 * 86'400'000LL);
  add_task("future", now_ + 1);
  add_task("cron", since, "immediate", "custom", "America/Toronto", "NULL", "'30 2 * * 1-5'");
  tick(since);

  EXPECT_EQ(newest_run("ontime"), "approval|Waiting for approval (expires in 15 minutes)|" + std::to_string(since) +
                                      "|" + std::to_string(now_ + 900'000) + "|-");
  EXPECT_EQ(newest_run("late"),
            "skipped|Scheduled time was missed; no catch-up|" + std::to_string(since - 1) + "|-|" + std::to_string(now_));
  EXPECT_EQ(newest_run("closed"), "skipped|Scheduled time was missed; no catch-up|" +
                                      std::to_string(now_ - 3 * 86'400'000LL) + "|-|" + std::to_string(now_));
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs WHERE task_id='closed'"), "1");
  EXPECT_EQ(newest_run("future"), "NULL");
  EXPECT_EQ(newest_run("cron"), "running|-|" + std::to_string(since) + "|-|-");
  EXPECT_TRUE(registry_->is_run_in_flight("cron"));
  for (const char* id : {"ontime", "late", "closed"}) {
    EXPECT_EQ(text(std::string("SELECT next_run_at FROM scheduled_tasks WHERE id='") + id + "'"), std::to_string(tomorrow))
        << id;
  }
  // 02:30 in Toronto on Wednesday is 06:30 UTC.
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='cron'"), std::to_string(utc_millis(2026, 6, 3, 6, 30)));

  const std::string approval_id = text("SELECT id FROM scheduled_task_runs WHERE task_id='ontime'");
  EXPECT_NE(std::find(events_.begin(), events_.end(),
                      "automation:approval-required {\"runId\":" + approval_id +
                          ",\"taskId\":\"ontime\",\"title\":\"Look at ontime\"}"),
            events_.end())
      << ::testing::PrintToString(events_);
  EXPECT_EQ(notes_, (std::vector<std::string>{"Tavrin: An automation needs approval. Open Automations within 15 minutes."}));

  // The occurrences have moved on: the next pass finds nothing due.
  const std::size_t runs = std::stoul(text("SELECT count(*) FROM scheduled_task_runs"));
  tick(now_);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs"), std::to_string(runs));
}

TEST_F(SchedulerPasses, AfterASleepEveryDueOccurrenceIsMissed) {
  add_task("second-ago", now_ - 1'000);
  tick(now_ - 30'000, /*wake=*/true);
  EXPECT_EQ(newest_run("second-ago"), "skipped|Scheduled time was missed; no catch-up|" + std::to_string(now_ - 1'000) +
                                          "|-|" + std::to_string(now_));
  EXPECT_FALSE(registry_->is_run_in_flight("second-ago"));
}

TEST_F(SchedulerPasses, ADueOccurrenceMeetsTheTasksOtherRuns) {
  const std::int64_t since = now_ - 30'000;
  // Still executing: the new occurrence is skipped with the conflict, and the task moves on all the same.
  add_task("busy", since);
  add_run(1, "busy", "running", std::nullopt);
  // Still waiting: the new occurrence takes its place.
  add_task("waiting", since);
  add_run(2, "waiting", "deferred", now_ + 60'000);
  // Away on a locked screen: skipped with the probe's reason, no other run.
  add_task("away", since, "away");
  desktop_ = DesktopState{.available = false, .idle_seconds = 0, .busy = false, .reason = "Screen locked"};
  tick(since);

  EXPECT_EQ(newest_run("busy"), "skipped|This automation already has a run in progress. Stop it or wait for it to "
                                "finish.|" + std::to_string(since) + "|-|" + std::to_string(now_));
  EXPECT_EQ(run(1), "running|-|-|-");
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='busy'"),
            std::to_string(utc_millis(2026, 6, 3, 7, 0)));
  EXPECT_EQ(run(2), "cancelled|Superseded by the next scheduled occurrence|-|" + std::to_string(now_));
  EXPECT_EQ(newest_run("waiting"), "running|-|" + std::to_string(since) + "|-|-");
  EXPECT_EQ(newest_run("away"), "skipped|Screen locked|" + std::to_string(since) + "|-|" + std::to_string(now_));
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs WHERE task_id='away'"), "1");
}

TEST_F(SchedulerPasses, ATaskEditedAfterThePassReadItIsLeftForTheNextPass) {
  const std::int64_t since = now_ - 30'000;
  add_task("a", since);
  add_task("b", since);
  // The first task's start probes the desktop; by then the pass holds its reading of both tasks, and the
  // edit reaches only the one not yet reserved.
  bool edited = false;
  SchedulerServices s = services();
  s.desktop_state = [this, &edited] {
    if (!edited) exec("UPDATE scheduled_tasks SET updated_at=8");
    edited = true;
    return desktop_;
  };
  run_current_thread(scheduler_tick(s, since, false));
  ASSERT_TRUE(edited);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs"), "1");
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_tasks t WHERE next_run_at=" + std::to_string(since) +
                 " AND NOT EXISTS (SELECT 1 FROM scheduled_task_runs r WHERE r.task_id=t.id)"),
            "1")
      << "the edited task keeps its occurrence, unrecorded";
  tick(since);
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs WHERE status='running'"), "2") << "read afresh, it runs";
}

TEST_F(SchedulerPasses, ATaskWhoseScheduleCannotRepeatRunsItsDueOccurrenceOnce) {
  const std::int64_t since = now_ - 30'000;
  add_task("lost-zone", since, "immediate", "daily", "Nowhere/Land");
  tick(since);
  EXPECT_EQ(newest_run("lost-zone"), "running|-|" + std::to_string(since) + "|-|-");
  EXPECT_EQ(text("SELECT COALESCE(next_run_at,'none')||'|'||last_run_status||'|'||last_run_at FROM scheduled_tasks"),
            "none|error|" + std::to_string(now_));
  EXPECT_EQ(text("SELECT last_error FROM scheduled_tasks").rfind("schedule error, the task will not repeat: ", 0), 0u);
}

TEST_F(SchedulerPasses, AClockChangeThatSkipsTheHourMovesTheNextRunToTheFirstTimeThatExists) {
  // 02:30 in Paris on the Saturday before the clocks go forward; on Sunday 02:30 does not exist.
  set_now(utc_millis(2027, 3, 27, 1, 30) + 5'000);
  add_task("night", utc_millis(2027, 3, 27, 1, 30), "immediate", "daily", "Europe/Paris", "150");
  tick(now_ - 30'000);
  EXPECT_EQ(newest_run("night").substr(0, 8), "running|");
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks"), std::to_string(utc_millis(2027, 3, 28, 1, 0)))
      << "03:00 summer time";
}

TEST_F(SchedulerPasses, WaitingRunsAreResumedDeferredAgainOrExpired) {
  add_task("ask", std::nullopt, "ask");
  add_task("away", std::nullopt, "away");
  add_task("paused", std::nullopt);
  add_task("paused-manual", std::nullopt, "away");
  add_task("free", std::nullopt);
  exec("UPDATE scheduled_tasks SET enabled=0 WHERE id IN ('paused','paused-manual')");
  add_run(1, "ask", "approval", now_);               // expired at the pass
  add_run(2, "away", "deferred", now_ - 5);          // the user is still at the computer
  add_run(3, "paused", "deferred", now_ - 5);        // a scheduled run of a paused task
  add_run(4, "paused-manual", "deferred", now_ - 5, "manual");
  add_run(5, "free", "deferred", now_ - 5);
  add_run(6, "gone", "deferred", now_ - 5);          // its task was deleted
  add_task("later", std::nullopt, "ask");
  add_run(7, "later", "approval", now_ + 1);         // not due yet
  desktop_.idle_seconds = 599;
  run_current_thread(settle_waiting_runs(services(), *database_, now_, false));

  EXPECT_EQ(run(1), "skipped|Approval expired|-|" + std::to_string(now_));
  EXPECT_EQ(text("SELECT COALESCE(last_run_status,'none') FROM scheduled_tasks WHERE id='ask'"), "none");
  EXPECT_EQ(run(2), "deferred|Waiting for 10 minutes of inactivity; checking again in 5 minutes|" +
                        std::to_string(now_ + 300'000) + "|-");
  EXPECT_EQ(run(3), "cancelled|Automation paused or unavailable|-|" + std::to_string(now_));
  EXPECT_EQ(run(4), "running|-|-|-") << "a manual run goes on for a paused task";
  EXPECT_EQ(run(5), "running|-|-|-");
  EXPECT_TRUE(registry_->is_run_in_flight("free"));
  EXPECT_EQ(run(6), "deferred|-|" + std::to_string(now_ - 5) + "|-");
  EXPECT_EQ(run(7), "approval|-|" + std::to_string(now_ + 1) + "|-");
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "scheduled:tasks-changed"), 5);
  EXPECT_EQ(probes_, 2) << "the desktop is looked at for the scheduled runs only, not the manual prompt run";

  // The desktop another automation holds: five minutes more, for every policy.
  add_task("held", std::nullopt);
  add_run(8, "held", "deferred", now_);
  desktop_.busy = true;
  run_current_thread(settle_waiting_runs(services(), *database_, now_, false));
  EXPECT_EQ(run(8), "deferred|Desktop is busy; retrying in 5 minutes|" + std::to_string(now_ + 300'000) + "|-");
}

TEST_F(SchedulerPasses, AClockSetBackBringsTheNextRunsAndTheWaitingRunsBackToTheSchedule) {
  // 08:55 in Paris: the 09:00 occurrences of the daily tasks are still to come today.
  set_now(utc_millis(2026, 6, 2, 6, 55));
  const std::int64_t today = utc_millis(2026, 6, 2, 7, 0);
  const std::int64_t tomorrow = utc_millis(2026, 6, 3, 7, 0);
  // Passes ran while the clock read ten months ahead: the tasks and runs they left lie in that future.
  const std::int64_t ahead = now_ + 300LL * 86'400'000;
  add_task("daily", ahead);
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, trigger, scheduled_at) VALUES (10, 'daily', " +
       std::to_string(ahead - 86'400'000) + ", 'skipped', 'schedule', " + std::to_string(ahead - 86'400'000) + ")");
  // The clock was set back five minutes just after today's run: that run stands, tomorrow's is next,
  // whatever a wrong clock once recorded further ahead.
  add_task("just-ran", tomorrow);
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, trigger, scheduled_at) VALUES (11, 'just-ran', " +
       std::to_string(today + 5'000) + ", 'ok', 'schedule', " + std::to_string(today) + "), (12, 'just-ran', " +
       std::to_string(ahead) + ", 'skipped', 'schedule', " + std::to_string(ahead) + ")");
  add_task("paused", ahead);
  exec("UPDATE scheduled_tasks SET enabled=0 WHERE id='paused'");
  add_task("on-time", today);
  add_task("manual", std::nullopt, "immediate", "manual", "Europe/Paris", "NULL");
  add_run(1, "daily", "deferred", ahead + 300'000);
  add_run(2, "on-time", "approval", ahead + 900'000);
  add_run(3, "manual", "deferred", now_ + 60'000);  // within its wait: left as it is
  run_current_thread(realign_with_clock(services()));

  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='daily'"), std::to_string(today));
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='just-ran'"), std::to_string(tomorrow));
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='paused'"), std::to_string(ahead));
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='on-time'"), std::to_string(today));
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='manual'"), "NULL");
  EXPECT_EQ(run(1), "deferred|-|" + std::to_string(now_ + 300'000) + "|-");
  EXPECT_EQ(run(2), "approval|-|" + std::to_string(now_ + 900'000) + "|-");
  EXPECT_EQ(run(3), "deferred|-|" + std::to_string(now_ + 60'000) + "|-");
  EXPECT_EQ(events_, (std::vector<std::string>{"scheduled:tasks-changed"}));

  // Nothing left ahead of the schedule: a second look changes nothing and says nothing.
  events_.clear();
  run_current_thread(realign_with_clock(services()));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(text("SELECT next_run_at FROM scheduled_tasks WHERE id='daily'"), std::to_string(today));
}

TEST_F(SchedulerPasses, APassWithNothingDueStillDrainsTheAnalyticsAndSettlesTheWaitingRuns) {
  add_task("ask", std::nullopt, "ask");
  add_run(1, "ask", "approval", now_ - 1);
  int drains = 0;
  SchedulerServices s = services();
  s.drain_analytics = [&drains](db::AppDatabase) { return count_drain(&drains); };
  run_current_thread(scheduler_tick(s, now_ - 30'000, false));
  EXPECT_EQ(drains, 1);
  EXPECT_EQ(run(1), "skipped|Approval expired|-|" + std::to_string(now_));
}

TEST_F(SchedulerPasses, AfterASleepTheDueWaitingRunsAreDroppedAndTheOthersKept) {
  add_task("a", std::nullopt);
  add_task("b", std::nullopt, "ask");
  add_task("c", std::nullopt);
  add_run(1, "a", "deferred", now_ - 1);
  add_run(2, "b", "approval", now_);
  add_run(3, "c", "deferred", now_ + 1);
  run_current_thread(settle_waiting_runs(services(), *database_, now_, true));
  EXPECT_EQ(run(1), "skipped|Deferred time was missed while the app was asleep|-|" + std::to_string(now_));
  EXPECT_EQ(run(2), "skipped|Deferred time was missed while the app was asleep|-|" + std::to_string(now_));
  EXPECT_EQ(run(3), "deferred|-|" + std::to_string(now_ + 1) + "|-");
}

TEST_F(SchedulerPasses, TheStartUpRepairSettlesThePreviousProcesssRunsOnly) {
  add_task("left", std::nullopt);
  add_task("waited", std::nullopt);
  add_task("asked", std::nullopt, "ask");
  exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) VALUES ('chat', 'default', 'x', 1, 1)");
  add_run(1, "left", "running", std::nullopt);
  exec("UPDATE scheduled_task_runs SET thread_id='chat' WHERE id=1");
  add_run(2, "waited", "deferred", now_ + 5);
  add_run(3, "asked", "approval", now_ + 5);
  add_task("now", std::nullopt);

  // A run-now that comes before the repair waits for it, and is not taken for a left-over run.
  latch_ = std::make_shared<StartupLatch>();
  SchedulerServices s = services();
  auto task = database_->connection().call_blocking(
      [](database::Connection& c) { return db::read_scheduled_task(c, "now"); });
  ASSERT_TRUE(task && *task);
  std::optional<Result<std::int64_t>> started;
  run_current_thread([](SchedulerServices s, db::ScheduledTask task, std::optional<Result<std::int64_t>>* out) -> Task<void> {
    AsyncEvent done;
    auto starting = [](SchedulerServices s, db::ScheduledTask task, std::optional<Result<std::int64_t>>* out,
                       AsyncEvent done) -> Task<void> {
      Task<Result<std::int64_t>> executing = execute_run(s, task, true);
      *out = co_await std::move(executing);
      done.set();
    };
    Executor executor = co_await boost::asio::this_coro::executor;
    spawn(executor, starting(s, task, out, done), "run now");
    EXPECT_FALSE(out->has_value()) << "the start waits for the repair";
    Task<void> repairing = repair_unfinished_runs(s);
    co_await std::move(repairing);
    Task<Status> waiting = done.wait();
    (void)co_await std::move(waiting);
  }(s, **task, &started));

  EXPECT_TRUE(latch_->is_open());
  ASSERT_TRUE(started && *started) << (started ? started->error().what() : "not started");
  EXPECT_EQ(newest_run("now").substr(0, 8), "running|");
  EXPECT_EQ(run(1), "interrupted|The app closed before the run finished.|-|" + std::to_string(now_));
  EXPECT_EQ(text("SELECT error FROM thread_errors WHERE thread_id='chat'"), "The app closed before the run finished.");
  EXPECT_EQ(text("SELECT last_run_status||'|'||last_error FROM scheduled_tasks WHERE id='left'"),
            "interrupted|The app closed before the run finished.");
  EXPECT_EQ(run(2), "skipped|App closed before execution|-|" + std::to_string(now_));
  EXPECT_EQ(run(3), "skipped|App closed before execution|-|" + std::to_string(now_));
  EXPECT_EQ(text("SELECT COALESCE(last_run_status,'none') FROM scheduled_tasks WHERE id='waited'"), "none");
}

TEST_F(SchedulerPasses, WithoutADatabaseTheRepairIsSkippedAndTheLatchOpensAllTheSame) {
  latch_ = std::make_shared<StartupLatch>();
  SchedulerServices s = services();
  s.database = db::app_database_not_open();
  ::testing::internal::CaptureStderr();
  run_current_thread(repair_unfinished_runs(s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("scheduler: app db unavailable at startup: ", 0), 0u) << err;
  EXPECT_TRUE(latch_->is_open());
  // A pass without a database ends at once.
  add_task("left", now_ - 5'000);
  add_run(1, "left", "running", std::nullopt);
  run_current_thread(scheduler_tick(s, now_ - 30'000, false));
  EXPECT_EQ(text("SELECT count(*) FROM scheduled_task_runs"), "1");

  // Once the open succeeds a pass obtains the database itself. The run the last process left stays
  // "running" until the next start-up, so the due occurrence is recorded as skipped beside it.
  s.database_source = [this] { return Result<db::AppDatabase>(*database_); };
  run_current_thread(scheduler_tick(s, now_ - 30'000, false));
  EXPECT_EQ(run(1), "running|-|-|-");
  EXPECT_EQ(newest_run("left"), "skipped|This automation already has a run in progress. Stop it or wait for it to "
                                "finish.|" + std::to_string(now_ - 5'000) + "|-|" + std::to_string(now_));
}

}  // namespace
}  // namespace tavrin::scheduler
