// Chat threads (`threads`) and their message lists (`thread_messages`, one whole JSON array per
// thread). Each operation is one closure on the app database connection; the Connection& forms run
// inside a closure the caller already holds, the AppDatabase forms send their own.
//
// Unread rule: a thread is unread while `content_revision` > `last_read_revision`. Only the content
// writers below raise the content revision; only mark_thread_read moves the read one, never backwards
// and never past the content revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/models.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

inline constexpr std::string_view kDefaultApprovalMode = "approve-for-me";

// What the interface sends for a chat it creates or edits.
struct ThreadUpsert {
  std::string id;
  std::string agent_id;
  std::string title;
  std::string model_json;  // the model value as JSON text; a null model is the text "null"
  std::int64_t created_at = 0;
  std::int64_t last_message_at = 0;
  bool pinned = false;
  std::optional<std::string> access_level{};
  std::optional<std::string> workspace_path{};
  std::optional<std::string> approval_mode_id{};  // none: approve-for-me for a new chat
};

// An automation run's delivery chat, created or refreshed whole.
struct RunThreadSave {
  std::optional<std::int64_t> run_id{};  // the run to link; give it on the first save of the run's chat only
  std::string thread_id;
  std::string agent_id;
  std::string title;
  std::string model_json;
  std::string messages_json;
  std::optional<std::string> scheduled_task_id{};  // kept by an existing chat
  std::optional<std::string> error{};              // none clears the chat's error
  std::int64_t time = 0;                           // epoch ms
};

// Threads for the chat list: pinned first, then newest message, then newest creation. Threads behind a
// messaging-channel conversation are left out; a chat whose automation column is empty reports the
// task of its newest linked run.
[[nodiscard]] Result<std::vector<Thread>> list_threads(Connection& conn);
[[nodiscard]] Task<Result<std::vector<Thread>>> list_threads(const AppDatabase& db);

// Inserts a chat, or updates an existing one's agent, title, model, last message time, pin, access level
// and working folder; `created_at`, the approval mode, both revisions and the automation stay.
[[nodiscard]] Status upsert_thread(Connection& conn, const ThreadUpsert& thread);
[[nodiscard]] Task<Status> upsert_thread(const AppDatabase& db, ThreadUpsert thread);

// Whether the id reaches the model gateway as it is: the agent runtime carries it in a header of every
// model request of the chat, so only tabs and printable ASCII pass, and HTTP drops blanks at either end.
bool thread_id_fits_header(std::string_view thread_id);
// Whether a thread row with this id exists.
[[nodiscard]] Result<bool> thread_exists(Connection& conn, std::string_view thread_id);
[[nodiscard]] Task<Result<bool>> thread_exists(const AppDatabase& db, std::string thread_id);

// "Query returned no rows" for an unknown thread; a mode outside the three fails the CHECK constraint.
[[nodiscard]] Status set_approval_mode(Connection& conn, std::string_view thread_id, std::string_view mode_id);
[[nodiscard]] Task<Status> set_approval_mode(const AppDatabase& db, std::string thread_id, std::string mode_id);

// None for an unknown thread. A thread whose mode is NULL (a legacy setting without a match) fails
// with the column-type error: the user has to choose a mode.
[[nodiscard]] Result<std::optional<std::string>> get_approval_mode(Connection& conn, std::string_view thread_id);
[[nodiscard]] Task<Result<std::optional<std::string>>> get_approval_mode(const AppDatabase& db, std::string thread_id);

// Outer none: no such thread; inner none: the thread has no model; else the stored JSON text.
using ThreadModelLookup = std::optional<std::optional<std::string>>;
[[nodiscard]] Result<ThreadModelLookup> get_thread_model(Connection& conn, std::string_view thread_id);
[[nodiscard]] Task<Result<ThreadModelLookup>> get_thread_model(const AppDatabase& db, std::string thread_id);

// The user's working folder; none both for an unknown thread and for the default folder.
[[nodiscard]] Result<std::optional<std::string>> get_workspace_path(Connection& conn, std::string_view thread_id);
[[nodiscard]] Task<Result<std::optional<std::string>>> get_workspace_path(const AppDatabase& db, std::string thread_id);

// last read = max(last read, min(content revision, `revision`)). An unknown thread is no error.
[[nodiscard]] Status mark_thread_read(Connection& conn, std::string_view thread_id, std::int64_t revision);
[[nodiscard]] Task<Status> mark_thread_read(const AppDatabase& db, std::string thread_id, std::int64_t revision);

// Stored model selections (non-NULL), the recent ones newest first.
[[nodiscard]] Result<std::vector<std::string>> list_recent_thread_models(Connection& conn, std::int64_t limit);
[[nodiscard]] Task<Result<std::vector<std::string>>> list_recent_thread_models(const AppDatabase& db,
                                                                                std::int64_t limit);
[[nodiscard]] Result<std::vector<std::string>> list_thread_models(Connection& conn);
[[nodiscard]] Task<Result<std::vector<std::string>>> list_thread_models(const AppDatabase& db);

// The thread's folder name: one character per input character, ASCII letters, digits and '-' kept and
// everything else '_'; "thread" for the empty id.
std::string sanitize_thread_id(std::string_view thread_id);

// The thread's stored message array (member order kept); none when it has no messages yet. Stored text
// that is not valid JSON is an error, and the text stays as it is.
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>> load_messages(Connection& conn, std::string_view thread_id);
[[nodiscard]] Task<Result<std::optional<nlohmann::ordered_json>>> load_messages(const AppDatabase& db,
                                                                                std::string thread_id);

// Replaces the thread's messages, sets its last message time and raises its content revision by one
// when `content_changed`; answers the revision after the save. For a thread without a row (its upsert
// not there yet) the messages are stored all the same, no thread changes, and the answer is 0.
[[nodiscard]] Result<std::int64_t> save_messages(Connection& conn, std::string_view thread_id,
                                                 std::string_view messages_json, std::int64_t last_message_at,
                                                 bool content_changed);
[[nodiscard]] Task<Result<std::int64_t>> save_messages(const AppDatabase& db, std::string thread_id,
                                                       std::string messages_json, std::int64_t last_message_at,
                                                       bool content_changed);

// Creates the delivery chat (content revision 1, unread) or refreshes it (revision + 1, unpinned), its
// messages and its error, and links the run when one is given. The link must change exactly one run
// (still running, not linked yet), else "Query returned no rows" and nothing is saved.
[[nodiscard]] Status save_run_thread(Connection& conn, const RunThreadSave& save);
[[nodiscard]] Task<Status> save_run_thread(const AppDatabase& db, RunThreadSave save);

// An unattended run's final messages for a chat that may have been deleted: false (nothing written)
// when the thread is gone; else revision + 1, messages replaced where the thread has a message row,
// error set or cleared, true.
[[nodiscard]] Result<bool> update_run_thread_if_present(Connection& conn, std::string_view thread_id,
                                                        std::string_view messages_json, std::int64_t last_message_at,
                                                        const std::optional<std::string>& error);
[[nodiscard]] Task<Result<bool>> update_run_thread_if_present(const AppDatabase& db, std::string thread_id,
                                                              std::string messages_json, std::int64_t last_message_at,
                                                              std::optional<std::string> error);

}  // namespace tavrin::database::app
