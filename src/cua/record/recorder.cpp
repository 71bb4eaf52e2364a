#include "cua/record/recorder.hpp"

#include <pthread.h>

#include <string>
#include <system_error>

#include "core/log.hpp"
#include "cua/record/sentinels.hpp"

namespace tavrin::cua::record {

void name_current_thread(std::string_view name) {
  (void)::pthread_setname_np(::pthread_self(), std::string(name.substr(0, 15)).c_str());
}

namespace {

Task<void> mark_done(std::shared_ptr<std::atomic<bool>> done) {
  done->store(true);
  co_return;
}

}  // namespace

CaptureFactory idle_capture(std::chrono::milliseconds poll) {
  return [poll](const RecorderShared& shared) {
    CaptureRun run;
    run.tap = [shared, poll] {
      while (!shared.shutdown->load() && !shared.stop_requested->load()) std::this_thread::sleep_for(poll);
    };
    run.processor = [done = shared.processing_done] { return mark_done(done); };
    return run;
  };
}

Recorder::Recorder(CaptureFactory capture, RecorderTimings timings)
    : capture_(std::move(capture)), timings_(timings) {}

Recorder::~Recorder() {
  shutdown->store(true);
  browser_task_.abort();
  foreground_task_.abort();
  processor_task_.abort();
  if (tap_thread_ && tap_thread_->joinable()) tap_thread_->join();
  if (sentinel_thread_ && sentinel_thread_->joinable()) sentinel_thread_->join();
}

bool Recorder::running() const {
  return tap_thread_.has_value() || browser_task_.valid() || foreground_task_.valid() || processor_task_.valid();
}

std::vector<RecordedAction> Recorder::snapshot_actions() const {
  std::lock_guard lock(actions->mutex);
  std::vector<RecordedAction> copy;
  copy.reserve(actions->items.size() + 1);
  copy.insert(copy.end(), actions->items.begin(), actions->items.end());
  if (actions->typing) copy.push_back(*actions->typing);
  return copy;
}

ActionTally Recorder::action_tally() const {
  std::lock_guard lock(actions->mutex);
  return ActionTally{actions->items.size() + (actions->typing ? 1 : 0), actions->changes};
}

Status Recorder::start(const Executor& executor) {
  if (running()) return {};
  shutdown->store(false);
  processing_done->store(false);
  clear_stop_signal(WorkflowSessionKind::record);

  // One of an earlier run that ended on a stop request has only its return left.
  if (sentinel_thread_ && sentinel_thread_->joinable()) sentinel_thread_->join();
  sentinel_thread_.reset();
  try {
    sentinel_thread_.emplace([stopped = shutdown, requested = stop_requested, poll = timings_.sentinel_poll] {
      name_current_thread("recording-stop-sentinel");
      watch_record_stop_sentinel(stopped, requested, poll);
    });
  } catch (const std::system_error&) {
    return fail("spawn stop-sentinel thread");
  }

  CaptureRun run = capture_(RecorderShared{actions, stop_requested, shutdown, processing_done, progress});
  if (run.refused) {
    shutdown->store(true);
    if (sentinel_thread_ && sentinel_thread_->joinable()) sentinel_thread_->join();
    sentinel_thread_.reset();
    return fail(*run.refused);
  }
  if (run.browser) browser_task_ = spawn_with_handle(executor, run.browser(), "recording browser pages");
  if (run.foreground) foreground_task_ = spawn_with_handle(executor, run.foreground(), "recording foreground app");
  try {
    tap_thread_.emplace([tap = std::move(run.tap)] {
      name_current_thread("recording-event-tap");
      // A fault ends the tap alone, not the program: the recording keeps what was processed and is
      // stopped as usual.
      try {
        tap();
      } catch (const std::exception& e) {
        log_line(LogLevel::warn, "recording-event-tap: ", std::string("the input tap failed: ") + e.what());
      } catch (...) {
        log_line(LogLevel::warn, "recording-event-tap: ", "the input tap failed");
      }
    });
  } catch (const std::system_error&) {
    // The tap may already be listening on a thread of its own: it ends with the flag.
    shutdown->store(true);
    browser_task_.abort();
    browser_task_ = {};
    foreground_task_.abort();
    foreground_task_ = {};
    return fail("spawn event tap thread");
  }
  processor_task_ = spawn_with_handle(executor, run.processor(), "recording event processor");
  return {};
}

Task<void> Recorder::stop() {
  shutdown->store(true);
  if (TaskHandle browser = std::exchange(browser_task_, {}); browser.valid()) browser.abort();
  if (TaskHandle foreground = std::exchange(foreground_task_, {}); foreground.valid()) foreground.abort();
  std::optional<std::thread> tap = std::exchange(tap_thread_, std::nullopt);
  std::optional<std::thread> sentinel = std::exchange(sentinel_thread_, std::nullopt);
  TaskHandle processor = std::exchange(processor_task_, {});
  std::optional<std::thread>* const threads[] = {&tap, &sentinel};
  for (std::optional<std::thread>* each : threads) {
    if (!*each || !(*each)->joinable()) continue;
    auto joining = [thread = std::make_shared<std::thread>(std::move(**each))] { thread->join(); };
    co_await run_blocking(std::move(joining));
  }
  if (!processor.valid()) co_return;
  Status ended = co_await with_timeout(processor.join(), timings_.processing_limit);
  if (ended) co_return;
  processor.abort();
  if (progress && *progress) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings_.processing_limit).count();
    (*progress)(std::string(kProcessingTimeoutPrefix) + std::to_string(seconds) + std::string(kProcessingTimeoutSuffix));
  }
}

}  // namespace tavrin::cua::record
