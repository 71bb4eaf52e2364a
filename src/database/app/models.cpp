#include "database/app/models.hpp"

#include <fmt/format.h>

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace models_detail {

using Json = nlohmann::ordered_json;

Json parse_model(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  Json model = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return model.is_discarded() ? Json(nullptr) : model;
}

// An automation's and a run's rows and interface forms alike.
constexpr auto kScheduledTaskFields = TAVRIN_RECORD_FIELDS(id, title, prompt, repeat, at_minutes, days_of_week, cron,
                                                           timezone, delivery, notify, agent_id, enabled, created_at,
                                                           updated_at, next_run_at, last_run_at, last_run_status,
                                                           last_error, workflow_name, execution_policy, example_id);

constexpr auto kScheduledRunFields = TAVRIN_RECORD_FIELDS(delivery, id, task_id, started_at, finished_at, status,
                                                          thread_id, error, task_title, workflow_name, trigger,
                                                          retry_at, summary, scheduled_at);

// A thread's interface form after its active run; its row is read by map_thread.
constexpr auto kThreadFields = TAVRIN_RECORD_FIELDS(scheduled_task_id, content_revision, last_read_revision, id, agent_id,
                                                    title, model, created_at, last_message_at, pinned, access_level,
                                                    workspace_path, approval_mode_id);

}  // namespace models_detail

using namespace models_detail;

Result<Thread> map_thread(const Statement& stmt) {
  RowReader row(stmt);
  Thread thread{
      .scheduled_task_id = row.has_column("resolved_scheduled_task_id") ? row.optional_text("resolved_scheduled_task_id")
                                                                        : row.optional_text("scheduled_task_id"),
      .content_revision = row.int64("content_revision"),
      .last_read_revision = row.int64("last_read_revision"),
      .id = row.text("id"),
      .agent_id = row.text("agent_id"),
      .title = row.text("title"),
      .model = parse_model(row.optional_text("model_json")),
      .created_at = row.int64("created_at"),
      .last_message_at = row.int64("last_message_at"),
      .pinned = row.flag("pinned"),
      .access_level = row.optional_text("access_level"),
      .workspace_path = row.optional_text("workspace_path"),
      .approval_mode_id = row.optional_text("approval_mode_id"),
  };
  TAVRIN_RETURN_IF_ERROR(row.status());
  return thread;
}

Result<ScheduledTask> map_scheduled_task(const Statement& stmt) {
  return read_record<ScheduledTask>(stmt, kScheduledTaskFields);
}

Result<ScheduledRun> map_scheduled_run(const Statement& stmt) {
  return read_record<ScheduledRun>(stmt, kScheduledRunFields);
}

nlohmann::ordered_json to_json(const Thread& thread) {
  Json json = Json::object();
  json["activeScheduledRun"] = thread.active_scheduled_run ? to_json(*thread.active_scheduled_run) : Json(nullptr);
  json.update(record_json(thread, kThreadFields));
  return json;
}

nlohmann::ordered_json to_json(const ScheduledTask& task) { return record_json(task, kScheduledTaskFields); }

nlohmann::ordered_json to_json(const ScheduledRun& run) { return record_json(run, kScheduledRunFields); }

Result<std::optional<ScheduledTask>> read_scheduled_task(Connection& conn, std::string_view task_id) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, prepare_bound(conn, fmt::format("SELECT {} FROM scheduled_tasks WHERE id=?1", kScheduledTaskColumns),
                               task_id));
  return first_row<ScheduledTask>(stmt, map_scheduled_task);
}

Task<Result<std::optional<ScheduledTask>>> read_scheduled_task(const AppDatabase& db, std::string task_id) {
  return db.call([task_id = std::move(task_id)](Connection& c) { return read_scheduled_task(c, task_id); });
}

Result<std::map<std::string, ScheduledRun>> list_open_thread_runs(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare(fmt::format("SELECT {} FROM scheduled_task_runs WHERE thread_id IS NOT NULL AND "
                                          "finished_at IS NULL",
                                          kScheduledRunColumns)));
  TAVRIN_ASSIGN_OR_RETURN(auto rows, collect_rows<ScheduledRun>(stmt, map_scheduled_run));
  std::map<std::string, ScheduledRun> runs;
  for (ScheduledRun& run : rows) {
    std::string thread_id = *run.thread_id;
    runs.insert_or_assign(std::move(thread_id), std::move(run));
  }
  return runs;
}

Task<Result<std::map<std::string, ScheduledRun>>> list_open_thread_runs(const AppDatabase& db) {
  return db.call([](Connection& c) { return list_open_thread_runs(c); });
}

}  // namespace tavrin::database::app
