// The life of an in-app recording: starting a capture for a new draft, stopping it (from the interface,
// the tray, the stop overlay, a stop sentinel or Ctrl+Alt+I) and turning its actions into the draft in
// "context", and winding a running capture up before the app exits or the account changes. The draft
// itself, its file and its locks are the draft store's; the capture is the `Recorder`'s.
//
// The draft state (`RecordingDraftState`) and the collaborators (`RecordingServices`) are managed app
// state, registered by the start-up (tests register their own): without them no recording can start.
//
//   co_await start_recording_session(app, "Note the sum", false);
//   auto id = co_await stop_recording_session(app, std::nullopt, /*external=*/false);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/record/recorder.hpp"
#include "cua/recording_draft/draft.hpp"
#include "cua/recording_draft/store.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua::record {

namespace fw = platform::framework;

enum class RecordingCue { started, stopped };

// What the synthesis job is given: the draft's id, its actions and its goal context text.
struct SynthesisJobInput {
  std::string draft_id;
  std::vector<RecordedAction> actions;
  std::string context;
  // Takes one progress text of the run.
  std::function<void(std::string)> progress;
};
// The job's body, run on a worker of the blocking pool with a single-threaded runtime of its own.
using SynthesisJob = std::function<Task<Result<RecordingPreview>>(SynthesisJobInput)>;

struct RecordingTimings {
  RecorderTimings recorder;
  std::chrono::milliseconds stop_watch{100};      // the task that turns a stop request into a stop
  std::chrono::milliseconds checkpoint{1000};     // how far the draft file may lag behind the capture
  std::chrono::milliseconds overlay_watch{150};   // the stop overlay's click watcher
  std::chrono::milliseconds disarm{2000};         // how long the stop waits for the browser's page to disarm
};

struct RecordingServices {
  // The desktop's capture; none: "Recording is not available on this desktop".
  CaptureFactory capture;
  RecordingTimings timings;
  // Rebuilds the tray menu after every draft event.
  std::function<void(const fw::AppHandle&)> refresh_tray;
  // The audible cue of a start and of a stop; failures are ignored.
  std::function<void(RecordingCue)> cue;
  // Shows the stop overlay while the recording runs; its watcher raises `stop_requested` on a click
  // and closes the overlay once `stopped` is raised.
  std::function<void(const fw::AppHandle&, SharedFlag stop_requested, SharedFlag stopped)>
      show_stop_overlay;
  // The draft synthesis job; none: the raw recorded steps become the preview.
  SynthesisJob synthesize;
  // Once a capture has stopped: tells the browser's page to stop recording, waiting at most the limit
  // (a failure is only written); none: no page was armed by this program.
  std::function<Task<void>(const fw::AppHandle&, std::chrono::milliseconds limit)> disarm_browser;
};

// Starts a capture for a new draft; the failure is its text.
Task<Status> start_recording_session(fw::AppHandle app, std::optional<std::string> goal, bool actions_only);
// Stops the running capture (when one runs), stores its actions in the open draft and answers the draft
// id. `expected_id` restricts the stop to that recording; `external` tells a stop from anywhere but the
// interface's own stop button.
Task<Result<std::string>> stop_recording_session(fw::AppHandle app, std::optional<std::string> expected_id,
                                                 bool external);
// Before an exit or an account transition: stops a capture that runs, then writes the open draft.
Task<Status> finish_active_recording(fw::AppHandle app);
// A capture runs in this process (an open draft in "capturing").
bool recording_in_progress(const fw::AppHandle& app);

// The draft event and the tray refresh that follows it.
void emit_draft_event(const fw::AppHandle& app, const RecordingDraft& draft);

}  // namespace tavrin::cua::record
