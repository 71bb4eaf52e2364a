#include "mcp/workflow_runs.hpp"

#include "database/app/bound_statement.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"

namespace tavrin::mcp {

Result<std::int64_t> start_scheduled_run(database::Connection& conn, const database::app::ScheduledTask& task,
                                         const RunStart& start) {
  return database::with_immediate_transaction(conn, [&](database::Connection& c) -> Result<std::int64_t> {
    if (start.trigger == "manual") {
      TAVRIN_RETURN_IF_ERROR(database::app::scheduled::supersede_waiting_runs(c, task.id, start.started_at));
    }
    // SQLite's substr counts characters, so a long prompt is cut on a character boundary.
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "INSERT INTO scheduled_task_runs (task_id, started_at, finished_at, status, error, "
        "analytics_context, task_title, workflow_name, trigger, retry_at, scheduled_at) VALUES (?1, ?2, "
        "CASE WHEN ?3 IN ('running','deferred','approval') THEN NULL ELSE ?2 END, ?3, ?4, ?5, "
        "CASE WHEN trim(?6) <> '' THEN ?6 ELSE substr(?7, 1, 60) END, ?8, ?9, ?10, ?11)",
        task.id, start.started_at, start.status, start.error, start.analytics_context, task.title, task.prompt,
        task.workflow_name, start.trigger, start.retry_at, start.scheduled_at));
    return c.last_insert_rowid();
  });
}

std::string run_conflict_message(const Error& error) {
  if (error.what().find("UNIQUE constraint failed") != std::string::npos) {
    return "This automation already has a run in progress. Stop it or wait for it to finish.";
  }
  return error.what();
}

Status set_run_summary(database::Connection& conn, std::int64_t run_id, std::string_view summary) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("UPDATE scheduled_task_runs SET summary=?2 WHERE id=?1"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, run_id));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(2, summary));
  return stmt.run();
}

}  // namespace tavrin::mcp
