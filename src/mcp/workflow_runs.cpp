#include "mcp/workflow_runs.hpp"

#include "database/connection.hpp"

namespace tavrin::mcp {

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
