#include "app/quit.hpp"

#include <atomic>
#include <thread>
#include <future>
#include <functional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "analytics/analytics.hpp"
#include "app_test_support.hpp"
#include "core/owned_threads.hpp"
#include "cua/broker.hpp"
#include "app/computer_use.hpp"
#include "app/timeline_export.hpp"
#include "app/timings.hpp"
#include "database/recall/timeline_db.hpp"
#include "support/scoped_env.hpp"
#include "cua/replay_flags.hpp"
#include "cua/runs/replay_queue.hpp"
#include "cua/workflows.hpp"
#include "database/init.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::app {
namespace {

namespace fw = platform::framework;
using namespace std::chrono_literals;
using shell_testing::Folders;
using shell_testing::eventually;



// Stands in for the recorder: a wind-up that waits until the test releases it, then ends as scripted.
struct Recorder {
  std::atomic<bool> capturing{false};
  AsyncEvent release;
  std::atomic<int> wind_ups{0};
  Status wind_up_outcome;
  bool wind_up_throws = false;
  Status draft_outcome;
};

Task<Status> scripted_wind_up(std::shared_ptr<Recorder> recorder) {
  // Winding up stops the capture first: from here on no recording is in progress, yet the save runs.
  recorder->capturing.store(false);
  ++recorder->wind_ups;
  Task<Status> released = recorder->release.wait();
  (void)co_await std::move(released);
  if (recorder->wind_up_throws) throw std::runtime_error("recorder crashed");
  // A wound-up recording is no longer in progress, whether or not its draft could be saved.
  recorder->capturing.store(false);
  co_return recorder->wind_up_outcome;
}

// An analytics state whose client keeps what it is given, for the test to read.
std::shared_ptr<analytics::AnalyticsState> queueing_analytics_state() {
  auto state = std::make_shared<analytics::AnalyticsState>();
  state->client = *analytics::AnalyticsClient::create({});
  return state;
}

class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final exit checkpoints the app database, which opens it: the encrypting engine comes first.
    (void)database::initialize_sqlite();
    shell_testing::sign_in_test_account();
    recorder_->capturing.store(false);
    quit_->recording.finish_recording = [r = recorder_](fw::AppHandle) { return scripted_wind_up(r); };
    quit_->recording.checkpoint_draft = [r = recorder_](const fw::AppHandle&) { return r->draft_outcome; };
    quit_->recording.in_progress = [r = recorder_](const fw::AppHandle&) { return r->capturing.load(); };
    quit_->recording.notice_after = 60s;

    fw::AppBuilder builder(fw::testing::main_window_config());
    builder.executor(folders_.executor());  // before the overlay, which takes it
    overlay_ = new_computer_use_overlay_state(builder.handle(), broker_, threads_, {});
    builder.bridge(false)
        .manage(threads_)
        .manage(broker_)
        .manage(overlay_)
        .manage(analytics_)
        .manage(exports_)
        .plugin(fw::notification_plugin());
    if (extra_) extra_(builder);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    auto quit = quit_;
    running_.emplace(std::move(*built),
                     [quit](const fw::AppHandle& app, fw::RunEvent& event) { handle_run_event(app, event, *quit); });
    app_ = running_->handle();
  }
  void TearDown() override {
    recorder_->capturing.store(false);
    // A wind-up still waiting must not outlive the test's recorder script.
    recorder_->release.set();
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& n : app_.state<fw::Notifications>()->shown()) out.push_back(n.title);
    return out;
  }
  std::vector<fw::Notification> shown() const { return app_.state<fw::Notifications>()->shown(); }
  // The program is still running once every queued exit request has been decided.
  bool still_running() { return running_->on_main([] { return true; }) && !running_->wait_exit(50ms); }

  Folders folders_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<QuitState> quit_ = std::make_shared<QuitState>();
  std::shared_ptr<OwnedThreads> threads_ = std::make_shared<OwnedThreads>();
  std::shared_ptr<cua::ComputerUseBrokerState> broker_ = cua::new_computer_use_broker_state(threads_);
  std::shared_ptr<cua::presentation::ComputerUseOverlayState> overlay_;
  std::shared_ptr<analytics::AnalyticsState> analytics_ = queueing_analytics_state();
  std::shared_ptr<TimelineExportState> exports_ = std::make_shared<TimelineExportState>(TimelineExportServices{});
  std::optional<shell_testing::RunningApp> running_;
  fw::AppHandle app_{nullptr};
  // What a test registers beside the fixture's states, before the application is built.
  std::function<void(fw::AppBuilder&)> extra_;
};

TEST_F(Quit, NothingHeldExitsAtOnceWithTheRequestedCodeAndShutsDown) {
  struct Case {
    bool restart;
    int code;
  };
  std::atomic<bool> left_over_stopped{false};
  for (const Case& c : {Case{false, 0}, Case{false, 3}, Case{true, fw::kRestartExitCode}}) {
    if (!running_) SetUp();
    // A thread the application's owner took over from an owner that ended on it.
    left_over_stopped.store(false);
    ASSERT_TRUE(threads_->start("left-over", [&](std::stop_token stop) {
      left_over_stopped.store(!stop_wait(stop, std::chrono::hours(1)));
    }));
    if (c.restart) {
      app_.restart();
    } else {
      app_.exit(c.code);
    }
    auto outcome = running_->wait_exit();
    ASSERT_TRUE(outcome) << c.code;
    EXPECT_EQ(outcome->code, c.code);
    EXPECT_EQ(outcome->restart, c.restart);
    EXPECT_EQ(quit_->pending_exit_code, c.code);
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(broker_->shutting_down.load());
    EXPECT_TRUE(left_over_stopped.load()) << "the quit stops and joins the application's threads";
    EXPECT_EQ(threads_->size(), 0u);
    {
      std::lock_guard lock(overlay_->mutex);
      EXPECT_TRUE(overlay_->record.closed);
    }
    std::lock_guard lock(analytics_->mutex);
    ASSERT_FALSE(analytics_->client->queued().empty());
    EXPECT_EQ(analytics_->client->queued().back().name, "app_session_ended");
    EXPECT_EQ(analytics_->client->queued().back().properties["end_reason"], "clean");
    running_.reset();
    quit_ = std::make_shared<QuitState>();
    broker_ = cua::new_computer_use_broker_state(threads_);
    analytics_ = queueing_analytics_state();
  }
}

// A timeline call that never returns does not keep the program alive at quit: the close gives up after its
// limit, the queued write behind the call is said not to be written, and what was committed stays.
class QuitWithTimeline : public Quit {
 protected:
  void SetUp() override {
    extra_ = [this](fw::AppBuilder& builder) {
      builder.manage(timeline_);
      builder.manage(std::make_shared<ProgramTimings>(
          ProgramTimings{.overrides = {}, .app = AppTimings{.exit_database_close_limit = 0ms}}));
    };
    Quit::SetUp();
  }
  ::tavrin::test::TempDir dir_;
  std::shared_ptr<database::recall::SharedTimelineDb> timeline_ =
      std::make_shared<database::recall::SharedTimelineDb>([path = (dir_.path() / "t.sqlite").string()]()
                                                               -> Task<Result<database::DatabaseHandle>> {
        co_return database::DatabaseHandle::open(path);
      });
};

TEST_F(QuitWithTimeline, AStuckTimelineCallDoesNotHoldTheExit) {
  database::DatabaseHandle db = run_current_thread(timeline_->get()).value();
  ASSERT_TRUE(db.call_blocking([](database::Connection& c) { return c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"); }));
  std::promise<void> release;
  std::promise<void> entered;
  auto released = release.get_future().share();
  std::thread stuck([&] {
    (void)db.call_blocking([released, &entered](database::Connection&) -> Status {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  entered.get_future().wait();
  boost::asio::io_context io;
  std::optional<Status> queued;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    queued = co_await db.call([](database::Connection& c) { return c.exec("INSERT INTO t VALUES (2)"); });
  }, boost::asio::detached);
  io.poll();  // queued behind the stuck call

  testing::internal::CaptureStderr();
  app_.exit(0);
  auto outcome = running_->wait_exit(std::chrono::seconds(120));
  release.set_value();
  stuck.join();
  io.run();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << "the exit waited for the stuck call";
  EXPECT_NE(err.find("the timeline database did not close: the database did not close within 0 ms: a call was still "
                     "running; 1 queued calls were not written"),
            std::string::npos)
      << err;
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(*queued);
  EXPECT_TRUE(db.close());  // joins the thread the stuck call held
  auto reopened = database::Connection::open(dir_.path() / "t.sqlite").value();
  EXPECT_EQ(reopened.query_int64("SELECT count(*) FROM t").value(), 1);
}

// The exit tells a running export to stop and waits until it has let go of the operation lock (its
// cancelled run removes the partial file first); a start after that is refused.
TEST_F(Quit, TheExitStopsARunningExportAndWaitsForIt) {
  auto permit = exports_->operation_lock().try_lock();
  ASSERT_TRUE(permit);
  std::shared_ptr<ExportJob> job = exports_->begin_job();
  ASSERT_TRUE(job);
  app_.exit(0);
  ASSERT_TRUE(eventually([&] { return job->cancelled.load(); }));
  EXPECT_TRUE(exports_->closing());
  EXPECT_FALSE(exports_->begin_job());
  EXPECT_FALSE(running_->wait_exit(50ms)) << "the exit waits for the export";
  exports_->end_job(ExportStatus{.state = ExportStatus::State::cancelled, .processed = 0, .total = 0, .summary = {}, .error = {}},
                    std::nullopt);
  permit->reset();
  auto outcome = running_->wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
  EXPECT_TRUE(exports_->operation_lock().try_lock());
}

// A replay still driving the desktop is told to stop when the program leaves, whichever profile started
// it, so it winds down while the exit closes the rest instead of clicking on after the user quit.
class QuitDuringAReplay : public Quit {
 protected:
  void SetUp() override {
    extra_ = [this](fw::AppBuilder& builder) { builder.manage(flags_).manage(replays_); };
    for (const char* owner : {"/profiles/a", "/profiles/b"}) {
      (void)cua::register_replay_run_in(*replays_, {owner, 7}, "w", running_tokens_.emplace_back(), 1);
    }
    (void)cua::register_replay_run_in(*replays_, {"/profiles/a", 6}, "w", finished_token_, 1);
    (void)cua::finish_replay_run_in(*replays_, {"/profiles/a", 6}, std::string("done"), 2);
    Quit::SetUp();
  }
  std::shared_ptr<cua::ReplayFlags> flags_ = std::make_shared<cua::ReplayFlags>();
  std::shared_ptr<cua::InProcessReplayQueue> replays_ = std::make_shared<cua::InProcessReplayQueue>();
  std::vector<CancelToken> running_tokens_;
  CancelToken finished_token_;
};

TEST_F(QuitDuringAReplay, TheExitStopsTheRunningReplays) {
  app_.exit(0);
  ASSERT_TRUE(running_->wait_exit());
  EXPECT_TRUE(flags_->stop.load());
  for (const CancelToken& token : running_tokens_) EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(finished_token_.cancelled()) << "a finished run is left alone";
}

TEST_F(Quit, ARecordingIsSavedBeforeTheProgramQuitsAndASecondQuitWaitsSilently) {
  recorder_->capturing.store(true);
  app_.exit(0);
  ASSERT_TRUE(still_running());
  ASSERT_TRUE(eventually([&] { return recorder_->wind_ups.load() == 1; }));
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0], (fw::Notification{"Saving recording", "Tavrin will close when your recording is saved."}));

  app_.exit(0);
  ASSERT_TRUE(still_running());
  EXPECT_EQ(recorder_->wind_ups.load(), 1) << "no second save";
  EXPECT_EQ(shown().size(), 1u) << "nothing shown for the second quit";

  recorder_->release.set();
  auto outcome = running_->wait_exit();
  ASSERT_TRUE(outcome) << "the saved recording lets the quit through without the user";
  EXPECT_EQ(outcome->code, 0);
  EXPECT_FALSE(outcome->restart);
  EXPECT_FALSE(quit_->saving->load());
}

TEST_F(Quit, ARestartDuringARecordingRestartsOnceItIsSaved) {
  recorder_->capturing.store(true);
  app_.restart();
  ASSERT_TRUE(eventually([&] { return recorder_->wind_ups.load() == 1; }));
  ASSERT_TRUE(still_running());
  recorder_->release.set();
  auto outcome = running_->wait_exit();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
  EXPECT_EQ(outcome->code, fw::kRestartExitCode);
}

TEST_F(Quit, ASlowSaveTellsTheUserOnceAndLeavesTheProgramOpen) {
  quit_->recording.notice_after = 100ms;
  recorder_->capturing.store(true);
  app_.exit(0);
  ASSERT_TRUE(eventually([&] { return titles().size() == 2; }));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Saving recording", "Recording is still being saved"}));
  EXPECT_TRUE(still_running());

  recorder_->release.set();
  ASSERT_TRUE(eventually([&] { return titles().size() == 3; }));
  EXPECT_EQ(shown()[2], (fw::Notification{"Recording saved",
                                          "Your recording is saved. Choose Quit or Restart again when you are ready."}));
  EXPECT_TRUE(still_running()) << "the user quits again";
  EXPECT_FALSE(quit_->saving->load());
  EXPECT_EQ(titles().size(), 3u) << "the delay notice is shown once";

  app_.exit(0);
  ASSERT_TRUE(running_->wait_exit());
}

TEST_F(Quit, AFailedSaveKeepsTheProgramOpenAndTheNextQuitIsNotHeldForTheDraft) {
  struct Case {
    bool throws;
    std::string body;
  };
  for (const Case& c : {Case{false, "disk full Quit again to close Tavrin without it."},
                        Case{true, "Recording save task failed: recorder crashed Quit again to close Tavrin without it."}}) {
    if (!running_) SetUp();
    recorder_->wind_up_outcome = fail("disk full");
    recorder_->wind_up_throws = c.throws;
    recorder_->capturing.store(true);
    app_.exit(0);
    recorder_->release.set();
    ASSERT_TRUE(eventually([&] { return titles().size() == 2; }));
    EXPECT_EQ(shown()[1], (fw::Notification{"Recording could not be saved", c.body}));
    ASSERT_TRUE(eventually([&] { return !quit_->saving->load(); }));
    EXPECT_TRUE(still_running());
    EXPECT_TRUE(quit_->warned->load());

    // The draft still cannot be saved: after the warning, the quit goes through and says so on stderr.
    recorder_->capturing.store(false);
    recorder_->draft_outcome = fail("disk full");
    testing::internal::CaptureStderr();
    app_.exit(0);
    auto outcome = running_->wait_exit();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome);
    EXPECT_NE(err.find("recording draft not saved before exit: disk full\n"), std::string::npos) << err;
    EXPECT_EQ(titles().size(), 2u);

    running_.reset();
    quit_ = std::make_shared<QuitState>();
    recorder_ = std::make_shared<Recorder>();
    broker_ = cua::new_computer_use_broker_state(threads_);
    analytics_ = queueing_analytics_state();
  }
}

TEST_F(Quit, ADraftThatCannotBeSavedHoldsAQuitOnceButNeverARestart) {
  recorder_->draft_outcome = fail("draft folder is read-only.");
  app_.exit(0);
  ASSERT_TRUE(still_running());
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0], (fw::Notification{"Recording could not be saved",
                                          "draft folder is read-only. Quit again to close Tavrin without it."}));
  EXPECT_EQ(recorder_->wind_ups.load(), 0);

  app_.exit(0);
  auto outcome = running_->wait_exit();
  ASSERT_TRUE(outcome) << "the second quit closes without the draft";
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(Quit, ARestartWithADraftThatCannotBeSavedProceedsWithoutAPrompt) {
  recorder_->draft_outcome = fail("draft folder is read-only.");
  testing::internal::CaptureStderr();
  app_.restart();
  auto outcome = running_->wait_exit();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(quit_->warned->load());
  EXPECT_NE(err.find("recording draft not saved before exit: draft folder is read-only.\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::app
