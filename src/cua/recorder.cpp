#include "cua/recorder.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "cua/broker.hpp"
#include "cua/subprocess_ipc.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

Result<std::string> required_text(const json* value, const char* key) {
  if (value == nullptr) return fail(std::string("missing field `") + key + "`");
  if (!value->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return value->get<std::string>();
}

void end_sentinel(RecordingSession& session) {
  if (session.sentinel_end) session.sentinel_end->store(true);
  if (session.sentinel.joinable()) session.sentinel.join();
}

}  // namespace

Result<SourceCapture> source_capture_from_json(const json& value) {
  const json* label = nullptr;
  const json* text = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct SourceCapture with 2 elements");
    }
    label = &value[0];
    text = &value[1];
  } else if (value.is_object()) {
    if (auto it = value.find("label"); it != value.end()) label = &*it;
    if (auto it = value.find("text"); it != value.end()) text = &*it;
  } else {
    return fail("invalid type: expected struct SourceCapture");
  }
  SourceCapture capture;
  if (label != nullptr && !label->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(capture.label, required_text(label, "label"));
  }
  TAVRIN_ASSIGN_OR_RETURN(capture.text, required_text(text, "text"));
  return capture;
}

Result<SourceCapture> parse_source_capture(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json document, parse_json_strict(text));
  return source_capture_from_json(document);
}

RecordingSession::~RecordingSession() { end_sentinel(*this); }

std::unique_ptr<RecordingSession> new_recording_session() { return std::make_unique<RecordingSession>(); }

void start_recording(RecordingSession& session, std::chrono::milliseconds interval) {
  // A request left over from an earlier recording must not stop this one.
  clear_session_stop_request(WorkflowSessionKind::record);
  {
    std::lock_guard lock(session.stop_mutex);
    session.stop = false;
  }
  end_sentinel(session);
  auto end = std::make_shared<std::atomic<bool>>(false);
  session.sentinel_end = end;
  session.sentinel = std::thread([&session, end, interval] {
    (void)::pthread_setname_np(::pthread_self(), "rec-stop-watch");
    while (!end->load()) {
      if (take_session_stop_request(WorkflowSessionKind::record)) {
        request_recording_stop(session);
        return;
      }
      std::this_thread::sleep_for(interval);
    }
  });
}

void request_recording_stop(RecordingSession& session) {
  std::lock_guard lock(session.stop_mutex);
  session.stop = true;
}

bool recording_stop_requested(RecordingSession& session) {
  std::lock_guard lock(session.stop_mutex);
  return session.stop;
}

Task<void> finish_recording(RecordingSession& session) {
  // The join waits at most one polling interval; it runs off the runtime's threads.
  auto ending = [&session] { end_sentinel(session); };
  co_await run_blocking(std::move(ending));
}

std::vector<nlohmann::json> take_recorded_actions(RecordingSession& session) {
  std::lock_guard lock(session.actions_mutex);
  return std::exchange(session.actions, {});
}

}  // namespace tavrin::cua
