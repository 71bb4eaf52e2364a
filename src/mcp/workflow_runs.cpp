#include "mcp/workflow_runs.hpp"

#include "database/app/models.hpp"
#include "database/connection.hpp"

namespace tavrin::mcp {

Result<std::int64_t> start_scheduled_run(database::Connection& conn, const database::app::ScheduledTask& task,
                                         const RunStart& start) {
  return database::with_immediate_transaction(conn, [&](database::Connection& c) -> Result<std::int64_t> {
    if (start.trigger == "manual") {
      TAVRIN_ASSIGN_OR_RETURN(auto supersede,
                              c.prepare("UPDATE scheduled_task_runs SET status='cancelled', error='Superseded by a "
                                        "manual run', finished_at=?2, retry_at=NULL WHERE task_id=?1 AND status IN "
                                        "('deferred','approval')"));
      TAVRIN_RETURN_IF_ERROR(supersede.bind(1, task.id));
      TAVRIN_RETURN_IF_ERROR(supersede.bind(2, start.started_at));
      TAVRIN_RETURN_IF_ERROR(supersede.run());
    }
    // SQLite's substr counts characters, so a long prompt is cut on a character boundary.
    TAVRIN_ASSIGN_OR_RETURN(
        auto insert,
        c.prepare("INSERT INTO scheduled_task_runs (task_id, started_at, finished_at, status, error, "
                  "analytics_context, task_title, workflow_name, trigger, retry_at, scheduled_at) VALUES (?1, ?2, "
                  "CASE WHEN ?3 IN ('running','deferred','approval') THEN NULL ELSE ?2 END, ?3, ?4, ?5, "
                  "CASE WHEN trim(?6) <> '' THEN ?6 ELSE substr(?7, 1, 60) END, ?8, ?9, ?10, ?11)"));
    TAVRIN_RETURN_IF_ERROR(insert.bind(1, task.id));
    TAVRIN_RETURN_IF_ERROR(insert.bind(2, start.started_at));
    TAVRIN_RETURN_IF_ERROR(insert.bind(3, start.status));
    TAVRIN_RETURN_IF_ERROR(insert.bind(4, start.error));
    TAVRIN_RETURN_IF_ERROR(insert.bind(5, start.analytics_context));
    TAVRIN_RETURN_IF_ERROR(insert.bind(6, task.title));
    TAVRIN_RETURN_IF_ERROR(insert.bind(7, task.prompt));
    TAVRIN_RETURN_IF_ERROR(insert.bind(8, task.workflow_name));
    TAVRIN_RETURN_IF_ERROR(insert.bind(9, start.trigger));
    TAVRIN_RETURN_IF_ERROR(insert.bind(10, start.retry_at));
    TAVRIN_RETURN_IF_ERROR(insert.bind(11, start.scheduled_at));
    TAVRIN_RETURN_IF_ERROR(insert.run());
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
