#include "database/app/model_choices_and_action_state.hpp"

#include "database/app/bound_statement.hpp"
#include "database/app/chat.hpp"
#include "database/app/db.hpp"

namespace tavrin::database::app {

Task<Result<std::vector<std::string>>> recent_thread_model_choices(const AppDatabase& db, std::int64_t limit) {
  return list_recent_thread_models(db, limit);
}

Result<std::int64_t> set_protected_action_state(Connection& conn, std::string_view id, ProtectedActionState expected,
                                                ProtectedActionState next, std::int64_t updated_at) {
  return run_bound(conn,
                   "UPDATE integration_actions SET state=?3, decision=CASE WHEN state='pending' THEN ?3 ELSE decision "
                   "END, updated_at=MAX(updated_at,?4) WHERE id=?1 AND state=?2",
                   id, to_text(expected), to_text(next), updated_at);
}

Task<Result<std::int64_t>> set_protected_action_state(const AppDatabase& db, std::string id,
                                                      ProtectedActionState expected, ProtectedActionState next,
                                                      std::int64_t updated_at) {
  return db.call([id = std::move(id), expected, next, updated_at](Connection& c) {
    return set_protected_action_state(c, id, expected, next, updated_at);
  });
}

}  // namespace tavrin::database::app
