#include "database/app/grants.hpp"

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

Result<std::optional<std::string>> get_artifact_grant_state(Connection& conn, std::string_view thread_id,
                                                            std::string_view artifact_id, std::string_view method) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT state FROM artifact_grants WHERE thread_id=?1 AND "
                                                   "artifact_id=?2 AND method=?3",
                                                   thread_id, artifact_id, method));
  return first_row<std::string>(stmt, [](RowReader& row) { return row.text("state"); });
}

Task<Result<std::optional<std::string>>> get_artifact_grant_state(const AppDatabase& db, std::string thread_id,
                                                                  std::string artifact_id, std::string method) {
  return db.call([thread_id = std::move(thread_id), artifact_id = std::move(artifact_id),
                  method = std::move(method)](Connection& c) {
    return get_artifact_grant_state(c, thread_id, artifact_id, method);
  });
}

Status upsert_artifact_grant(Connection& conn, std::string_view thread_id, std::string_view artifact_id,
                             std::string_view method, std::string_view state, std::int64_t updated_at) {
  return exec_bound(conn,
                    "INSERT INTO artifact_grants (thread_id, artifact_id, method, state, updated_at) VALUES "
                    "(?1,?2,?3,?4,?5) ON CONFLICT(thread_id, artifact_id, method) DO UPDATE SET "
                    "state=excluded.state, updated_at=excluded.updated_at",
                    thread_id, artifact_id, method, state, updated_at);
}

Task<Status> upsert_artifact_grant(const AppDatabase& db, std::string thread_id, std::string artifact_id,
                                   std::string method, std::string state, std::int64_t updated_at) {
  return db.call([thread_id = std::move(thread_id), artifact_id = std::move(artifact_id), method = std::move(method),
                  state = std::move(state), updated_at](Connection& c) {
    return upsert_artifact_grant(c, thread_id, artifact_id, method, state, updated_at);
  });
}

Result<std::vector<std::string>> list_granted_artifact_methods(Connection& conn, std::string_view thread_id,
                                                               std::string_view artifact_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(conn,
                                                   "SELECT method FROM artifact_grants WHERE thread_id=?1 AND "
                                                   "artifact_id=?2 AND state='granted' ORDER BY method",
                                                   thread_id, artifact_id));
  return collect_rows<std::string>(stmt, [](RowReader& row) { return row.text("method"); });
}

Task<Result<std::vector<std::string>>> list_granted_artifact_methods(const AppDatabase& db, std::string thread_id,
                                                                     std::string artifact_id) {
  return db.call([thread_id = std::move(thread_id), artifact_id = std::move(artifact_id)](Connection& c) {
    return list_granted_artifact_methods(c, thread_id, artifact_id);
  });
}

}  // namespace tavrin::database::app
