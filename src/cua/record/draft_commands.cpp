#include "cua/record/draft_commands.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/async_mutex.hpp"
#include "core/text.hpp"
#include "cua/recording_draft/recording_analytics.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/workflow_store.hpp"

namespace tavrin::cua::record {

namespace {

Result<std::shared_ptr<RecordingDraftState>> drafts_of(const fw::AppHandle& app) {
  auto drafts = app.try_state<RecordingDraftState>();
  if (!drafts) return fail("Recording is not available in this program");
  return drafts;
}

Task<AsyncMutex::Lock> take_operation_lock(RecordingDraftState& state) {
  Task<AsyncMutex::Lock> locking = state.operation_lock.lock();
  co_return co_await std::move(locking);
}

void refresh_tray(const fw::AppHandle& app) {
  if (auto services = app.try_state<RecordingServices>(); services && services->refresh_tray) services->refresh_tray(app);
}

std::string raw_step_line(std::size_t number, const RecordedAction& action) {
  const std::string target = action.element_label.value_or(action.element_role.value_or(std::string()));
  std::string line = std::to_string(number) + ". [" + action.app + "] ";
  if (action.action_type == "type") return line + "Type \"" + action.typed_text.value_or("[redacted]") + "\"" + (target.empty() ? "" : " into " + target);
  if (action.action_type == "click") return line + "Click " + action.element_role.value_or("element") + (action.element_label ? " \"" + *action.element_label + "\"" : "");
  if (action.action_type == "key_press") return line + "Press " + action.key_name.value_or("?");
  if (action.action_type == "attach") return line + "Attach " + action.typed_text.value_or("a file");
  if (action.action_type == "app_switch") return line + "Switch to " + action.app;
  return line + action.action_type;
}

}  // namespace

Task<Result<RecordingPreview>> raw_steps_synthesis(SynthesisJobInput input) {
  RecordingPreview preview;
  preview.name = "Recorded workflow";
  if (!input.context.empty()) {
    if (auto parsed = tavrin::parse_json_or_discarded(input.context); parsed.is_object()) {
      std::string goal = parsed.value("goal", std::string());
      if (!goal.empty()) preview.name = goal;
    }
  }
  preview.sidecar.name = preview.name;
  preview.sidecar.recorded_at = local_time_text();
  std::size_t number = 0;
  for (const RecordedAction& action : input.actions) {
    if (action.action_type == "app_switch") continue;
    ReplayStep step;
    step.action_type = action.action_type;
    step.app = action.app;
    step.selector = action.selector;
    step.typed_text = action.typed_text;
    step.key_name = action.key_name;
    const std::string line = raw_step_line(++number, action);
    step.hint = line.substr(line.find("] ") + 2);
    preview.sidecar.steps.push_back(std::move(step));
    preview.body += line + "\n";
  }
  co_return preview;
}

Task<Result<RecordingPreview>> run_draft_synthesis(SynthesisJob job, SynthesisJobInput input) {
  auto work = [job = std::move(job), input = std::move(input)]() mutable -> Result<RecordingPreview> {
    // The user's goal and details travel with the workflow as they were given, whatever synthesis wrote.
    std::optional<std::string> teaching;
    if (!input.context.empty()) teaching = input.context;
    try {
      Result<RecordingPreview> preview = run_current_thread(job(std::move(input)));
      if (preview) preview->sidecar.teaching_context = std::move(teaching);
      return preview;
    } catch (const std::exception& e) {
      return fail(std::string("synthesis task failed: ") + e.what());
    } catch (...) {
      // Anything else thrown must still bring the draft back to context, not leave it synthesizing.
      return fail("synthesis task failed: it ended with an unknown exception");
    }
  };
  co_return co_await run_blocking(std::move(work));
}

Task<Result<RecordingDraft>> update_recording_draft(fw::AppHandle app, std::string id, std::uint64_t revision,
                                                    std::string goal, std::string details) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<RecordingDraftState> drafts, drafts_of(app));
  RecordingDraftState& state = *drafts;
  AsyncMutex::Lock operation = co_await take_operation_lock(state);
  if (auto context = compose_recording_context(goal, details); !context) co_return std::unexpected(context.error());
  RecordingDraft snapshot;
  {
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
    TAVRIN_CO_ASSIGN_OR_RETURN(StoredDraft * open, check_draft_revision(state, id, revision));
    if (open->publish_name) co_return fail("Saving already began. Retry Save to finish that commit.");
    if (open->draft.phase != DraftPhase::context && open->draft.phase != DraftPhase::review) {
      co_return fail("Finish the current operation before editing this draft");
    }
    StoredDraft copy = *open;
    copy.draft.goal = std::string(trim_unicode_space(goal));
    copy.draft.details = std::string(trim_unicode_space(details));
    copy.draft.revision += 1;
    copy.draft.phase = DraftPhase::context;
    copy.draft.preview.reset();
    TAVRIN_CO_RETURN_IF_ERROR(write_stored_draft(state, copy));
    *open = std::move(copy);
    snapshot = open->draft;
  }
  emit_draft_event(app, snapshot);
  co_return snapshot;
}

Task<Status> discard_recording_draft(fw::AppHandle app, std::string id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<RecordingDraftState> drafts, drafts_of(app));
  RecordingDraftState& state = *drafts;
  AsyncMutex::Lock operation = co_await take_operation_lock(state);
  {
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
    if (!state.open_draft) co_return Status{};
    if (state.open_draft->draft.id != id) co_return fail("Recording draft no longer exists");
    const DraftPhase phase = state.open_draft->draft.phase;
    if (phase == DraftPhase::capturing || phase == DraftPhase::synthesizing) {
      co_return fail("Finish the current operation before discarding this draft");
    }
    TAVRIN_CO_RETURN_IF_ERROR(delete_stored_draft(state));
    if (auto analytics = std::exchange(state.analytics, nullptr)) analytics->finish(false);
    state.open_draft.reset();
  }
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = id;
  ignore_error(app.emit("workflow:recording-cancelled", payload), "no listener is no fault");
  refresh_tray(app);
  co_return Status{};
}

Task<Result<RecordingDraft>> synthesize_recording_draft(fw::AppHandle app, std::string id, std::uint64_t revision) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<RecordingDraftState> drafts, drafts_of(app));
  RecordingDraftState& state = *drafts;
  SynthesisJobInput input;
  RecordingDraft started;
  std::uint64_t expected = 0;
  {
    // The operation lock is free while the job runs, so that the other commands answer meanwhile.
    AsyncMutex::Lock operation = co_await take_operation_lock(state);
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
    TAVRIN_CO_ASSIGN_OR_RETURN(StoredDraft * open, check_draft_revision(state, id, revision));
    if (open->draft.phase == DraftPhase::review) co_return open->draft;
    if (open->draft.phase != DraftPhase::context) co_return fail("This draft is not ready to synthesize");
    if (open->actions.empty()) {
      co_return fail("No computer actions were captured. Discard this draft and record a demonstration.");
    }
    TAVRIN_CO_ASSIGN_OR_RETURN(std::string context, compose_recording_context(open->draft.goal, open->draft.details));
    TAVRIN_CO_RETURN_IF_ERROR(write_stored_draft(state, *open));
    open->draft.phase = DraftPhase::synthesizing;
    open->draft.revision += 1;
    started = open->draft;
    expected = open->draft.revision;
    input.draft_id = id;
    input.actions = open->actions;
    input.context = std::move(context);
  }
  emit_draft_event(app, started);

  auto services = app.try_state<RecordingServices>();
  SynthesisJob job = services && services->synthesize ? services->synthesize : SynthesisJob(raw_steps_synthesis);
  const fw::AppHandle progress_app = app;
  input.progress = [progress_app, id](std::string message) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["id"] = id;
    payload["message"] = std::move(message);
    ignore_error(progress_app.emit("workflow:recording-progress", payload), "no listener is no fault");
  };
  Result<RecordingPreview> outcome = co_await run_draft_synthesis(std::move(job), std::move(input));

  AsyncMutex::Lock operation = co_await take_operation_lock(state);
  RecordingDraft finished;
  Status written;
  {
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_ASSIGN_OR_RETURN(StoredDraft * open, check_draft_revision(state, id, expected));
    StoredDraft copy = *open;
    copy.draft.revision += 1;
    if (outcome) {
      copy.draft.preview = *outcome;
      copy.draft.phase = DraftPhase::review;
    } else {
      copy.draft.phase = DraftPhase::context;
    }
    written = write_stored_draft(state, copy);
    if (written) {
      *open = std::move(copy);
    } else {
      open->draft.phase = DraftPhase::context;
      open->draft.revision += 1;
    }
    finished = open->draft;
  }
  emit_draft_event(app, finished);
  if (!written) co_return std::unexpected(written.error());
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return finished;
}

Task<Result<std::string>> save_recording_draft(fw::AppHandle app, std::string id, std::uint64_t revision,
                                               std::optional<std::string> title) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<RecordingDraftState> drafts, drafts_of(app));
  RecordingDraftState& state = *drafts;
  AsyncMutex::Lock operation = co_await take_operation_lock(state);
  SavedDraft saved;
  {
    std::lock_guard lock(state.mutex);
    TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
    std::optional<std::string_view> given_title;
    if (title) given_title = *title;
    TAVRIN_CO_ASSIGN_OR_RETURN(saved, save_open_draft(state, id, revision, given_title));
  }
  if (!saved.newly_saved) co_return saved.name;
  emit_draft_event(app, saved.snapshot);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = id;
  payload["name"] = saved.name;
  ignore_error(app.emit("workflow:recording-saved", payload), "no listener is no fault");
  co_return saved.name;
}

}  // namespace tavrin::cua::record
