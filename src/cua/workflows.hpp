// What the desktop shell needs of the workflow recorder, the replay runner and the workflow library:
// the process-wide recording state and replay flags, the recent workflows, and the tray's stop and
// replay actions. The recorder, the runner and the library are not built yet: nothing records or
// replays in this process, the library lists no workflow and imports fail with a clear error.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {

enum class RecordingPhase { recording, stopping, processing, saving, closed };

// The in-process recording, guarded by recording_state_mutex().
struct RecordingState {
  std::optional<RecordingPhase> phase;  // none: no recording held
};
std::mutex& recording_state_mutex();
RecordingState& recording_state();  // only with the mutex held

// Held and still capturing the user's actions.
bool recording_in_progress();
// Writes the held recording's draft when one is held and not closed; success when none is.
[[nodiscard]] Status checkpoint_recording_draft();
Task<Result<std::string>> stop_recording_session(platform::framework::AppHandle app);
// Winds up the active recording before an exit: a recording still capturing is stopped so that its
// actions are kept as the draft; then the draft is saved in every case.
Task<Status> finish_active_recording(platform::framework::AppHandle app);

// Set while this process runs a replay; set by the tray to ask that replay to stop.
std::atomic<bool>& replay_running_flag();
std::atomic<bool>& replay_stop_flag();

// At most `limit` saved workflow names of the signed-in profile, newest first.
[[nodiscard]] Result<std::vector<std::string>> list_recent_workflows(std::size_t limit);
[[nodiscard]] Result<std::string> workflow_display_title(const std::string& name);
Task<void> replay_workflow_from_tray(platform::framework::AppHandle app, std::string name);
// Unpacks and stores a shared workflow bundle; answers its imported-workflow record.
[[nodiscard]] Result<nlohmann::json> import_workflow_bundle(const std::filesystem::path& path);

}  // namespace tavrin::cua
