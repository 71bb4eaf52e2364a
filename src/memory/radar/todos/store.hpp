// Statements of the Radar to-do store on the memory database.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::memory::radar::todos {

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

}  // namespace tavrin::memory::radar::todos
