#include "database/vault/radar_sync_runs.hpp"

#include "database/connection.hpp"

namespace tavrin::database::vault {

Result<std::int64_t> finish_sync_run(Connection& conn, const SyncRunCompletion& run) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("UPDATE radar_sync_runs SET finished_at = ?1, trigger = ?2, ok = ?3, "
                                                  "error = ?4, report_json = ?5 WHERE id = ?6"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, run.finished_at));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, run.trigger));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(3, std::int64_t{run.ok ? 1 : 0}));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(4, run.error));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(5, run.report_json));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(6, run.run_id));
  TAVRIN_RETURN_IF_ERROR(stmt.run());
  return conn.changes();
}

Task<Result<std::int64_t>> finish_sync_run(DatabaseHandle memory, SyncRunCompletion run) {
  auto finish = [run = std::move(run)](Connection& c) { return finish_sync_run(c, run); };
  co_return co_await memory.call(std::move(finish));
}

}  // namespace tavrin::database::vault
