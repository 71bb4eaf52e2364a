// The to-do list and the to-do actions the agent reaches through the memory bridge: reading the to-dos
// in the Radar order as `RadarTodo` records, and creating, editing, reviewing, snoozing or deleting one.
// Everything here runs on the memory database's connection thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::todos {

// Where a message's `webLink` points: the Gmail web interface.
inline constexpr std::string_view kGmailWebHost = "https://mail.google.com";

// The five statuses a to-do can have, and its five kinds.
inline constexpr std::string_view kTodoStatuses[] = {"suggested", "accepted", "done", "dismissed", "expired"};
inline constexpr std::string_view kTodoKinds[] = {"commitment", "ask", "bill", "deadline", "manual"};

// A to-do as read (its keys in any order) written as the wire form: the 24 keys in record order, every
// one present.
[[nodiscard]] nlohmann::ordered_json todo_json(const nlohmann::json& todo);

// The stored hint column: a JSON array of {kind, value, direction} (or [kind, value, direction]), else
// the older sentence form ("Usually accepted from a@b.c; ask items are usually dismissed"). Null when
// nothing usable is in it.
[[nodiscard]] nlohmann::json parse_todo_hints(std::string_view text);

// The to-do with `id`, its sender filled in when it is a suggestion; none when there is no row.
[[nodiscard]] Result<std::optional<nlohmann::json>> get_todo(database::Connection& conn, std::string_view id);

// Up to `limit` to-dos of `statuses`: suggestions by score (unscored last) then newest, accepted ones
// with a due time first by due time, then the rest; ties by latest update. Suggestions carry the sender
// Radar would mute for them as `senderEmail`.
[[nodiscard]] Result<std::vector<nlohmann::json>> list_radar_todos(database::Connection& conn,
                                                                   std::span<const std::string> statuses,
                                                                   std::uint32_t limit);

// A suggestion read by the list completed with its sender: the trimmed, lower-cased `personEmail`, else
// for a to-do from a message the sender of its thread or message. Other statuses come back unchanged.
[[nodiscard]] Result<nlohmann::json> complete_todo_sender(database::Connection& conn, nlohmann::json todo);

// One action by the user or the agent. `action` is one of create, update, accept, dismiss, done,
// undone, snooze, unsnooze, delete.
struct TodoAction {
  std::string action = {};
  std::optional<std::string> id = {};
  std::optional<std::string> title = {};
  std::optional<std::int64_t> due_at = {};
  bool clear_due = false;
  std::optional<std::string> reason = {};
  std::optional<std::int64_t> snooze_until = {};
  std::optional<bool> due_all_day = {};  // update only
  // A review of an existing to-do only (the triage command): create and update are unknown actions there.
  bool review_only = false;
};

// What an action did, for the effects that follow it (raw-log line, interface event, analytics).
struct TodoActionOutcome {
  std::optional<nlohmann::json> todo = {};    // after the action; none after "delete"
  std::optional<nlohmann::json> before = {};  // as read before it; none for "create"
  std::string logged_action = {};             // "create", "update", "edit_accept", "delete", ...
  std::vector<std::string> cascaded_ids = {};  // other suggestions a never-from-sender dismissal dismissed
  // The sender a never-from-sender dismissal muted, and the review row that owns the mute.
  std::optional<std::string> muted_sender = {};
  std::optional<std::int64_t> muted_feedback_id = {};
};

// Whether `error` is one of the store's own refusals ("to-do not found", "state changed under us", ...),
// which reach the caller as they are.
[[nodiscard]] bool is_todo_refusal(const Error& error);

// Carries out `request` at `now_ms` in one transaction (`new_id` names a created to-do). Refusals are
// errors with the store's texts ("to-do not found", "title is required", "state changed under us", ...).
[[nodiscard]] Result<TodoActionOutcome> apply_todo_action(database::Connection& conn, const TodoAction& request,
                                                          std::int64_t now_ms, std::string_view new_id);

}  // namespace tavrin::memory::radar::todos
