#include "cua/recorder.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "cua/broker.hpp"
#include "cua/subprocess_ipc.hpp"

namespace tavrin::cua {
namespace {

void end_sentinel(RecordingSession& session) {
  if (session.sentinel_end) session.sentinel_end->store(true);
  if (session.sentinel.joinable()) session.sentinel.join();
}

}  // namespace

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
