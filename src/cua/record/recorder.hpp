// One recording of a demonstration: the `Recorder` owns what is alive while the user demonstrates (the
// input tap thread, the stop-sentinel thread, the browser page task and the event processor task), the
// flags that tie them together and the shared list the processor fills. The desktop command and the
// --cua-record session process each create one per recording, start it, wait for its stop request and
// stop it; the recorded actions are final once `stop` completes.
//
//   Recorder recorder(std::move(parts), timings);
//   recorder.progress = [](std::string line) { ... };
//   if (auto started = recorder.start(executor); !started) ...;
//   while (!recorder.stop_requested->get()) ...;
//   co_await recorder.stop();   // recorder.actions->items is final
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/record/flags.hpp"

namespace tavrin::cua::record {

// The recorded actions: appended by the processor (and the browser page task) one at a time under the
// lock, read by the draft's checkpoint while the capture runs and by the recorder's owner after the stop.
struct ActionList {
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<RecordedAction> items;
  // The run of typing the processor is still gathering, as the "type" action it becomes once the run
  // ends; none between runs. A crash in the middle of a sentence keeps what was typed so far.
  std::optional<RecordedAction> typing;
  // Raised by every change to the two above, so that a reader can tell the list moved on.
  std::uint64_t changes = 0;
};
using SharedActions = std::shared_ptr<ActionList>;

// How many actions the list holds (the run of typing counted) and its change count.
struct ActionTally {
  std::size_t count = 0;
  std::uint64_t changes = 0;
};

// Takes one progress line (one recorded action, or the stop's time-out warning).
using ProgressSink = std::shared_ptr<std::function<void(std::string)>>;

struct RecorderTimings {
  std::chrono::milliseconds sentinel_poll{150};       // the stop-sentinel thread
  std::chrono::milliseconds processing_limit{15'000};  // how long the stop waits for the processor
};

// What a started recorder shares with its threads and tasks.
struct RecorderShared {
  SharedActions actions;
  SharedFlag stop_requested;
  SharedFlag shutdown;
  std::shared_ptr<std::atomic<bool>> processing_done;
  ProgressSink progress;  // may be empty
};

// One recording's capture, bound to one event queue: the tap thread's body (it returns once `shutdown`
// or `stop_requested` is raised, and its end closes the queue), the processor (it ends once the queue is
// closed and drained, raising `processing_done`) and the browser page task (cancelled at the stop).
struct CaptureRun {
  // Set when the desktop cannot be recorded (no display, no accessibility bus): the recorder does not
  // start and answers this text; the three below are then never run.
  std::optional<std::string> refused{};
  std::function<void()> tap{};
  std::function<Task<void>()> processor{};
  std::function<Task<void>()> browser{};  // may be empty
  std::function<Task<void>()> foreground{};  // follows the application in front; may be empty
};
// Creates the queue and binds the three to it and to the shared state.
using CaptureFactory = std::function<CaptureRun(const RecorderShared&)>;

inline constexpr std::string_view kProcessingTimeoutPrefix = "⚠ Recording did not finish processing within ";
inline constexpr std::string_view kProcessingTimeoutSuffix = "s — the last few actions may be missing from this workflow.";

class Recorder {
 public:
  explicit Recorder(CaptureFactory capture, RecorderTimings timings = {});
  // A recorder dropped while running raises `shutdown`, cancels its tasks and joins its tap thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Does nothing while running. Clears a stale record sentinel, then starts the sentinel thread, the
  // browser task, the tap thread and the processor on `executor`: "spawn stop-sentinel thread" or
  // "spawn event tap thread" when a thread cannot be made.
  [[nodiscard]] Status start(const Executor& executor);
  // Raises `shutdown`, cancels the browser and foreground tasks, joins the tap thread off the runtime's threads and waits
  // at most the processing limit for the processor (then cancels it and tells `progress`). A second
  // call completes at once.
  Task<void> stop();
  bool running() const;

  // Set before `start`.
  ProgressSink progress;

  const SharedActions actions = std::make_shared<ActionList>();
  const SharedFlag stop_requested = new_flag();
  const SharedFlag shutdown = new_flag();
  const std::shared_ptr<std::atomic<bool>> processing_done = std::make_shared<std::atomic<bool>>(false);

  // A copy of the actions recorded so far, ended by the run of typing still being gathered.
  std::vector<RecordedAction> snapshot_actions() const;
  ActionTally action_tally() const;

 private:
  const CaptureFactory capture_;
  const RecorderTimings timings_;
  // Touched only by the owner's start and stop.
  std::optional<std::thread> tap_thread_;
  std::optional<std::thread> sentinel_thread_;  // ends with `shutdown` or a stop request
  TaskHandle browser_task_;
  TaskHandle foreground_task_;
  TaskHandle processor_task_;
};

// A capture that sees no input: its tap waits for the stop and its processor records nothing. What a
// recording gets where the desktop's input cannot be read.
CaptureFactory idle_capture(std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Names the calling thread (cut to the 15 bytes the system keeps).
void name_current_thread(std::string_view name);

}  // namespace tavrin::cua::record
