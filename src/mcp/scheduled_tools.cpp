#include "mcp/scheduled_tools.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/connection.hpp"
#include "mcp/tool_results.hpp"

namespace tavrin::mcp {

namespace {

using database::app::ScheduledTask;

Result<std::vector<ScheduledTask>> list_scheduled_tasks(database::Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare(fmt::format("SELECT {} FROM scheduled_tasks ORDER BY enabled DESC, next_run_at IS NULL, "
                                          "next_run_at ASC, created_at DESC",
                                          database::app::kScheduledTaskColumns)));
  std::vector<ScheduledTask> tasks;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return tasks;
    TAVRIN_ASSIGN_OR_RETURN(ScheduledTask task, database::app::map_scheduled_task(stmt));
    tasks.push_back(std::move(task));
  }
}

}  // namespace

Task<ToolOutcome> scheduled_list_tool(nlohmann::json /*arguments*/) {
  auto db = co_await database::app::open_app_database();
  if (!db) co_return std::unexpected(db.error().what());
  auto tasks = co_await db->call([](database::Connection& conn) { return list_scheduled_tasks(conn); });
  if (!tasks) co_return std::unexpected(tasks.error().what());
  nlohmann::json listed = nlohmann::json::array();
  for (const ScheduledTask& task : *tasks) listed.push_back(scheduled_task_json(task));
  co_return nlohmann::json{{"tasks", std::move(listed)}};
}

}  // namespace tavrin::mcp
