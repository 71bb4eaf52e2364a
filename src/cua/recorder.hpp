// The recorder's session as the record mode drives it: the stop flag (set by the recorder's own stop
// controls and by a stop request file of kind record), the thread that turns that file into the flag,
// and the shared list of recorded actions. This build captures no input yet: a recording holds the
// actions that its input sources appended, and there are none of them so far.
//
//   auto session = new_recording_session();
//   start_recording(*session);
//   while (!recording_stop_requested(*session)) wait();
//   co_await finish_recording(*session);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/record/action.hpp"

namespace tavrin::cua {

struct RecordingSession {
  RecordingSession() = default;
  ~RecordingSession();
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  std::mutex stop_mutex;
  bool stop = false;  // guarded by stop_mutex

  std::mutex actions_mutex;
  std::vector<nlohmann::json> actions;  // guarded by actions_mutex

  // Where progress texts go; none drops them. Set before the recording starts.
  std::function<void(const std::string&)> progress;

  // The stop thread and the flag that ends it; touched only by the thread that starts and finishes.
  std::shared_ptr<std::atomic<bool>> sentinel_end;
  std::thread sentinel;
};

std::unique_ptr<RecordingSession> new_recording_session();

// Clears a stale record stop request, resets the stop flag and starts the thread that, every
// `interval` until the recording is finished, sets the stop flag once a record stop request appears.
void start_recording(RecordingSession& session,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(150));
// The recorder's own stop control.
void request_recording_stop(RecordingSession& session);
bool recording_stop_requested(RecordingSession& session);
// Ends the stop thread; the recorded actions are complete afterwards.
Task<void> finish_recording(RecordingSession& session);
// The recorded actions, taken out of the session (which is left empty).
std::vector<nlohmann::json> take_recorded_actions(RecordingSession& session);

}  // namespace tavrin::cua
