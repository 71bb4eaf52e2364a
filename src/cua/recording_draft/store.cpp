#include "cua/recording_draft/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/recording_draft/storage.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

Result<fs::path> resolved_draft_file(const RecordingDraftState& state) {
  if (!state.services.draft_file) return std::unexpected(storage_agent_error("Missing storage directory"));
  auto path = state.services.draft_file();
  if (!path) return std::unexpected(as_storage_agent_error(path.error()));
  return path;
}

void report(const RecordingDraftState& state, const std::string& line) {
  if (state.services.report) state.services.report(line);
}

// A draft whose work an exit cut short waits for nothing after a restart.
void settle_interrupted_phase(StoredDraft& stored) {
  RecordingDraft& draft = stored.draft;
  if (draft.phase == DraftPhase::capturing || draft.phase == DraftPhase::synthesizing) {
    draft.phase = DraftPhase::context;
    draft.preview.reset();
    ++draft.revision;
  }
}

// The reason a file cannot be the open draft, or the draft as it is to be opened.
Result<StoredDraft> usable_draft(const RecordingDraftState& state, std::string_view text) {
  auto parsed = parse_stored_draft(text);
  if (!parsed) return fail("Could not read recording draft: " + parsed.error().what());
  StoredDraft stored = std::move(*parsed);
  if (stored.schema_version != kStoredDraftSchemaVersion) {
    return fail("This recording draft was created by an unsupported app version");
  }
  if (!stored.publish_name) {
    settle_interrupted_phase(stored);
    return stored;
  }

  if (!state.services.publish_check) return fail("agent error: workflow library unavailable");
  auto published = state.services.publish_check(stored.draft.id, *stored.publish_name);
  if (!published) return fail(published.error().what());
  if (*published) {
    // The save had finished before the exit; only the draft's own record of it was missing.
    stored.draft.phase = DraftPhase::saved;
    stored.draft.saved_name = stored.publish_name;
    stored.actions.clear();
    ++stored.draft.revision;
  } else {
    settle_interrupted_phase(stored);
  }
  return stored;
}

}  // namespace

DraftStoreServices default_draft_store_services() {
  DraftStoreServices services;
  services.draft_file = [] { return draft_file_path(); };
  services.publish_check = [](std::string_view id, std::string_view name) { return publish_check(id, name); };
  services.report = [](const std::string& line) { std::cerr << line << std::endl; };
  return services;
}

RecordingDraftState::RecordingDraftState(DraftStoreServices given) : services(std::move(given)) {}

std::string set_aside_stamp(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long long millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return fmt::format("{}.{:03}Z", std::string_view(text, n), millis);
}

Status load_draft_once(RecordingDraftState& state) {
  if (state.loaded) return {};
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, resolved_draft_file(state));
  // The file is this program's own and its writer sets no limit: a cap here would strand a long recording
  // that could then be neither opened nor discarded.
  auto text = read_state_file(path, std::numeric_limits<std::size_t>::max());
  if (!text) {
    if (is_not_found(text.error())) {
      state.loaded = true;
      return {};
    }
    // The system's reason alone, as the set-aside rename below answers.
    return fail(system_reason(text.error()));
  }
  auto usable = usable_draft(state, *text);
  if (usable) {
    state.open_draft = std::move(*usable);
    state.loaded = true;
    return {};
  }
  const fs::path aside =
      path.parent_path() / ("unreadable-" + set_aside_stamp(state.services.clock->system_now()) + ".json");
  if (std::rename(path.c_str(), aside.c_str()) != 0) return fail(std::strerror(errno));
  report(state, "recording draft set aside at " + aside.string() + ": " + usable.error().what());
  state.open_draft.reset();
  state.loaded = true;
  return {};
}

Status write_stored_draft(const RecordingDraftState& state, const StoredDraft& stored) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, resolved_draft_file(state));
  return write_file_atomically(path, stored_draft_text(stored));
}

Status delete_stored_draft(const RecordingDraftState& state) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, resolved_draft_file(state));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<StoredDraft*> check_draft_revision(RecordingDraftState& state, std::string_view id, std::uint64_t revision) {
  if (!state.open_draft || state.open_draft->draft.id != id) return fail("Recording draft no longer exists");
  if (state.open_draft->draft.revision != revision) {
    return fail("This draft changed. Reload it before continuing.");
  }
  return &*state.open_draft;
}

Result<std::string> compose_recording_context(std::string_view goal, std::string_view details) {
  const std::string_view trimmed_goal = trim_unicode_space(goal);
  const std::string_view trimmed_details = trim_unicode_space(details);
  if (trimmed_goal.empty() && trimmed_details.empty()) return std::string();
  RecordJson context = RecordJson::object();
  context["details"] = std::string(trimmed_details);
  context["goal"] = std::string(trimmed_goal);
  std::string text = compact_json_text(context);
  if (text.size() > kMaxRecordingContextBytes) {
    return fail("Your goal and details are too long. Shorten them and try again.");
  }
  return text;
}

Result<std::optional<RecordingDraft>> get_recording_draft(RecordingDraftState& state) {
  std::lock_guard lock(state.mutex);
  TAVRIN_RETURN_IF_ERROR(load_draft_once(state));
  if (!state.open_draft) return std::optional<RecordingDraft>{};
  return std::optional<RecordingDraft>(state.open_draft->draft);
}

Status persist_open_draft(RecordingDraftState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.open_draft || state.open_draft->draft.phase == DraftPhase::saved) return {};
  return write_stored_draft(state, *state.open_draft);
}

namespace {

// A draft in "context" whose capture ended (or was cut short) before any action: it holds nothing to
// synthesise, only what the user may have typed into its goal and details.
bool holds_no_demonstration(const RecordingDraftState& state) {
  if (!state.open_draft || state.session) return false;
  const RecordingDraft& draft = state.open_draft->draft;
  return draft.phase == DraftPhase::context && draft.action_count == 0 && state.open_draft->actions.empty() &&
         !draft.preview && !state.open_draft->publish_name;
}

}  // namespace

bool draft_blocks_new_recording(const RecordingDraftState& state) {
  if (!state.open_draft || state.open_draft->draft.phase == DraftPhase::saved) return false;
  return !holds_no_demonstration(state);
}

Result<StoredDraft> prepare_new_draft(const RecordingDraftState& state, std::string id, std::string_view goal,
                                      bool actions_only) {
  if (draft_blocks_new_recording(state)) return fail("Finish or discard your existing recording draft first");
  StoredDraft stored = new_stored_draft(std::move(id), goal, actions_only);
  if (holds_no_demonstration(state)) {
    // The demonstration is done again; the goal and details typed for it stay.
    const RecordingDraft& before = state.open_draft->draft;
    if (stored.draft.goal.empty()) stored.draft.goal = before.goal;
    stored.draft.details = before.details;
  }
  TAVRIN_RETURN_IF_ERROR(compose_recording_context(stored.draft.goal, stored.draft.details));
  return stored;
}

Status checkpoint_captured_actions(RecordingDraftState& state, std::string_view id,
                                   std::vector<RecordedAction> actions) {
  if (!state.open_draft || state.open_draft->draft.id != id || state.open_draft->draft.phase != DraftPhase::capturing) {
    return {};
  }
  StoredDraft& open = *state.open_draft;
  if (open.actions == actions) return {};
  open.actions = std::move(actions);
  open.draft.action_count = open.actions.size();
  return write_stored_draft(state, open);
}

Result<StoredDraft> open_new_draft(RecordingDraftState& state, std::string id, std::string_view goal,
                                   bool actions_only) {
  TAVRIN_RETURN_IF_ERROR(compose_recording_context(goal, ""));
  TAVRIN_ASSIGN_OR_RETURN(StoredDraft stored, prepare_new_draft(state, std::move(id), goal, actions_only));
  TAVRIN_RETURN_IF_ERROR(write_stored_draft(state, stored));
  state.open_draft = stored;
  return stored;
}

Result<ClosedCapture> close_capture(RecordingDraftState& state, std::vector<RecordedAction> actions) {
  if (!state.open_draft) return fail("Recording draft no longer exists");
  StoredDraft& open = *state.open_draft;
  open.draft.action_count = actions.size();
  open.actions = std::move(actions);
  open.draft.phase = DraftPhase::context;
  ++open.draft.revision;
  Status written = write_stored_draft(state, open);
  if (!written) ++open.draft.revision;
  return ClosedCapture{open.draft, std::move(written)};
}

Result<SavedDraft> save_open_draft(RecordingDraftState& state, std::string_view id, std::uint64_t revision,
                                   std::optional<std::string_view> title) {
  if (state.open_draft && state.open_draft->draft.id == id && state.open_draft->draft.saved_name) {
    return SavedDraft{*state.open_draft->draft.saved_name, false, state.open_draft->draft};
  }
  TAVRIN_ASSIGN_OR_RETURN(StoredDraft * open, check_draft_revision(state, id, revision));
  if (open->draft.phase != DraftPhase::review) return fail("Review the latest workflow before saving");
  StoredDraft copy = *open;
  if (!copy.draft.preview) return fail("No reviewed workflow is available");
  RecordingPreview& preview = *copy.draft.preview;
  const bool first_attempt = !copy.publish_name;
  const std::string name =
      first_attempt ? recording_publish_name(preview.name, copy.draft.id) : *copy.publish_name;
  preview.sidecar.name = name;
  if (first_attempt) {
    const std::string_view trimmed = title ? trim_unicode_space(*title) : std::string_view();
    if (!trimmed.empty()) {
      preview.sidecar.display_title = std::string(trimmed);
    } else if (!preview.sidecar.display_title) {
      preview.sidecar.display_title = preview.name;
    }
  }
  copy.publish_name = name;
  // Remembered before the folder is written: an interrupted save is finished on the next load.
  TAVRIN_RETURN_IF_ERROR(write_stored_draft(state, copy));
  *open = copy;
  TAVRIN_RETURN_IF_ERROR(publish_recording_draft(open->draft.id, name, preview.body, preview.sidecar));

  open->draft.phase = DraftPhase::saved;
  ++open->draft.revision;
  open->draft.saved_name = name;
  open->actions.clear();
  if (auto written = write_stored_draft(state, *open); !written) {
    report(state, "recording draft saved receipt checkpoint failed: " + written.error().what());
  }
  if (state.analytics) {
    state.analytics->observe_progress_line("Synthesizing workflow");
    state.analytics->finish(true);
  }
  return SavedDraft{name, true, open->draft};
}

}  // namespace tavrin::cua
