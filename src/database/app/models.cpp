#include "database/app/models.hpp"

#include <fmt/format.h>

#include "database/app/db.hpp"
#include "database/connection.hpp"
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
  RowReader row(stmt);
  ScheduledTask task{
      .id = row.text("id"),
      .title = row.text("title"),
      .prompt = row.text("prompt"),
      .repeat = row.text("repeat"),
      .at_minutes = row.optional_int64("at_minutes"),
      .days_of_week = row.optional_text("days_of_week"),
      .cron = row.optional_text("cron"),
      .timezone = row.text("timezone"),
      .delivery = row.text("delivery"),
      .notify = row.flag("notify"),
      .agent_id = row.optional_text("agent_id"),
      .enabled = row.flag("enabled"),
      .created_at = row.int64("created_at"),
      .updated_at = row.int64("updated_at"),
      .next_run_at = row.optional_int64("next_run_at"),
      .last_run_at = row.optional_int64("last_run_at"),
      .last_run_status = row.optional_text("last_run_status"),
      .last_error = row.optional_text("last_error"),
      .workflow_name = row.optional_text("workflow_name"),
      .execution_policy = row.text("execution_policy"),
      .example_id = row.optional_text("example_id"),
  };
  TAVRIN_RETURN_IF_ERROR(row.status());
  return task;
}

Result<ScheduledRun> map_scheduled_run(const Statement& stmt) {
  RowReader row(stmt);
  ScheduledRun run{
      .delivery = row.optional_text("delivery"),
      .id = row.int64("id"),
      .task_id = row.text("task_id"),
      .started_at = row.int64("started_at"),
      .finished_at = row.optional_int64("finished_at"),
      .status = row.text("status"),
      .thread_id = row.optional_text("thread_id"),
      .error = row.optional_text("error"),
      .task_title = row.text("task_title"),
      .workflow_name = row.optional_text("workflow_name"),
      .trigger = row.text("trigger"),
      .retry_at = row.optional_int64("retry_at"),
      .summary = row.optional_text("summary"),
      .scheduled_at = row.optional_int64("scheduled_at"),
  };
  TAVRIN_RETURN_IF_ERROR(row.status());
  return run;
}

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

nlohmann::ordered_json to_json(const ScheduledTask& task) {
  Json json = Json::object();
  json["id"] = task.id;
  json["title"] = task.title;
  json["prompt"] = task.prompt;
  json["repeat"] = task.repeat;
  json["atMinutes"] = or_null(task.at_minutes);
  json["daysOfWeek"] = or_null(task.days_of_week);
  json["cron"] = or_null(task.cron);
  json["timezone"] = task.timezone;
  json["delivery"] = task.delivery;
  json["notify"] = task.notify;
  json["agentId"] = or_null(task.agent_id);
  json["enabled"] = task.enabled;
  json["createdAt"] = task.created_at;
  json["updatedAt"] = task.updated_at;
  json["nextRunAt"] = or_null(task.next_run_at);
  json["lastRunAt"] = or_null(task.last_run_at);
  json["lastRunStatus"] = or_null(task.last_run_status);
  json["lastError"] = or_null(task.last_error);
  json["workflowName"] = or_null(task.workflow_name);
  json["executionPolicy"] = task.execution_policy;
  json["exampleId"] = or_null(task.example_id);
  return json;
}

nlohmann::ordered_json to_json(const ScheduledRun& run) {
  Json json = Json::object();
  json["delivery"] = or_null(run.delivery);
  json["id"] = run.id;
  json["taskId"] = run.task_id;
  json["startedAt"] = run.started_at;
  json["finishedAt"] = or_null(run.finished_at);
  json["status"] = run.status;
  json["threadId"] = or_null(run.thread_id);
  json["error"] = or_null(run.error);
  json["taskTitle"] = run.task_title;
  json["workflowName"] = or_null(run.workflow_name);
  json["trigger"] = run.trigger;
  json["retryAt"] = or_null(run.retry_at);
  json["summary"] = or_null(run.summary);
  json["scheduledAt"] = or_null(run.scheduled_at);
  return json;
}

Result<std::optional<ScheduledTask>> read_scheduled_task(Connection& conn, std::string_view task_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(fmt::format("SELECT {} FROM scheduled_tasks WHERE id=?1",
                                                              kScheduledTaskColumns)));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, task_id));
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
