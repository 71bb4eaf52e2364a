// A chat's small persistent state besides its messages: the error shown under it (`thread_errors`),
// the marker of a submitted turn whose stream had not finished (`pending_chat_turns`), and which
// thread the interface has open (`chat_meta` "active_thread"); and the chat state load that rebuilds
// the interface's whole chat view in one call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/artifacts.hpp"
#include "database/app/models.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

struct ChatState {
  std::vector<Thread> threads;  // each with its open automation run, if any
  std::optional<std::string> active_thread_id;
  std::optional<nlohmann::ordered_json> active_messages;
  std::vector<ArtifactVersion> active_artifacts;
  std::map<std::string, std::string> thread_errors;
  std::vector<std::string> pending_thread_ids;
};

// {"threads", "activeThreadId", "activeMessages", "activeArtifacts", "threadErrors", "pendingThreadIds"}.
nlohmann::ordered_json to_json(const ChatState& state);

// With a text, stores it as the thread's error (only for a thread that exists); without, clears it.
[[nodiscard]] Status set_thread_error(Connection& conn, std::string_view thread_id,
                                      const std::optional<std::string>& error);
[[nodiscard]] Task<Status> set_thread_error(const AppDatabase& db, std::string thread_id,
                                            std::optional<std::string> error);

// Sets or clears the thread's pending-turn marker; both are idempotent.
[[nodiscard]] Status set_pending_turn(Connection& conn, std::string_view thread_id, bool pending);
[[nodiscard]] Task<Status> set_pending_turn(const AppDatabase& db, std::string thread_id, bool pending);

// Points at the open thread, or forgets the pointer.
[[nodiscard]] Status set_active_thread(Connection& conn, const std::optional<std::string>& thread_id);
[[nodiscard]] Task<Status> set_active_thread(const AppDatabase& db, std::optional<std::string> thread_id);

// The whole chat view, in one closure and without a transaction; any failing step fails the load. A
// pointer to a thread that is not listed (deleted, or a channel's) loads as no active thread, and so
// does an active thread whose stored messages cannot be read, so the unreadable text is never
// replaced by an empty list from the interface.
[[nodiscard]] Result<ChatState> load_chat_state(Connection& conn);
[[nodiscard]] Task<Result<ChatState>> load_chat_state(const AppDatabase& db);

}  // namespace tavrin::database::app
