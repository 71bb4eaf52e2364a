// Deleting a chat: its rows in every chat table go in one transaction, its automation runs lose the
// link (open ones are cancelled), and a messaging conversation's thread is refused by the database
// itself. Then, once the rows are gone, the thread's folder of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"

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

// Removes chats/<thread folder> below `profile_dir` (the thread's artifacts and their versions) when
// no thread that remains in the database shares that folder name; links inside are removed, never
// followed. A folder that is already gone is no error.
[[nodiscard]] Status remove_thread_files(Connection& conn, const std::filesystem::path& profile_dir,
                                         std::string_view thread_id);

// delete_thread, then remove_thread_files for the current account's profile. A failed removal is
// reported with "The chat was deleted, but its files could not be removed: " and the cause.
[[nodiscard]] Task<Status> delete_thread_with_files(AppDatabase db, std::string thread_id);

}  // namespace tavrin::database::app
