// The run-event handler: which exit requests go through, and the ordered shutdown at the final exit.
// An exit never happens while a workflow recording is being wound up and saved: the request is held,
// the user is told, and the exit is asked for again once the recording is safe. A draft that cannot be
// saved holds a quit once, until the user quits a second time; a restart is never held for it.
//
//   auto quit = std::make_shared<QuitState>();
//   app.run([quit](const fw::AppHandle& h, fw::RunEvent& e) { handle_run_event(h, e, *quit); });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// What an exit asks of the workflow recorder, and how long a wind-up may take before the user is told
// that the program stays open. Tests stand in for the recorder and shorten the wait.
struct ExitRecordingHooks {
  // Stops a recording in progress and saves its draft.
  std::function<Task<Status>(platform::framework::AppHandle)> finish_recording;
  // Saves the open draft; success when there is none.
  std::function<Status(const platform::framework::AppHandle&)> checkpoint_draft;
  // A recording captures in this process.
  std::function<bool(const platform::framework::AppHandle&)> in_progress;
  std::chrono::steady_clock::duration notice_after = std::chrono::seconds(60);
};
ExitRecordingHooks recorder_exit_hooks();

struct QuitState {
  // The code of the last exit request that was let through. Main thread only.
  std::optional<int> pending_exit_code;
  // Shared with a running save task.
  std::shared_ptr<std::atomic<bool>> saving = std::make_shared<std::atomic<bool>>(false);  // a wind-up runs
  std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);  // never cleared
  // Constant after construction.
  ExitRecordingHooks recording = recorder_exit_hooks();
};

void handle_run_event(const platform::framework::AppHandle& app, platform::framework::RunEvent& event,
                      QuitState& quit);

}  // namespace tavrin::app
