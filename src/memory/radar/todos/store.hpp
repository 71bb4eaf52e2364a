// Statements of the Radar to-do store on the memory database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::todos {

// The form two to-do titles are compared in, and the subject of a de-duplication key: lower-cased
// (full Unicode), every character that is no letter or digit a blank, the words joined by one blank.
[[nodiscard]] std::string normalize_todo_text(std::string_view text);

// Adds a to-do the user or the agent created: kind "manual", already accepted, due all day when a due
// time is given, created, updated and decided at `now_ms`. Runs on the memory database's connection
// thread; answers the insert's error as it is.
[[nodiscard]] Status insert_manual_todo(database::Connection& conn, std::string_view id, std::string_view title,
                                        std::optional<std::int64_t> due_at, std::int64_t now_ms);

// The sender preference statements below run inside the transaction their caller opened and answer the
// first failing statement's error as it is; the caller rolls back.

// Takes a sender's preference away (whatever its mode), records the user's "unmute" review under the
// to-do id "sender:<address>", and lets the extraction look at the sender's skipped sources again.
[[nodiscard]] Status unmute_sender(database::Connection& conn, std::string_view sender_email, std::int64_t at_ms);

// Reverts the preferences one review decision made: a mode it replaced comes back, a preference it
// created from nothing goes.
[[nodiscard]] Status undo_sender_mute(database::Connection& conn, std::int64_t feedback_id);

// Forgets the threads and events that were skipped as muted or learned skips because of the sender, and
// the cached count of pending sources.
[[nodiscard]] Status forget_sender_skips(database::Connection& conn, std::string_view sender_email);

// Mutes a sender because review `feedback_id` dismissed a to-do with "never_from_sender": a preference the
// user had set is taken over (its mode kept to give back), a mute another review made stays as it is.
// Then dismisses the sender's open suggestions; answers their ids.
[[nodiscard]] Result<std::vector<std::string>> mute_sender(database::Connection& conn, std::string_view sender_email,
                                                           std::int64_t at_ms, std::int64_t feedback_id);

// Dismisses, as "never_from_sender" at `at_ms`, every suggestion whose person or whose thread's mail (not
// sent by the user) is the sender; answers their ids in the order SQLite gives them.
[[nodiscard]] Result<std::vector<std::string>> dismiss_sender_suggestions(database::Connection& conn,
                                                                          std::string_view sender_email,
                                                                          std::int64_t at_ms);

// The sender of a to-do's source as stored: the newest non-blank address not sent by the user, of the
// thread when one is given, else of the one message. None when no message matches.
[[nodiscard]] Result<std::optional<std::string>> source_sender_email(database::Connection& conn,
                                                                     const std::optional<std::string>& thread_id,
                                                                     const std::optional<std::string>& message_id);

}  // namespace tavrin::memory::radar::todos
