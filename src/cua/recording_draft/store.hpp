// The process's recording-draft state and the store of the one open draft in
// `workflow-drafts/current.json`: loading it once per process (settling a draft whose work an exit cut
// short, setting an unreadable file aside), writing it whole, the revision check that guards every edit,
// and the recording context text handed to synthesis.
//
// Lock order: the draft operation lock (an asynchronous mutex held across a whole draft operation, waits
// included), then the state lock (a plain mutex, never held across a co_await), then a tracker's or a
// session flag's own mutex. Every operation below but get_recording_draft and persist_open_draft expects
// the state lock held.
//
//   auto operation = co_await state.operation_lock.lock();
//   std::unique_lock lock(state.mutex);
//   TAVRIN_CO_RETURN_IF_ERROR(load_draft_once(state));
//   TAVRIN_CO_ASSIGN_OR_RETURN(StoredDraft* open, check_draft_revision(state, id, revision));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "cua/recording_draft/recording_analytics.hpp"
#include "cua/recording_draft/draft.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

namespace record {
class Recorder;
}  // namespace record

struct DraftStoreServices {
  // Where the draft file lives: <profile>/workflow-drafts/current.json of the signed-in account.
  std::function<Result<std::filesystem::path>()> draft_file{};
  // Whether the workflow folder `name` already holds the draft `id` (an interrupted save completed).
  std::function<Result<bool>(std::string_view id, std::string_view name)> publish_check{};
  // UTC now, for the name of a set-aside file.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  // One line for standard error.
  std::function<void(const std::string& line)> report{};
};

// The profile's draft file, the workflow library's folders, the system clock, standard error.
DraftStoreServices default_draft_store_services();

// One per process, made at start-up and handed to the draft commands.
class RecordingDraftState {
 public:
  explicit RecordingDraftState(DraftStoreServices services = default_draft_store_services());
  RecordingDraftState(const RecordingDraftState&) = delete;
  RecordingDraftState& operator=(const RecordingDraftState&) = delete;

  // Constant after construction.
  const DraftStoreServices services;

  // Serialises whole draft operations (start, stop, the draft commands); guards no data itself.
  AsyncMutex operation_lock;

  // The state lock.
  std::mutex mutex;
  // State below is guarded by mutex.
  std::optional<platform::FileLock> desktop_lock;  // held while a capture runs, with `session`
  std::optional<StoredDraft> open_draft;           // the in-memory master copy of the draft file
  std::shared_ptr<RecordingOutcomeTracker> analytics;
  std::shared_ptr<record::Recorder> session;  // the running capture
  bool loaded = false;                // the draft file has been read once in this process
};

// Fills the open draft from the file the first time it is called in a process. A missing file is no
// draft. A file that is not a draft, of another schema version, or whose interrupted save cannot be
// checked is renamed to "unreadable-<UTC stamp>.json" beside it and reported on standard error; a draft
// cut short in "capturing" or "synthesizing" comes back in "context" without its preview, revision + 1,
// with the actions written while it captured (none when the crash came before the first); one whose save
// had completed comes back "saved". Errors: the account text ("agent error: …"), the system's text when
// the file cannot be read or set aside (the next call tries again).
[[nodiscard]] Status load_draft_once(RecordingDraftState& state);

// Replaces the draft file with `stored`; neither reads nor changes the open draft.
[[nodiscard]] Status write_stored_draft(const RecordingDraftState& state, const StoredDraft& stored);

// Deletes the draft file; a missing one is no error.
[[nodiscard]] Status delete_stored_draft(const RecordingDraftState& state);

// The open draft when it has this id and revision: else "Recording draft no longer exists" (none, or
// another id) or "This draft changed. Reload it before continuing." (another revision).
[[nodiscard]] Result<StoredDraft*> check_draft_revision(RecordingDraftState& state, std::string_view id,
                                                        std::uint64_t revision);

inline constexpr std::size_t kMaxRecordingContextBytes = 16384;

// Empty when goal and details are blank; else {"details":…,"goal":…} compact, both trimmed; over 16384
// bytes: "Your goal and details are too long. Shorten them and try again."
[[nodiscard]] Result<std::string> compose_recording_context(std::string_view goal, std::string_view details);

// Takes the state lock and loads: a copy of the open draft, or none.
[[nodiscard]] Result<std::optional<RecordingDraft>> get_recording_draft(RecordingDraftState& state);

// Takes the state lock; writes the open draft unless there is none or it is saved. Never loads.
[[nodiscard]] Status persist_open_draft(RecordingDraftState& state);

// Whether the open draft stands in the way of a new recording: one not saved, unless its capture ended
// with nothing in it (no action, no preview) and no capture runs.
bool draft_blocks_new_recording(const RecordingDraftState& state);

// The draft a new recording starts, not yet written: refused with "Finish or discard your existing
// recording draft first" while the open draft blocks it. Over a draft that holds no demonstration, the
// goal and details typed into that one are kept (the given goal, when not blank, takes the goal's
// place); the goal and details together must keep the context's length limit.
[[nodiscard]] Result<StoredDraft> prepare_new_draft(const RecordingDraftState& state, std::string id,
                                                    std::string_view goal, bool actions_only);

// While the draft `id` is capturing, the actions captured so far replace the draft's and the draft is
// written (the revision stays: nothing may edit a capturing draft), so that a crash keeps them; nothing
// happens for another draft, another phase or unchanged actions.
[[nodiscard]] Status checkpoint_captured_actions(RecordingDraftState& state, std::string_view id,
                                                 std::vector<RecordedAction> actions);

// The draft's own transitions, for the commands that hold the state lock and have loaded the draft.
//
// A new recording: refused with the goal's length error, or as `prepare_new_draft` refuses; otherwise
// the new draft in "capturing" (revision 0, the goal trimmed) is written and becomes the open draft,
// replacing a saved or an empty one. When the write fails nothing changes and its error is returned.
[[nodiscard]] Result<StoredDraft> open_new_draft(RecordingDraftState& state, std::string id, std::string_view goal,
                                                 bool actions_only);

// The end of a capture: the actions and their count, phase "context", revision + 1, then written; a
// failed write adds one more to the revision and is reported in `written`. "Recording draft no longer
// exists" when no draft is open.
struct ClosedCapture {
  RecordingDraft snapshot{};
  Status written{};
};
[[nodiscard]] Result<ClosedCapture> close_capture(RecordingDraftState& state, std::vector<RecordedAction> actions);

// Saving the reviewed preview as a workflow folder. A draft with this id already saved answers its name
// (nothing written, `newly_saved` false). Otherwise after the revision check, "Review the latest workflow
// before saving" outside review, "No reviewed workflow is available" without a preview: the publish name
// (kept from an earlier attempt, else slug of the preview's name cut to 27, "-", the id) and the display
// title (the trimmed `title`, else the preview's name, only on a first attempt) are written into the
// draft before the folder is published; after the publish the draft is "saved" with `savedName`, no
// actions and revision + 1 (a failure of that last write is only reported). The outcome tracker, when
// there is one, is told "Synthesizing workflow" and finished as saved.
struct SavedDraft {
  std::string name{};
  bool newly_saved = false;
  RecordingDraft snapshot{};
};
[[nodiscard]] Result<SavedDraft> save_open_draft(RecordingDraftState& state, std::string_view id,
                                                 std::uint64_t revision, std::optional<std::string_view> title);

// "%Y%m%dT%H%M%S" and milliseconds, UTC: "20240131T080910.123Z".
std::string set_aside_stamp(std::chrono::system_clock::time_point time);

// The system's information sound (an X bell on the display), played when a recording starts.
[[nodiscard]] Status play_start_cue();

}  // namespace tavrin::cua
