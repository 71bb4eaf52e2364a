#include "cua/record/session.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/recording_draft/recording_analytics.hpp"

namespace tavrin::cua::record {

namespace {

// The draft state and the services the start-up registered; an error when it registered none.
struct Parts {
  std::shared_ptr<RecordingDraftState> drafts;
  std::shared_ptr<RecordingServices> services;
};

Result<Parts> parts_of(const fw::AppHandle& app) {
  Parts parts{app.try_state<RecordingDraftState>(), app.try_state<RecordingServices>()};
  if (!parts.drafts || !parts.services) return fail("Recording is not available in this program");
  return parts;
}

nlohmann::ordered_json id_payload(const std::string& id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = id;
  return payload;
}

void play(const RecordingServices& services, RecordingCue cue) {
  if (services.cue) services.cue(cue);
}

// Turns the session's stop request (the overlay, a sentinel, Ctrl+Alt+I) into the stop.
Task<void> watch_recording_stop(fw::AppHandle app, std::string id, SharedFlag stop_requested, SharedFlag stopped,
                                std::chrono::milliseconds interval) {
  for (;;) {
    co_await sleep_for(interval);
    if (stop_requested->load()) {
      Task<Result<std::string>> stopping = stop_recording_session(app, id, true);
      Result<std::string> ended = co_await std::move(stopping);
      if (!ended) {
        nlohmann::ordered_json payload = id_payload(id);
        payload["message"] = ended.error().what();
        ignore_error(app.emit("workflow:recording-error", payload), "no listener is no fault");
      }
      co_return;
    }
    if (stopped->load()) co_return;
  }
}

// Writes the actions captured so far, the run of typing still going on included, into the draft as they
// come, so that a crash keeps the demonstration: at most `interval` or kCheckpointBatch actions behind.
// Looks every `tick`, so that it ends soon after the capture does.
constexpr std::size_t kCheckpointBatch = 5;

Task<void> checkpoint_recording_actions(std::shared_ptr<RecordingDraftState> state, std::string id,
                                        std::weak_ptr<Recorder> capture, SharedFlag stopped,
                                        std::chrono::milliseconds interval, std::chrono::milliseconds tick) {
  tick = std::max(tick, std::chrono::milliseconds(1));
  ActionTally written;
  std::chrono::milliseconds waited{0};
  bool reported = false;
  for (;;) {
    co_await sleep_for(tick);
    waited += tick;
    if (stopped->load()) co_return;
    std::shared_ptr<Recorder> recorder = capture.lock();
    if (!recorder) co_return;
    const ActionTally now = recorder->action_tally();
    if (now.changes == written.changes || (waited < interval && now.count < written.count + kCheckpointBatch)) {
      continue;
    }
    std::vector<RecordedAction> actions = recorder->snapshot_actions();
    std::lock_guard lock(state->mutex);
    if (state->session != recorder) co_return;
    waited = std::chrono::milliseconds(0);
    if (Status saved = checkpoint_captured_actions(*state, id, std::move(actions)); !saved) {
      // The capture goes on; the whole list is written again at the stop.
      if (!reported && state->services.report) {
        state->services.report("recording draft checkpoint failed: " + saved.error().what());
      }
      reported = true;
      continue;
    }
    written = now;
  }
}

}  // namespace

void emit_draft_event(const fw::AppHandle& app, const RecordingDraft& draft) {
  ignore_error(app.emit("workflow:recording-draft", to_json(draft)), "no listener is no fault");
  if (auto services = app.try_state<RecordingServices>(); services && services->refresh_tray) services->refresh_tray(app);
}

bool recording_in_progress(const fw::AppHandle& app) {
  auto drafts = app.try_state<RecordingDraftState>();
  if (!drafts) return false;
  std::lock_guard lock(drafts->mutex);
  return drafts->open_draft && drafts->open_draft->draft.phase == DraftPhase::capturing;
}

Task<Status> start_recording_session(fw::AppHandle app, std::optional<std::string> goal, bool actions_only) {
  TAVRIN_CO_ASSIGN_OR_RETURN(Parts parts, parts_of(app));
  RecordingDraftState& state = *parts.drafts;
  RecordingServices& services = *parts.services;
  Task<AsyncMutex::Lock> locking = state.operation_lock.lock();
  AsyncMutex::Lock operation = co_await std::move(locking);
  const std::string goal_text = goal.value_or(std::string());
  if (auto context = compose_recording_context(goal_text, ""); !context) co_return std::unexpected(context.error());

  StoredDraft stored;
  std::shared_ptr<Recorder> recorder;
  {
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
    TAVRIN_CO_ASSIGN_OR_RETURN(stored, prepare_new_draft(state, new_uuid_v4(), goal_text, actions_only));
    if (!services.capture) co_return fail("Recording is not available on this desktop");
    Result<platform::FileLock> desktop = acquire_desktop_lock();
    if (!desktop) co_return std::unexpected(desktop.error());
    std::shared_ptr<RecordingOutcomeTracker> analytics = RecordingOutcomeTracker::begin(app);
    TAVRIN_CO_RETURN_IF_ERROR(write_stored_draft(state, stored));

    recorder = std::make_shared<Recorder>(services.capture, services.timings.recorder);
    const std::string id = stored.draft.id;
    recorder->progress = std::make_shared<std::function<void(std::string)>>([app, id](std::string message) {
      nlohmann::ordered_json payload = id_payload(id);
      payload["message"] = std::move(message);
      ignore_error(app.emit("workflow:recording-progress", payload), "no listener is no fault");
    });
    if (Status started = recorder->start(app.executor()); !started) {
      // The file already says "capturing": it gets back what was open before, or goes.
      if (state.open_draft) {
        ignore_error(write_stored_draft(state, *state.open_draft),
                     "the recorder's failure to start is the error reported; the stored draft is only put back");
      } else {
        ignore_error(delete_stored_draft(state),
                     "the recorder's failure to start is the error reported; a draft file left behind is settled at "
                     "the next start");
      }
      co_return std::unexpected(started.error());
    }
    state.session = recorder;
    state.desktop_lock.emplace(std::move(*desktop));
    state.analytics = std::move(analytics);
    state.open_draft = stored;
  }

  play(services, RecordingCue::started);
  emit_draft_event(app, stored.draft);
  ignore_error(app.emit("workflow:recording-started", id_payload(stored.draft.id)), "no listener is no fault");
  spawn(app.executor(),
        watch_recording_stop(app, stored.draft.id, recorder->stop_requested, recorder->shutdown,
                             services.timings.stop_watch),
        "recording stop watch");
  spawn(app.executor(),
        checkpoint_recording_actions(parts.drafts, stored.draft.id, recorder, recorder->shutdown,
                                     services.timings.checkpoint, services.timings.stop_watch),
        "recording checkpoint");
  if (services.show_stop_overlay) services.show_stop_overlay(app, recorder->stop_requested, recorder->shutdown);
  co_return Status{};
}

Task<Result<std::string>> stop_recording_session(fw::AppHandle app, std::optional<std::string> expected_id,
                                                 bool external) {
  TAVRIN_CO_ASSIGN_OR_RETURN(Parts parts, parts_of(app));
  RecordingDraftState& state = *parts.drafts;
  Task<AsyncMutex::Lock> locking = state.operation_lock.lock();
  AsyncMutex::Lock operation = co_await std::move(locking);
  std::shared_ptr<Recorder> session;
  {
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
    if (!state.open_draft) co_return fail("No active recording draft");
    if (expected_id && *expected_id != state.open_draft->draft.id) co_return fail("Recording has already ended");
    if (state.analytics) state.analytics->mark_stopped(external);
    session = std::exchange(state.session, nullptr);
  }

  if (session) {
    play(*parts.services, RecordingCue::stopped);
    Task<void> stopping = session->stop();
    co_await std::move(stopping);
    if (const RecordingServices& services = *parts.services; services.disarm_browser) {
      Task<void> disarming = services.disarm_browser(app, services.timings.disarm);
      co_await std::move(disarming);
    }
  }
  Status written;
  RecordingDraft snapshot;
  {
    std::lock_guard lock(state.mutex);
    state.desktop_lock.reset();
    if (session) {
      TAVRIN_CO_ASSIGN_OR_RETURN(ClosedCapture capture, close_capture(state, session->snapshot_actions()));
      written = capture.written;
      snapshot = capture.snapshot;
    } else {
      // A draft whose capture ended earlier (before a restart) is only written again, unchanged.
      if (!state.open_draft) co_return fail("Recording draft no longer exists");
      written = write_stored_draft(state, *state.open_draft);
      if (!written) state.open_draft->draft.revision += 1;
      snapshot = state.open_draft->draft;
    }
  }
  session.reset();
  emit_draft_event(app, snapshot);
  if (!written) co_return std::unexpected(written.error());
  co_return snapshot.id;
}

Task<Status> finish_active_recording(fw::AppHandle app) {
  auto drafts = app.try_state<RecordingDraftState>();
  if (!drafts) co_return Status{};
  if (recording_in_progress(app)) {
    Task<Result<std::string>> stopping = stop_recording_session(app, std::nullopt, true);
    if (Result<std::string> stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(stopped.error());
  }
  co_return persist_open_draft(*drafts);
}

}  // namespace tavrin::cua::record
