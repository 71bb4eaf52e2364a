// Two single-statement operations on the app database thread: the model choices that recent chats
// carry (for the status probe), and the compare-and-set step of the protected-action state machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/integration_actions.hpp"

namespace tavrin::database::app {

class AppDatabase;

// `model_json` of the threads that have one, newest activity first (ties: newest created), at most
// `limit` of them.
[[nodiscard]] Task<Result<std::vector<std::string>>> recent_thread_model_choices(const AppDatabase& db,
                                                                                 std::int64_t limit);

// Moves the action to `next` only while it is in `expected`; leaving pending also sets the decision,
// and `updated_at` never goes backwards. Answers the number of rows changed (1, or 0 when the action
// is gone or someone else moved it). Allowed transitions are the caller's to check.
[[nodiscard]] Result<std::int64_t> set_protected_action_state(Connection& conn, std::string_view id,
                                                              ProtectedActionState expected, ProtectedActionState next,
                                                              std::int64_t updated_at);
[[nodiscard]] Task<Result<std::int64_t>> set_protected_action_state(const AppDatabase& db, std::string id,
                                                                    ProtectedActionState expected,
                                                                    ProtectedActionState next, std::int64_t updated_at);

}  // namespace tavrin::database::app
