#include "database/app/integration_actions.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/control_characters.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/app/model_choices_and_action_state.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace integration_actions_detail {

constexpr std::array<std::string_view, 9> kStateTexts = {"pending",    "approved",  "denied", "cancelled", "expired",
                                                         "submitting", "succeeded", "failed", "unknown"};

// 1 to 256 bytes, no control character.
bool is_valid_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 256 && !has_control_character(text);
}

bool is_valid_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error conversion_error(int index, std::string_view what) {
  return Error(fmt::format("Conversion error from type {} at index: {}", what, index));
}

Result<ProtectedActionRecord> map_action(const Statement& row) {
  ProtectedActionRecord record;
  std::int64_t generation = 0;
  TAVRIN_RETURN_IF_ERROR(read_columns(row, 0, record.id, record.run_id, record.connection_id, generation));
  if (generation < 0) return fail(conversion_error(3, "Integer"));
  record.connection_generation = static_cast<std::uint64_t>(generation);
  std::string decision;
  TAVRIN_RETURN_IF_ERROR(read_columns(row, 4, record.provider_id, record.operation, record.action_digest, decision));
  auto parsed_decision = parse_protected_action_decision(decision);
  if (!parsed_decision) return fail(conversion_error(7, "Text"));
  record.decision = *parsed_decision;
  TAVRIN_ASSIGN_OR_RETURN(std::string state, row.get_text(8));
  auto parsed_state = parse_protected_action_state(state);
  if (!parsed_state) return fail(conversion_error(8, "Text"));
  record.state = *parsed_state;
  TAVRIN_RETURN_IF_ERROR(read_columns(row, 9, record.created_at, record.updated_at));
  return record;
}

std::int64_t epoch_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace integration_actions_detail

using namespace integration_actions_detail;

std::string_view to_text(ProtectedActionState state) noexcept { return kStateTexts[static_cast<std::size_t>(state)]; }
std::string_view to_text(ProtectedActionDecision decision) noexcept {
  return kStateTexts[static_cast<std::size_t>(decision)];
}

std::optional<ProtectedActionState> parse_protected_action_state(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<ProtectedActionState>(i);
  }
  return std::nullopt;
}

std::optional<ProtectedActionDecision> parse_protected_action_decision(std::string_view text) noexcept {
  for (std::size_t i = 0; i < 5; ++i) {
    if (kStateTexts[i] == text) return static_cast<ProtectedActionDecision>(i);
  }
  return std::nullopt;
}

bool is_protected_action_transition(ProtectedActionState from, ProtectedActionState to) noexcept {
  using S = ProtectedActionState;
  switch (from) {
    case S::Pending:
      return to == S::Approved || to == S::Denied || to == S::Cancelled || to == S::Expired;
    case S::Approved:
      return to == S::Cancelled || to == S::Expired || to == S::Submitting;
    case S::Submitting:
      return to == S::Succeeded || to == S::Failed || to == S::Unknown;
    default:
      return false;
  }
}

Task<Status> create_protected_action(AppDatabase db, ProtectedActionIdentity identity,
                                     std::shared_ptr<const Clock> clock) {
  for (std::string_view field :
       {identity.id, identity.run_id, identity.connection_id, identity.provider_id, identity.operation}) {
    if (!is_valid_identifier(field)) co_return fail("Invalid protected action identifier");
  }
  if (!is_valid_digest(identity.action_digest)) {
    co_return fail("Protected action records require a digest, not account details or arguments");
  }
  if (identity.connection_generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return fail("Invalid protected action generation");
  }
  const std::int64_t now = epoch_seconds(*clock);
  auto insert = [identity = std::move(identity), now](Connection& c) {
    return exec_bound(c,
                      "INSERT INTO integration_actions (id,run_id,connection_id,connection_generation,provider_id,"
                      "operation,action_digest,decision,state,created_at,updated_at) VALUES "
                      "(?1,?2,?3,?4,?5,?6,?7,'pending','pending',?8,?8)",
                      identity.id, identity.run_id, identity.connection_id,
                      static_cast<std::int64_t>(identity.connection_generation), identity.provider_id,
                      identity.operation, identity.action_digest, now);
  };
  co_return co_await db.call(std::move(insert));
}

Task<Status> transition_protected_action(AppDatabase db, std::string id, ProtectedActionState expected,
                                         ProtectedActionState next, std::shared_ptr<const Clock> clock) {
  const std::int64_t now = epoch_seconds(*clock);
  if (!is_protected_action_transition(expected, next)) co_return fail("Invalid protected action transition");
  Task<Result<std::int64_t>> update = set_protected_action_state(db, std::move(id), expected, next, now);
  auto changed = co_await std::move(update);
  if (!changed) co_return fail(std::move(changed).error());
  if (*changed != 1) co_return fail("Protected action is no longer in the expected state");
  co_return Status{};
}

Status cancel_open_integration_actions(Connection& conn, const std::optional<std::string>& id, std::int64_t now) {
  return exec_bound(conn,
                    "UPDATE integration_actions SET state=CASE WHEN state='submitting' THEN 'unknown' ELSE 'cancelled' "
                    "END, decision=CASE WHEN decision='pending' THEN 'cancelled' ELSE decision END, "
                    "updated_at=MAX(updated_at,?1) WHERE state IN ('pending','approved','submitting') AND (?2 IS NULL "
                    "OR id=?2)",
                    now, id);
}

Task<Status> cancel_open_integration_actions(const AppDatabase& db, std::optional<std::string> id, std::int64_t now) {
  return db.call([id = std::move(id), now](Connection& c) { return cancel_open_integration_actions(c, id, now); });
}

Result<std::optional<ProtectedActionRecord>> load_protected_action(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt,
                          prepare_bound(conn,
                                        "SELECT id,run_id,connection_id,connection_generation,provider_id,operation,"
                                        "action_digest, decision,state,created_at,updated_at FROM integration_actions "
                                        "WHERE id=?1",
                                        id));
  return first_row<ProtectedActionRecord>(stmt, map_action);
}

Task<Result<std::optional<ProtectedActionRecord>>> load_protected_action(const AppDatabase& db, std::string id) {
  return db.call([id = std::move(id)](Connection& c) { return load_protected_action(c, id); });
}

Task<void> finalize_interrupted_protected_action(AppDatabase db, std::string id, ProtectedActionOutcome report,
                                                 std::shared_ptr<const Clock> clock) {
  const std::int64_t now = epoch_seconds(*clock);
  Status cancelled = co_await cancel_open_integration_actions(db, id, now);
  if (!cancelled) {
    std::fputs("Could not finalize an interrupted protected action record\n", stderr);
    co_return;
  }
  auto loaded = co_await load_protected_action(db, std::move(id));
  if (!loaded || !*loaded) co_return;
  if (report) report((*loaded)->decision, (*loaded)->state);
}

}  // namespace tavrin::database::app
