// Protected action records (`integration_actions`): one audit and outcome row per write action of a
// managed integration that waits for the user's approval. A row holds the action's identity and a
// digest of it, never its arguments or account details. Approval state is never restored from these
// rows: records left open by an earlier process are closed when the integration service starts.
// Times are epoch seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::app {

class AppDatabase;

enum class ProtectedActionState { Pending, Approved, Denied, Cancelled, Expired, Submitting, Succeeded, Failed, Unknown };
// The first five states.
enum class ProtectedActionDecision { Pending, Approved, Denied, Cancelled, Expired };

std::string_view to_text(ProtectedActionState state) noexcept;
std::string_view to_text(ProtectedActionDecision decision) noexcept;
std::optional<ProtectedActionState> parse_protected_action_state(std::string_view text) noexcept;
std::optional<ProtectedActionDecision> parse_protected_action_decision(std::string_view text) noexcept;

struct ProtectedActionIdentity {
  std::string id;
  std::string run_id;
  std::string connection_id;
  std::uint64_t connection_generation = 0;
  std::string provider_id;
  std::string operation;
  std::string action_digest;  // 64 lower-case hexadecimal characters

  friend bool operator==(const ProtectedActionIdentity&, const ProtectedActionIdentity&) = default;
};

// A stored action: what it is, and where its decision and its submission stand.
struct ProtectedActionRecord : ProtectedActionIdentity {
  ProtectedActionDecision decision = ProtectedActionDecision::Pending;
  ProtectedActionState state = ProtectedActionState::Pending;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ProtectedActionRecord&, const ProtectedActionRecord&) = default;
};

// The record writers stamp whole epoch seconds of the wall clock they are given; tests pass their own.

// Whether `from` may move to `to`: pending to approved, denied, cancelled or expired; approved to
// cancelled, expired or submitting; submitting to succeeded, failed or unknown. Nothing else.
bool is_protected_action_transition(ProtectedActionState from, ProtectedActionState to) noexcept;

// Validates the identity ("Invalid protected action identifier", "Protected action records require a
// digest, not account details or arguments", "Invalid protected action generation"; nothing touched),
// then inserts it pending/pending at the current time. A duplicate id is the database's error.
[[nodiscard]] Task<Status> create_protected_action(AppDatabase db, ProtectedActionIdentity identity,
                                                   std::shared_ptr<const Clock> clock = shared_real_clock());

// Compare-and-set of the state: "Invalid protected action transition" (pair not allowed, nothing
// touched) or "Protected action is no longer in the expected state" (no row in `expected`). Leaving
// pending sets the decision to the new state; `updated_at` never goes backwards.
[[nodiscard]] Task<Status> transition_protected_action(AppDatabase db, std::string id,
                                                       ProtectedActionState expected, ProtectedActionState next,
                                                       std::shared_ptr<const Clock> clock = shared_real_clock());

// Closes open records (one, or every one when `id` is none): pending and approved become cancelled
// (a pending decision becomes cancelled), submitting becomes unknown. Closed records stay as they are.
[[nodiscard]] Status cancel_open_integration_actions(Connection& conn, const std::optional<std::string>& id,
                                                     std::int64_t now);
[[nodiscard]] Task<Status> cancel_open_integration_actions(const AppDatabase& db, std::optional<std::string> id,
                                                           std::int64_t now);

// None when no row has the id; a stored text outside its enum, or a negative generation, fails.
[[nodiscard]] Result<std::optional<ProtectedActionRecord>> load_protected_action(Connection& conn, std::string_view id);
[[nodiscard]] Task<Result<std::optional<ProtectedActionRecord>>> load_protected_action(const AppDatabase& db,
                                                                                       std::string id);

// The outcome reporter handed the closed record's decision and final state.
using ProtectedActionOutcome = std::function<void(ProtectedActionDecision, ProtectedActionState)>;

// The background close of an action whose flow ended without settling its record: cancels it if still
// open ("Could not finalize an interrupted protected action record" on standard error when that
// fails), then re-reads it and reports its outcome; a failed or empty read ends silently.
Task<void> finalize_interrupted_protected_action(AppDatabase db, std::string id, ProtectedActionOutcome report,
                                                 std::shared_ptr<const Clock> clock = shared_real_clock());

}  // namespace tavrin::database::app
