#include "database/app/models.hpp"

#include <fmt/format.h>

#include "database/app/bound_statement.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/record_columns.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app {

namespace models_detail {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json parse_model(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  Json model = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return model.is_discarded() ? Json(nullptr) : model;
}

// An automation's and a run's rows and interface forms alike.
constexpr auto kScheduledTaskFields = [] {
  using S = ScheduledTask;
  return record_columns(
      record_column("id", &S::id), record_column("title", &S::title), record_column("prompt", &S::prompt),
      record_column("repeat", &S::repeat), record_column("at_minutes", &S::at_minutes),
      record_column("days_of_week", &S::days_of_week), record_column("cron", &S::cron),
      record_column("timezone", &S::timezone), record_column("delivery", &S::delivery),
      record_column("notify", &S::notify), record_column("agent_id", &S::agent_id),
      record_column("enabled", &S::enabled), record_column("created_at", &S::created_at),
      record_column("updated_at", &S::updated_at), record_column("next_run_at", &S::next_run_at),
      record_column("last_run_at", &S::last_run_at), record_column("last_run_status", &S::last_run_status),
      record_column("last_error", &S::last_error), record_column("workflow_name", &S::workflow_name),
      record_column("execution_policy", &S::execution_policy), record_column("example_id", &S::example_id));
}();

constexpr auto kScheduledRunFields = [] {
  using S = ScheduledRun;
  return record_columns(
      record_column("delivery", &S::delivery), record_column("id", &S::id), record_column("task_id", &S::task_id),
      record_column("started_at", &S::started_at), record_column("finished_at", &S::finished_at),
      record_column("status", &S::status), record_column("thread_id", &S::thread_id), record_column("error", &S::error),
      record_column("task_title", &S::task_title), record_column("workflow_name", &S::workflow_name),
      record_column("trigger", &S::trigger), record_column("retry_at", &S::retry_at),
      record_column("summary", &S::summary), record_column("scheduled_at", &S::scheduled_at));
}();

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

Result<ScheduledRun> map_scheduled_run(const Statement& stmt) { return read_record<ScheduledRun>(stmt, kScheduledRunFields); }

nlohmann::ordered_json to_json(const Thread& thread) {
  Json json = Json::object();
  json["activeScheduledRun"] = thread.active_scheduled_run ? to_json(*thread.active_scheduled_run) : Json(nullptr);
  json["scheduledTaskId"] = or_null(thread.scheduled_task_id);
  json["contentRevision"] = thread.content_revision;
  json["lastReadRevision"] = thread.last_read_revision;
  json["id"] = thread.id;
  json["agentId"] = thread.agent_id;
  json["title"] = thread.title;
  json["model"] = thread.model;
  json["createdAt"] = thread.created_at;
  json["lastMessageAt"] = thread.last_message_at;
  json["pinned"] = thread.pinned;
  json["accessLevel"] = or_null(thread.access_level);
  json["workspacePath"] = or_null(thread.workspace_path);
  json["approvalModeId"] = or_null(thread.approval_mode_id);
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
