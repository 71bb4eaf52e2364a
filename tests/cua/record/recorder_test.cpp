// The recorder's start and stop with a capture of the test's own, and the stop sentinels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/channels.hpp"
#include "cua/record/foreground.hpp"
#include "cua/record/recorder.hpp"
#include "cua/record/sentinels.hpp"
#include "support/eventually.hpp"
#include "cua/cua_fixture.hpp"

namespace tavrin::cua::record {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// A tap that waits for the stop and a processor that drains one queue, as the real capture does; the
// processor can be told to hang.
// A coroutine of its own: a coroutine lambda would read its captures from a lambda object already gone.
Task<void> drain(std::shared_ptr<AsyncQueue<int>> queue, RecorderShared shared, AsyncEvent* hang) {
  for (;;) {
    std::optional<int> item = co_await queue->pop();
    if (!item) break;
  }
  // An abandoned processor is cancelled in this wait and never says it is done.
  if (hang && !co_await hang->wait()) co_return;
  shared.processing_done->store(true);
}

struct TestCapture {
  std::atomic<int> made{0};
  bool hang = false;
  AsyncEvent never;

  CaptureFactory factory() {
    return [this](const RecorderShared& shared) {
      ++made;
      auto queue = std::make_shared<AsyncQueue<int>>();
      CaptureRun run;
      run.tap = [queue, shared] {
        EXPECT_TRUE(test::eventually([&] { return shared.shutdown->load() || shared.stop_requested->load(); }))
            << "the recorder never told its tap to stop";
        queue->close();
      };
      run.processor = [this, queue, shared] { return drain(queue, shared, hang ? &never : nullptr); };
      return run;
    };
  }
};

// The processing limit only ends a processor that hangs; a working one always ends well within it.
RecorderTimings quick(bool hangs = false) {
  return RecorderTimings{.sentinel_poll = std::chrono::milliseconds(1),
                         .processing_limit = hangs ? std::chrono::milliseconds(1) : std::chrono::minutes(10)};
}

struct Runtime1 {
  Runtime runtime;
  Runtime1() { runtime.start(2); }
  ~Runtime1() { runtime.stop(); }
  void run(Task<void> task) {
    std::promise<void> done;
    auto future = done.get_future();
    spawn(runtime.executor(), [](Task<void> inner, std::promise<void>& out) -> Task<void> {
      co_await std::move(inner);
      out.set_value();
    }(std::move(task), done));
    future.get();
  }
};

TEST(Recorder, StartsOnceAndStopsWithWhatWasProcessedASecondStopIsAtOnce) {
  testing::SignedInProfile profile;
  Runtime1 rt;
  TestCapture capture;
  Recorder recorder(capture.factory(), quick());
  ASSERT_TRUE(recorder.start(rt.runtime.executor()));
  ASSERT_TRUE(recorder.start(rt.runtime.executor()));
  EXPECT_EQ(capture.made.load(), 1) << "a second start does nothing";
  EXPECT_TRUE(recorder.running());
  rt.run(recorder.stop());
  EXPECT_FALSE(recorder.running());
  EXPECT_TRUE(recorder.processing_done->load());
  EXPECT_TRUE(recorder.snapshot_actions().empty());
  rt.run(recorder.stop());
  EXPECT_TRUE(recorder.shutdown->load());
}

TEST(Recorder, AProcessorPastTheLimitIsAbandonedAndTheSinkIsTold) {
  testing::SignedInProfile profile;
  Runtime1 rt;
  for (bool with_sink : {true, false}) {
    TestCapture capture;
    capture.hang = true;
    Recorder recorder(capture.factory(), quick(true));
    std::vector<std::string> lines;
    if (with_sink) recorder.progress = std::make_shared<std::function<void(std::string)>>([&](std::string l) { lines.push_back(l); });
    ASSERT_TRUE(recorder.start(rt.runtime.executor()));
    rt.run(recorder.stop());
    EXPECT_FALSE(recorder.processing_done->load());
    if (with_sink) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(kProcessingTimeoutPrefix, 0), 0u);
      EXPECT_NE(lines[0].find(kProcessingTimeoutSuffix), std::string::npos);
    }
  }
}

// A fault in the tap thread ends the tap, not the program: the stop completes and keeps what the
// processor had recorded.
TEST(Recorder, AFaultInTheTapThreadEndsOnlyTheTap) {
  testing::SignedInProfile profile;
  Runtime1 rt;
  CaptureFactory faulty = [](const RecorderShared& shared) {
    auto queue = std::make_shared<AsyncQueue<int>>();
    CaptureRun run;
    run.tap = [queue] {
      queue->close();
      throw std::runtime_error("the display went away");
    };
    run.processor = [queue, shared]() -> Task<void> {
      {
        std::lock_guard lock(shared.actions->mutex);
        shared.actions->items.push_back(RecordedAction{.action_type = "click"});
        ++shared.actions->changes;
      }
      return drain(queue, shared, nullptr);
    };
    return run;
  };
  Recorder recorder(faulty, quick());
  ASSERT_TRUE(recorder.start(rt.runtime.executor()));
  rt.run(recorder.stop());
  EXPECT_FALSE(recorder.running());
  EXPECT_TRUE(recorder.processing_done->load());
  ASSERT_EQ(recorder.snapshot_actions().size(), 1u);
  EXPECT_EQ(recorder.snapshot_actions()[0].action_type, "click");
}

TEST(Recorder, AStaleRecordSentinelIsClearedAndANewOneStopsTheRecordingButAReplayOneDoesNot) {
  testing::SignedInProfile profile;
  Runtime1 rt;
  const fs::path record = *stop_signal_path(WorkflowSessionKind::record);
  const fs::path replay = *stop_signal_path(WorkflowSessionKind::replay);
  ASSERT_TRUE(write_stop_sentinel(WorkflowSessionKind::record));
  TestCapture capture;
  Recorder recorder(capture.factory(), quick());
  ASSERT_TRUE(recorder.start(rt.runtime.executor()));
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(write_stop_sentinel(WorkflowSessionKind::replay));
  ASSERT_TRUE(write_stop_sentinel(WorkflowSessionKind::record));
  EXPECT_TRUE(eventually([&] { return recorder.stop_requested->load(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(record); }));
  EXPECT_TRUE(fs::exists(replay)) << "a replay sentinel is not the recording's";
  rt.run(recorder.stop());
}

// The tracker keeps the last application seen while the window in front gives nothing usable, and ends
// with its stop flag.
TEST(ForegroundTracker, KeepsTheLastApplicationSeenUntilItsStop) {
  Runtime1 rt;
  const platform::AccessibleRef editor{.bus = ":1.5", .path = "/editor"};
  const platform::AccessibleRef calculator{.bus = ":1.9", .path = "/calculator"};
  std::vector<std::optional<ForegroundApp>> answers = {
      ForegroundApp{"mousepad", editor}, std::nullopt, ForegroundApp{"gnome-calculator", calculator}, std::nullopt,
      std::nullopt};
  auto stop = new_flag();
  auto slot = std::make_shared<ForegroundSlot>();
  std::vector<std::optional<ForegroundApp>> seen;
  std::size_t asked = 0;
  ForegroundProbe probe = [&]() -> std::optional<ForegroundApp> {
    if (asked > 0) seen.push_back(slot->get());
    std::optional<ForegroundApp> answer = answers[asked++];
    if (asked == answers.size()) stop->store(true);
    return answer;
  };
  rt.run(track_foreground_app(stop, slot, probe, std::chrono::milliseconds(1)));
  EXPECT_EQ(asked, answers.size());
  const std::vector<std::optional<ForegroundApp>> expected = {
      ForegroundApp{"mousepad", editor}, ForegroundApp{"mousepad", editor},
      ForegroundApp{"gnome-calculator", calculator}, ForegroundApp{"gnome-calculator", calculator}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(slot->get(), (ForegroundApp{"gnome-calculator", calculator}));
}

// The recorder runs its capture's foreground tracker while it records and ends it at the stop.
TEST(Recorder, RunsTheForegroundTrackerUntilTheStop) {
  testing::SignedInProfile profile;
  Runtime1 rt;
  TestCapture capture;
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  CaptureFactory with_tracker = [&capture, asked, ended](const RecorderShared& shared) {
    CaptureRun run = capture.factory()(shared);
    run.foreground = [shared, asked, ended]() -> Task<void> {
      return [](SharedFlag stop, std::shared_ptr<std::atomic<int>> count,
                std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
        ForegroundProbe probe = [count]() -> std::optional<ForegroundApp> {
          ++*count;
          return std::nullopt;
        };
        auto slot = std::make_shared<ForegroundSlot>();
        Task<void> tracking = track_foreground_app(stop, slot, probe, std::chrono::milliseconds(1));
        co_await std::move(tracking);
        done->store(true);
      }(shared.shutdown, asked, ended);
    };
    return run;
  };
  Recorder recorder(with_tracker, quick());
  ASSERT_TRUE(recorder.start(rt.runtime.executor()));
  EXPECT_TRUE(eventually([&] { return asked->load() >= 2; }));
  rt.run(recorder.stop());
  EXPECT_FALSE(recorder.running());
  // Cancelled in its wait or ended by the flag; either way it asks no more.
  const int after_stop = asked->load();
  EXPECT_TRUE(eventually([&] { return ended->load() || asked->load() == after_stop; }));
}

TEST(StopSentinels, AStoppedRecordingsWatcherEndsWithoutTouchingTheSentinel) {
  testing::SignedInProfile profile;
  ASSERT_TRUE(write_stop_sentinel(WorkflowSessionKind::record));
  auto stopped = new_flag();
  stopped->store(true);
  auto requested = new_flag();
  watch_record_stop_sentinel(stopped, requested, std::chrono::milliseconds(1));
  EXPECT_FALSE(requested->load()) << "a stopped recording's watcher ends without touching the sentinel";
  EXPECT_TRUE(fs::exists(*stop_signal_path(WorkflowSessionKind::record)));
}

}  // namespace
}  // namespace tavrin::cua::record
