// The memory background jobs' loops and commands with their neighbours faked: the digest's agent turn,
// the Radar services, the recap run, and waits shortened through the jobs' timings record.
#include <date/tz.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "memory/vault/jobs/digest.hpp"
#include "memory/vault/jobs/radar_timer.hpp"
#include "memory/vault/jobs/recap_job.hpp"
#include "memory/startup.hpp"
#include "memory_test_support.hpp"
#include "models/chat_models.hpp"
#include "models/providers/registry.hpp"
#include "platform/framework/app.hpp"
#include "status_cells/cells.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "recap_world.hpp"

namespace tavrin::memory::vault::jobs {
namespace {

namespace fs = std::filesystem;
namespace fw = platform::framework;
using namespace std::chrono;
using infra::bridge::TimeSource;

// Counts arrivals; a waiter is released by the arrival it waits for, never by a clock.
class Arrivals {
 public:
  void arrive(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, minutes(2), [&] { return seen_.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

MemoryJobTimings short_timings() {
  MemoryJobTimings t;
  t.digest_period = milliseconds(5);
  t.sync_period = milliseconds(5);
  t.radar_start_delay = milliseconds(1);
  t.radar_period = milliseconds(5);
  t.recap_check = milliseconds(5);
  t.recap_backoff_cap = milliseconds(50);
  t.recap_retry_delay = milliseconds(1);
  return t;
}

TEST(MemoryJobKey, DropsEveryTrailingHyphen) {
  EXPECT_EQ(memory_job_key(kDigestPrefix), "job-tavrin-memory-digest");
  EXPECT_EQ(memory_job_key("weekly---"), "job-weekly");
  EXPECT_EQ(memory_job_key("plain"), "job-plain");
}

class MemoryLoop : public testing::MemoryWorld {
 protected:
  void SetUp() override {
    fw::AppBuilder builder{fw::AppConfig{}};
    builder.bridge(false).executor(executor());
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    app_.emplace(std::move(*app));
  }
  std::optional<fw::Application> app_;
};

TEST_F(MemoryLoop, EachDigestIsOneTurnOnItsFixedThreadAndItsOutcomeIsRecorded) {
  MemoryJobRunner runner{.turn = {}, .app = app_->handle()};
  EXPECT_EQ(run_current_thread(run_digest_now(runner)).error().what(), "the Codex runtime is unavailable");
  EXPECT_EQ(status::status_cell(kDigestCell)->last_error->message, "the Codex runtime is unavailable");

  std::vector<std::string> asked;
  Status answer = fail("This conversation is still finishing its previous turn. Try again when it has stopped.");
  runner.turn = [&](fw::AppHandle, std::string prompt, std::string key) -> Task<Status> {
    asked.push_back(key + "|" + prompt);
    co_return answer;
  };
  EXPECT_EQ(run_current_thread(run_digest_now({.turn = runner.turn, .app = std::nullopt})).error().what(),
            "app handle unavailable");
  // The cell belongs to the process: an earlier test may have recorded a success in it.
  const std::uint64_t ok_before = status::status_cell_snapshot(kDigestCell).last_ok_ms;
  EXPECT_EQ(run_current_thread(run_digest_now(runner)), answer);
  const status::StatusCell busy = status::status_cell_snapshot(kDigestCell);
  EXPECT_EQ(busy.last_ok_ms, ok_before) << "a refused turn is no success";
  ASSERT_TRUE(busy.last_error);
  answer = {};
  EXPECT_TRUE(run_current_thread(run_digest_now(runner)));
  EXPECT_GE(status::status_cell_snapshot(kDigestCell).last_ok_ms, busy.last_error->at_ms);
  EXPECT_NE(status::status_cell_snapshot(kDigestCell).last_ok_ms, 0U);
  EXPECT_EQ(asked, (std::vector<std::string>(2, "job-tavrin-memory-digest|" + std::string(kDigestPrompt))));
}

TEST_F(MemoryLoop, TheLoopWaitsAPeriodBeforeItsFirstDigestAndLogsFailures) {
  Arrivals digests;
  MemoryJobRunner runner{.turn = [&](fw::AppHandle, std::string, std::string) -> Task<Status> {
                           digests.arrive("digest");
                           co_return fail("model offline");
                         },
                         .app = app_->handle()};
  // With a long period, once the loop first waits (the runtime's one thread is free for the next task)
  // it has only recorded its heartbeat: the timer's immediate first tick ran nothing.
  {
    Runtime runtime;
    runtime.start(1);
    spawn(runtime.executor(), run_digest_job(runner, hours(6)), "digest loop");
    std::promise<void> next;
    auto mark = [](std::promise<void>* done) -> Task<void> {
      done->set_value();
      co_return;
    };
    spawn(runtime.executor(), mark(&next), "after the loop's start");
    next.get_future().wait();
    EXPECT_TRUE(digests.seen().empty());
    EXPECT_TRUE(status::status_cell(kDigestCell).has_value());
    runtime.stop();
  }

  Runtime runtime;
  runtime.start(1);
  ::testing::internal::CaptureStderr();
  spawn(runtime.executor(), run_digest_job(runner, short_timings().digest_period), "digest loop");
  ASSERT_TRUE(digests.wait_for(3));
  runtime.stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("memory::digest tick failed: model offline\n"), std::string::npos) << log;
}

// ---- Radar timer ----

struct RadarCase {
  const char* name;
  bool google;
  Result<std::optional<std::int64_t>> last;  // the last successful sync
  bool launch_syncs;
  const char* log;
};

TEST(RadarTimer, TheLaunchPassSyncsOnlyWhenTheLastSyncIsAnHourOld) {
  constexpr std::int64_t kNow = 1'800'000'000'000;
  RadarCase cases[] = {
      {"not connected", false, std::optional<std::int64_t>(), false, ""},
      {"never synced", true, std::optional<std::int64_t>(), true, ""},
      {"just under an hour", true, std::optional<std::int64_t>(kNow - 3'599'999), false, ""},
      {"exactly an hour", true, std::optional<std::int64_t>(kNow - 3'600'000), true, ""},
      {"in the future", true, std::optional<std::int64_t>(kNow + 60'000), false, ""},
      {"unreadable", true, Result<std::optional<std::int64_t>>(fail(Error("connection closed").add_context("read"))),
       true, "memory::vault::jobs::radar_timer last_ok_sync_at: read: connection closed\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> calls;
    RadarTimerServices services{
        .google_connected = [&]() -> Task<bool> { co_return c.google; },
        .refresh_external_tasks = [&](std::string trigger) -> Task<void> {
          calls.push_back("refresh " + trigger);
          co_return;
        },
        .run_radar_check = [&](RadarSyncTrigger trigger) -> Task<Status> {
          calls.push_back("check " + std::string(radar_sync_trigger_text(trigger)));
          co_return fail(Error("mail down").add_context("radar sync"));
        },
        .last_ok_sync_at = [&]() -> Task<Result<std::optional<std::int64_t>>> { co_return c.last; },
        .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kNow)),
    };
    ::testing::internal::CaptureStderr();
    run_current_thread(run_radar_pass(services, true));
    run_current_thread(run_radar_pass(services, false));
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> expected{"refresh launch"};
    if (c.launch_syncs) expected.push_back("check launch");
    expected.push_back("refresh timer");
    if (c.google) expected.push_back("check timer");  // a timer pass syncs whatever the last sync
    EXPECT_EQ(calls, expected) << c.name;
    std::string lines = c.log;
    if (c.launch_syncs) lines += "Radar launch sync failed: radar sync\n";
    if (c.google) lines += "Radar timer sync failed: radar sync\n";
    EXPECT_EQ(log, lines) << c.name;
  }
}

TEST(RadarTimer, APassRunsItsTwoHalvesSideBySide) {
  // The task refresh gives way a bounded number of times; it sees the sync only when both halves run at once.
  for (bool launch : {true, false}) {
    bool checked = false;
    bool refresh_saw_check = false;
    RadarTimerServices services{
        .google_connected = []() -> Task<bool> { co_return true; },
        .refresh_external_tasks = [&](std::string) -> Task<void> {
          for (int turn = 0; turn < 100 && !checked; ++turn) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          }
          refresh_saw_check = checked;
        },
        .run_radar_check = [&](RadarSyncTrigger) -> Task<Status> {
          checked = true;
          co_return Status{};
        },
        .last_ok_sync_at = []() -> Task<Result<std::optional<std::int64_t>>> { co_return std::nullopt; },
        .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(1'800'000'000'000)),
    };
    run_current_thread(run_radar_pass(services, launch));
    EXPECT_TRUE(checked) << launch;
    EXPECT_TRUE(refresh_saw_check) << launch;
  }
}

TEST_F(MemoryLoop, TheRadarTimerRunsALaunchPassThenTimerPasses) {
  Arrivals passes;
  RadarTimerServices services{
      .google_connected = []() -> Task<bool> { co_return false; },
      .refresh_external_tasks = [&](std::string trigger) -> Task<void> {
        passes.arrive(trigger);
        co_return;
      },
      .run_radar_check = {},
      .last_ok_sync_at = {},
      .clock = shared_real_clock(),
  };
  Runtime runtime;
  runtime.start(1);
  auto db = run_current_thread(database::vault::open_vault_index(memory_root() / "default", {}));
  ASSERT_TRUE(db) << db.error().what();
  spawn(runtime.executor(), run_radar_timer(*db, services, short_timings()), "radar timer");
  ASSERT_TRUE(passes.wait_for(3));
  runtime.stop();
  auto seen = passes.seen();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), (std::vector<std::string>{"launch", "timer", "timer"}));
  // The index answers the last successful sync itself.
  EXPECT_EQ(run_current_thread(last_ok_radar_sync_at(*db)), Result<std::optional<std::int64_t>>(std::nullopt));
}

// ---- Daily recap schedule and commands ----

TimeSource new_york(std::shared_ptr<const Clock> clock) {
  const date::time_zone* tz = date::locate_zone("America/New_York");
  return TimeSource{.clock = std::move(clock),
                    .offset_at = [tz](std::int64_t s) {
                      return static_cast<std::int32_t>(tz->get_info(sys_seconds(seconds(s))).offset.count());
                    }};
}

class DailyRecapSchedule : public testing::RecapWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_memory());
    time_ = new_york(clock_);
    schedule_.time = &time_;
    schedule_.run = [this](std::optional<std::string> target, MemoryRuntime, std::string date, std::string start,
                           std::string end) -> Task<Status> {
      runs_.push_back(target.value_or("none") + " " + date + " " + start + " " + end);
      if (hold_) {
        started_.set();
        (void)co_await hold_->wait();
      }
      co_return run_answer_;
    };
    schedule_.timings = short_timings();
  }
  void at(const char* utc) { clock_->set_system(test::ManualClock::at_unix_millis(parse_rfc3339_ms(utc).value())); }
  void install_model() {
    const models::LocalModelSpec spec = models::active_chat_model();
    write(*models::models_dir(spec.subdir) / spec.chat_filename, "gguf");
  }
  void remove_model() {
    const models::LocalModelSpec spec = models::active_chat_model();
    fs::remove(*models::models_dir(spec.subdir) / spec.chat_filename);
  }
  Status catch_up(std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    Status done = run_current_thread(recap_catch_up(*memory_, schedule_));
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (log) *log = printed;
    return done;
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(0));
  TimeSource time_;
  RecapSchedule schedule_;
  std::vector<std::string> runs_;
  Status run_answer_;
  std::optional<AsyncEvent> hold_;
  AsyncEvent started_;
};

TEST_F(DailyRecapSchedule, TheCatchUpRecapsTheLastCompletedDayOnce) {
  ASSERT_TRUE(save_timeline_recap_config({TimelineRecapMode::off, std::nullopt, std::nullopt, std::nullopt}));
  std::string log;
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(log, "memory::recap skipped (mode=off)\n");
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(log, "memory::recap skipped (mode=off)\n") << "logged on every check";

  // Local without a model: the skip is logged once, and once more after the model came and went.
  remove_model();
  ASSERT_TRUE(save_timeline_recap_config({TimelineRecapMode::local, std::nullopt, std::nullopt,
                                          year_month_day{2025y, March, 7d}}));
  const std::string kNoModel =
      "memory::recap skipped (mode=local, no on-device chat model installed); install one to enable daily recaps\n";
  at("2025-03-10T06:30:00Z");  // 02:30 EDT on 10 March
  ASSERT_TRUE(catch_up(&log));
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(log, "") << "logged once";
  install_model();
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(runs_, (std::vector<std::string>{"local:gemma-4-e4b 2025-03-08 2025-03-08T03:00:00-05:00 "
                                             "2025-03-09T03:00:00-04:00"}));
  EXPECT_NE(log.find("memory::recap run starting (date=2025-03-08, mode=Local)\n"), std::string::npos) << log;
  EXPECT_EQ(load_timeline_recap_config().last_recap_date, (year_month_day{2025y, March, 8d}));
  EXPECT_NE(status::status_cell(kRecapCell)->last_ok_ms, 0U);
  remove_model();
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(log, kNoModel);
  install_model();

  // The same day again is already accepted: logged the first time only.
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(log, "memory::recap skipped (date=2025-03-08 already accepted)\n");
  ASSERT_TRUE(catch_up(&log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(runs_.size(), 1u);

  // After days off, only the last completed day is made; a failed run leaves the date and the cell says why.
  at("2025-03-14T15:00:00Z");
  run_answer_ = fail(Error("upstream 503").add_context("generate Time machine recap"));
  Status failed = catch_up(&log);
  ASSERT_FALSE(failed);
  EXPECT_EQ(runs_.back().substr(0, 28), "local:gemma-4-e4b 2025-03-13");
  EXPECT_EQ(load_timeline_recap_config().last_recap_date, (year_month_day{2025y, March, 8d}));
  EXPECT_EQ(status::status_cell(kRecapCell)->last_error->message, "generate Time machine recap");
  remove_model();
}

TEST_F(DailyRecapSchedule, ASecondCatchUpWhileOneRunsIsRefusedAtOnce) {
  install_model();
  ASSERT_TRUE(save_timeline_recap_config({TimelineRecapMode::local, std::nullopt, std::nullopt, std::nullopt}));
  at("2025-03-10T14:00:00Z");
  hold_.emplace();
  Runtime runtime;
  runtime.start(1);
  std::promise<Status> first;
  ::testing::internal::CaptureStderr();
  // The coroutine gets its inputs as parameters: a lambda's captures would end with the temporary lambda.
  auto catch_up_into = [](MemoryRuntime memory, RecapSchedule schedule, std::promise<Status>* out) -> Task<void> {
    out->set_value(co_await recap_catch_up(std::move(memory), std::move(schedule)));
  };
  spawn(runtime.executor(), catch_up_into(*memory_, schedule_, &first), "first catch-up");
  started_.wait_blocking();
  Status second = run_current_thread(trigger_timeline_recap(*memory_, schedule_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().what(), "Time machine recap is already running");
  hold_->set();
  EXPECT_TRUE(first.get_future().get());
  runtime.stop();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(load_timeline_recap_config().last_recap_date, (year_month_day{2025y, March, 9d}));
  remove_model();
}

TEST_F(DailyRecapSchedule, TheJobChecksAtOnceAndTriesAFailedDayAgain) {
  install_model();
  ASSERT_TRUE(save_timeline_recap_config({TimelineRecapMode::local, std::nullopt, std::nullopt, std::nullopt}));
  at("2025-03-10T14:00:00Z");
  auto runs = std::make_shared<Arrivals>();
  schedule_.run = [runs](std::optional<std::string>, MemoryRuntime, std::string date, std::string,
                         std::string) -> Task<Status> {
    runs->arrive(date);
    if (runs->seen().size() < 3) co_return fail("upstream 503");
    co_return Status{};
  };
  Runtime runtime;
  runtime.start(1);
  ::testing::internal::CaptureStderr();
  spawn(runtime.executor(), daily_recap_job(*memory_, schedule_), "daily recap");
  ASSERT_TRUE(runs->wait_for(3));
  ASSERT_TRUE(test::eventually([] { return load_timeline_recap_config().last_recap_date.has_value(); }));
  runtime.stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs->seen(), (std::vector<std::string>(3, "2025-03-09")));
  std::size_t failures = 0;
  for (auto at = log.find("memory::recap catch-up failed: upstream 503\n"); at != std::string::npos;
       at = log.find("memory::recap catch-up failed: upstream 503\n", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << log;
  EXPECT_EQ(load_timeline_recap_config().last_recap_date, (year_month_day{2025y, March, 9d}));
  remove_model();
}

// The services record holds no application: the schedule made for one reports the recap's result in it,
// and without one reports nothing; its waits are the record's.
TEST_F(MemoryLoop, TheRecapScheduleReportsInItsApplicationAndWaitsByTheRecord) {
  app_->handle().manage(std::make_shared<std::string>("this app"));
  std::vector<std::string> reports;
  MemoryRegistrations services{
      .recap_analytics =
          RecapAnalytics{
              .snapshot = [](const fw::AppHandle& app) -> std::optional<std::uint64_t> {
                return app.try_state<std::string>() ? std::optional<std::uint64_t>(5) : std::nullopt;
              },
              .report =
                  [&](const fw::AppHandle& app, std::uint64_t epoch, std::string kind, bool sign_in) {
                    auto mark = app.try_state<std::string>();
                    reports.push_back((mark ? *mark : "another app") + " " + kind + (sign_in ? " sign-in" : " other") +
                                      " " + std::to_string(epoch));
                  },
          },
      .job_timings = short_timings(),
  };
  RecapSchedule schedule = recap_schedule(services, app_->handle());
  ASSERT_TRUE(schedule.services.consent_snapshot && schedule.services.report_unattended);
  EXPECT_EQ(schedule.services.consent_snapshot(), 5u);
  schedule.services.report_unattended(5, "timeline_recap", true);
  EXPECT_EQ(reports, (std::vector<std::string>{"this app timeline_recap sign-in 5"}));
  EXPECT_EQ(schedule.timings.recap_check, short_timings().recap_check);
  EXPECT_FALSE(recap_schedule(services, std::nullopt).services.report_unattended);
}

TEST(RecapJobWait, BacksOffAfterFailuresUpToTheCap) {
  MemoryJobTimings t;  // the program's own: 60 s checks, at most an hour
  struct Case {
    milliseconds until_next;
    std::uint32_t failures;
    milliseconds wait;
  } cases[] = {
      {hours(5), 0, seconds(60)},         {seconds(20), 0, seconds(20)},   {milliseconds(0), 3, milliseconds(0)},
      {hours(5), 1, seconds(120)},        {hours(5), 5, seconds(60 * 32)}, {hours(5), 6, seconds(3600)},
      {hours(5), 4'000'000'000u, seconds(3600)},
  };
  for (const auto& c : cases) EXPECT_EQ(recap_job_wait(c.until_next, c.failures, t), c.wait) << c.failures;
}

TEST_F(DailyRecapSchedule, TheModeCommandChecksBeforeItStores) {
  using models::providers::Provider;
  std::vector<std::string> calls;
  bool signed_in = false;
  RecapModeServices services{
      .check_spawn_allowed = [&] { return calls.push_back("gate"), Status{}; },
      .ensure_runtime_current = [&]() -> Task<Status> {
        calls.push_back("runtime");
        co_return fail("download failed");
      },
      .start_chat_server = [&]() -> Task<Status> {
        calls.push_back("chat server");
        co_return Status{};
      },
      .load_providers = []() -> Task<std::vector<Provider>> {
        co_return std::vector<Provider>{{"tavrin", models::providers::ProviderKind::open_ai_compatible, "Tavrin",
                                         "https://api.example", std::nullopt, true, {}}};
      },
      .signed_in = [&]() -> Task<bool> { co_return signed_in; },
      .raise_activity_floor = [&](std::string now) -> Task<Status> {
        calls.push_back("floor " + now);
        co_return Status{};
      },
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(1'741'600'800'500)),
  };
  auto set = [&](TimelineRecapMode mode, std::optional<std::string> target) {
    calls.clear();
    ::testing::internal::CaptureStderr();
    auto stored = run_current_thread(set_timeline_recap_mode(mode, std::move(target), services));
    (void)::testing::internal::GetCapturedStderr();
    return stored;
  };
  remove_model();
  EXPECT_EQ(set(TimelineRecapMode::local, std::nullopt).error().what(),
            "Install an on-device chat model before enabling local Time machine recaps.");
  EXPECT_TRUE(calls.empty());
  install_model();
  ASSERT_TRUE(save_timeline_recap_config({TimelineRecapMode::off, std::nullopt, "tavrin:auto", std::nullopt}));
  EXPECT_EQ(set(TimelineRecapMode::local, std::nullopt), Result<std::string>("local"));
  EXPECT_EQ(calls, (std::vector<std::string>{"gate", "runtime", "chat server", "floor 2025-03-10T10:00:00.500+00:00"}));
  // Already local: the runtime and server are brought up again, the floor stays.
  EXPECT_EQ(set(TimelineRecapMode::local, std::nullopt), Result<std::string>("local"));
  EXPECT_EQ(calls, (std::vector<std::string>{"gate", "runtime", "chat server"}));

  // Cloud: the stored target is checked (the maker cloud needs a signed-in account) and kept.
  EXPECT_EQ(set(TimelineRecapMode::cloud, std::nullopt).error().what(),
            "The selected cloud provider is unavailable. Connect it or choose another model in Time Machine setup.");
  EXPECT_EQ(load_timeline_recap_config().mode, TimelineRecapMode::local) << "nothing stored after a failed check";
  signed_in = true;
  EXPECT_EQ(set(TimelineRecapMode::cloud, std::nullopt), Result<std::string>("cloud"));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(set(TimelineRecapMode::cloud, std::nullopt), Result<std::string>("cloud"));
  EXPECT_TRUE(calls.empty()) << "same mode and target: no floor";
  EXPECT_EQ(set(TimelineRecapMode::cloud, "strategy:auto").error().what(),
            "Choose a specific cloud provider and model for daily recaps.");
  // Off: nothing checked, the target kept.
  EXPECT_EQ(set(TimelineRecapMode::off, std::nullopt), Result<std::string>("off"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(load_timeline_recap_config(),
            (TimelineRecapConfig{TimelineRecapMode::off, true, "tavrin:auto", std::nullopt}));
  ASSERT_TRUE(save_timeline_recap_config({TimelineRecapMode::off, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(set(TimelineRecapMode::cloud, std::nullopt).error().what(),
            "Choose a cloud model in Time Machine setup before enabling cloud recaps.");
  remove_model();
}

}  // namespace
}  // namespace tavrin::memory::vault::jobs
