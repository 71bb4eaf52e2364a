// Deleting a chat: its rows in every chat table go in one transaction, its automation runs lose the
// link (open ones are cancelled), and a messaging conversation's thread is refused by the database
// itself. Then, once the rows are gone, the thread's folder of files. The interface's deletion of a chat
// first stops the chat's executing automation run and, once the rows are gone, removes the chat's
// computer-use screenshots too.
//
//   Status deleted = co_await delete_chat(ChatDeletionServices{.database = db, ...}, "t1");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

// One "BEGIN DEFERRED" transaction: the thread's messages, artifact versions, artifact grants, error,
// pending-turn marker and agent-thread mapping, then the thread row (a channel's thread aborts here
// with "Messaging conversations cannot be deleted as ordinary chats" and everything is rolled back),
// then its runs: open ones cancelled with "Chat deleted" and finished at `now_ms`, all unlinked and
// without a retry time. An unknown id deletes nothing and succeeds. `chat_meta` is left alone.
[[nodiscard]] Status delete_thread(Connection& conn, std::string_view thread_id, std::int64_t now_ms);
[[nodiscard]] Task<Status> delete_thread(const AppDatabase& db, std::string thread_id);

// Whether a thread of the database other than `thread_id` has the same folder name (its id differs
// only in characters the name replaces, as "a/b" and "a:b" do): that folder holds its files too.
[[nodiscard]] Result<bool> thread_folder_shared(Connection& conn, std::string_view thread_id);

// Removes the thread's folder below `profile_dir` (chats/ and the id made path-safe: its attachments,
// artifacts and their versions) unless a thread that remains in the database shares that folder ("a/b"
// and "a_b" both name "a_b"); links inside are removed, never followed, and a chats folder that is a link
// is refused (an error, nothing removed). A folder that is already gone is no error.
[[nodiscard]] Status remove_thread_files(Connection& conn, const std::filesystem::path& profile_dir,
                                         std::string_view thread_id);

// The name of an agent thread's computer-use screenshot folder: the first 16 bytes of the SHA-256 of the
// id, in lowercase hexadecimal.
std::string capture_folder_name(std::string_view agent_thread_id);

struct ChatDeletionServices {
  Result<AppDatabase> database = app_database_not_open();
  // Asks the run to stop when it executes in this process and waits, for a bounded time, until its task
  // has let go of it: false when the time passed first. Empty: no run executes here, none is waited for.
  std::function<Task<bool>(std::int64_t run_id)> stop_run;
  // The signed-in account's profile folder (chats/, data/computer-use/captures/).
  std::function<Result<std::filesystem::path>()> profile_dir;
  // "scheduled:tasks-changed"; it never fails its caller.
  std::function<void()> tasks_changed;
  // Once the rows are gone: stops a turn the chat is still running, then lets the agent runtime unload the
  // chat's agent thread (chat id, agent thread id; none when the chat had none), ending the processes it
  // started for it. Empty: nothing is stopped or released.
  std::function<Task<void>(std::string thread_id, std::optional<std::string> agent_thread_id)> release_agent_thread;
};

inline constexpr std::string_view kRunStillStopping = "The run is still stopping. Try deleting the chat again shortly.";

// The interface's deletion of a chat: refused for a messaging conversation's chat; the chat's newest
// automation run is cancelled and awaited (kRunStillStopping, nothing deleted, when it has not stopped
// within the limit); the rows go (delete_thread); then the chat's folder and its agent thread's
// screenshots, neither reached through a link, whose removal failures are dropped, and the chat's turn
// is stopped and its agent thread released (one its starting turn recorded after the rows went, too).
// The change is announced when the chat had a run.
[[nodiscard]] Task<Status> delete_chat(ChatDeletionServices services, std::string thread_id);

// delete_thread, then remove_thread_files for the current account's profile. A failed removal is
// reported with "The chat was deleted, but its files could not be removed: " and the cause.
[[nodiscard]] Task<Status> delete_thread_with_files(AppDatabase db, std::string thread_id);

}  // namespace tavrin::database::app
