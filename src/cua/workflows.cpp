#include "cua/workflows.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::cua {

std::mutex& recording_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

RecordingState& recording_state() {
  static RecordingState state;
  return state;
}

bool recording_in_progress() {
  std::lock_guard lock(recording_state_mutex());
  return recording_state().phase == RecordingPhase::recording;
}

Status checkpoint_recording_draft() {
  std::lock_guard lock(recording_state_mutex());
  if (!recording_state().phase || *recording_state().phase == RecordingPhase::closed) return {};
  return fail("workflow recording drafts are not available yet");
}

Task<Result<std::string>> stop_recording_session(platform::framework::AppHandle /*app*/) {
  co_return fail(std::string("no workflow recording is running"));
}

Task<Status> finish_active_recording(platform::framework::AppHandle app) {
  if (recording_in_progress()) {
    auto stopped = co_await stop_recording_session(std::move(app));
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
  }
  co_return checkpoint_recording_draft();
}

std::atomic<bool>& replay_running_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& replay_stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

Result<std::vector<std::string>> list_recent_workflows(std::size_t /*limit*/) {
  return fail("the workflow library is not available yet");
}

Result<std::string> workflow_display_title(const std::string& /*name*/) {
  return fail("the workflow library is not available yet");
}

Task<void> replay_workflow_from_tray(platform::framework::AppHandle /*app*/, std::string /*name*/) { co_return; }

Result<nlohmann::json> import_workflow_bundle(const std::filesystem::path& /*path*/) {
  return fail("workflow import is not available yet");
}

}  // namespace tavrin::cua
