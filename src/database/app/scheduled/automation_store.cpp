#include "database/app/scheduled/automation_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/app/analytics_outbox.hpp"
#include "database/app/bound_statement.hpp"
#include "database/app/models.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::app::scheduled {

namespace {

using database::Connection;
using database::RowReader;
using database::app::ScheduledRun;
using database::app::ScheduledTask;

// An automation's or a run's select list from its table, then `rest` (the WHERE and ORDER clauses), its
// parameters bound in order.
template <class... Args>
Result<database::Statement> select_runs(Connection& conn, std::string_view rest, const Args&... args) {
  return database::app::prepare_bound(
      conn, fmt::format("SELECT {} FROM scheduled_task_runs {}", database::app::kScheduledRunColumns, rest), args...);
}
template <class... Args>
Result<database::Statement> select_tasks(Connection& conn, std::string_view rest, const Args&... args) {
  return database::app::prepare_bound(
      conn, fmt::format("SELECT {} FROM scheduled_tasks {}", database::app::kScheduledTaskColumns, rest), args...);
}

// A run's start and the analytics context it recorded, as "SELECT started_at, analytics_context" reads them.
using StartedRun = std::pair<std::int64_t, std::optional<std::string>>;
StartedRun run_start(RowReader& row) { return StartedRun{row.int64("started_at"), row.optional_text("analytics_context")}; }

std::int64_t saturating_elapsed(std::int64_t now, std::int64_t started_at) {
  if (started_at >= now) return 0;
  if (started_at < 0 && now > std::numeric_limits<std::int64_t>::max() + started_at) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return now - started_at;
}

database::app::QueuedAnalyticsEvent run_analytics_event(const RunAnalytics& analytics, std::string name,
                                                        std::int64_t at) {
  database::app::QueuedAnalyticsEvent event;
  event.event = std::move(name);
  event.context = analytics.context;
  event.created_at = at;
  event.properties = {{"scheduled_run_id", analytics.run_id},
                      {"trigger", analytics.trigger},
                      {"schedule_kind", analytics.schedule_kind},
                      {"delivery", analytics.delivery}};
  return event;
}

Status run_statement(Connection& conn, std::string_view sql, std::string_view id, std::optional<std::int64_t> now) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
  if (now) TAVRIN_RETURN_IF_ERROR(stmt.bind(2, *now));
  return stmt.run();
}

Status queue_cancelled_runs(Connection& conn, std::string_view id, std::int64_t now,
                            std::string_view effective_locale) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT started_at, analytics_context FROM scheduled_task_runs "
                                                  "WHERE task_id=?1 AND status='running'"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
  TAVRIN_ASSIGN_OR_RETURN(auto running, database::collect_rows<StartedRun>(stmt, run_start));
  for (auto& [started_at, context_text] : running) {
    std::optional<RunAnalytics> analytics = parse_run_analytics(context_text);
    if (!analytics) continue;
    database::app::QueuedAnalyticsEvent event = run_analytics_event(*analytics, "scheduled_run_cancelled", now);
    event.properties["duration_ms"] = saturating_elapsed(now, started_at);
    event.properties["cancel_source"] = "task_deleted";
    TAVRIN_RETURN_IF_ERROR(database::app::enqueue_analytics_event(conn, event, effective_locale));
  }
  return {};
}

}  // namespace

RunAnalytics new_run_analytics(const database::app::CaptureContext& context, const ScheduledTask& task, bool manual) {
  return RunAnalytics{.run_id = new_uuid_v4(),
                      .context = context,
                      .trigger = manual ? "manual" : "schedule",
                      .schedule_kind = task.repeat,
                      .delivery = task.delivery};
}

std::string serialize_run_analytics(const RunAnalytics& analytics) {
  nlohmann::ordered_json out;
  out["run_id"] = analytics.run_id;
  out["context"] = database::app::capture_context_value(analytics.context);
  out["trigger"] = analytics.trigger;
  out["schedule_kind"] = analytics.schedule_kind;
  out["delivery"] = analytics.delivery;
  return out.dump();
}

Result<RunAnalytics> read_run_analytics(std::string_view text) {
  // A key written twice is refused among the record's own members and the context's; inside a value the
  // reader skips, a repeat is none of its business.
  std::vector<RepeatedKey> repeated;
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json value, parse_json_noting_repeats(text, repeated));
  const std::string context_place = value.is_array() ? "1" : "context";
  for (const RepeatedKey& again : repeated) {
    const bool own = again.object.empty() && value.is_object();
    const bool of_context = again.object.size() == 1 && again.object.front() == context_place;
    if (own || of_context) return fail(fmt::format("duplicate field `{}`", again.key));
  }
  // The required fields in their written order; the record may also come as an array of the five values.
  // Other keys are ignored (records of earlier versions also kept the interface language).
  static constexpr const char* kFields[5] = {"run_id", "context", "trigger", "schedule_kind", "delivery"};
  const nlohmann::json* found[5] = {};
  if (value.is_array()) {
    if (value.size() != 5) return fail(fmt::format("invalid length {}, expected 5 elements", value.size()));
    for (std::size_t i = 0; i < 5; ++i) found[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) return fail(fmt::format("missing field `{}`", kFields[i]));
      found[i] = &*it;
    }
  } else {
    return fail(std::string("expected an object"));
  }
  std::string texts[5];
  for (std::size_t i = 0; i < 5; ++i) {
    if (i == 1) continue;
    if (!found[i]->is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", kFields[i]));
    texts[i] = found[i]->get<std::string>();
  }
  TAVRIN_ASSIGN_OR_RETURN(database::app::CaptureContext context, database::app::read_capture_context_json(*found[1]));
  return RunAnalytics{std::move(texts[0]), std::move(context), std::move(texts[2]), std::move(texts[3]),
                      std::move(texts[4])};
}

std::optional<RunAnalytics> parse_run_analytics(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Result<RunAnalytics> read = read_run_analytics(*text);
  if (!read) {
    print_stderr_line("scheduler: invalid run analytics context: " + read.error().what());
    return std::nullopt;
  }
  return std::move(*read);
}

Status supersede_waiting_runs(Connection& conn, std::string_view task_id, std::int64_t at) {
  return run_statement(conn,
                       "UPDATE scheduled_task_runs SET status='cancelled', retry_at=NULL, finished_at=?2, "
                       "error='Superseded by a manual run' WHERE task_id=?1 AND status IN ('deferred','approval')",
                       task_id, at);
}

Result<std::int64_t> start_scheduled_run(Connection& conn, const RunStart& start) {
  const std::optional<std::string> context =
      start.analytics ? std::optional<std::string>(serialize_run_analytics(*start.analytics)) : std::nullopt;
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Result<std::int64_t> {
    const bool unfinished = start.status == "running" || start.status == "deferred" || start.status == "approval";
    if (start.manual && unfinished) {
      TAVRIN_RETURN_IF_ERROR(supersede_waiting_runs(c, start.task_id, start.started_at));
    }
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "INSERT INTO scheduled_task_runs (task_id, started_at, status, analytics_context, task_title, "
        "workflow_name, trigger, scheduled_at, retry_at, error, finished_at, delivery) SELECT id, ?2, ?3, ?4, "
        "CASE WHEN trim(title)='' THEN substr(prompt,1,60) ELSE title END, workflow_name, ?5, ?6, ?7, ?8, "
        "CASE WHEN ?3 IN ('running','deferred','approval') THEN NULL ELSE ?2 END, delivery FROM "
        "scheduled_tasks WHERE id=?1",
        start.task_id, start.started_at, start.status, context,
        std::string_view(start.manual ? "manual" : "schedule"), start.scheduled_at, start.retry_at, start.error));
    if (c.changes() == 0) return fail("Query returned no rows");
    const std::int64_t run_id = c.last_insert_rowid();
    if (start.analytics) {
      TAVRIN_RETURN_IF_ERROR(database::app::enqueue_analytics_event(
          c, run_analytics_event(*start.analytics, "scheduled_run_started", start.started_at), start.effective_locale));
    }
    return run_id;
  });
}

Status set_run_summary(Connection& conn, std::int64_t run_id, std::string_view summary) {
  return database::app::exec_bound(conn, "UPDATE scheduled_task_runs SET summary=?2 WHERE id=?1", run_id, summary);
}

Status cancel_waiting_runs(Connection& conn, std::string_view task_id, std::int64_t now, std::string_view error) {
  return database::app::exec_bound(conn,
                                   "UPDATE scheduled_task_runs SET status='cancelled', retry_at=NULL, "
                                   "finished_at=?2, error=?3 WHERE task_id=?1 AND status IN "
                                   "('deferred','approval')",
                                   task_id, now, error);
}

Result<std::optional<ScheduledRun>> latest_run_for_thread(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, select_runs(conn,
                                                 "WHERE thread_id=?1 AND EXISTS (SELECT 1 FROM threads WHERE id=?1) "
                                                 "ORDER BY id DESC LIMIT 1",
                                                 thread_id));
  return database::first_row<ScheduledRun>(stmt, database::app::map_scheduled_run);
}

Result<std::vector<ScheduledRun>> list_due_waiting_runs(Connection& conn, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, select_runs(conn, "WHERE status IN ('deferred','approval') AND retry_at<=?1 ORDER BY id", now));
  return database::collect_rows<ScheduledRun>(stmt, database::app::map_scheduled_run);
}

Result<std::vector<ScheduledTask>> list_due_tasks(Connection& conn, std::int64_t now) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, select_tasks(conn, "WHERE enabled=1 AND next_run_at IS NOT NULL AND next_run_at <= ?1", now));
  return database::collect_rows<ScheduledTask>(stmt, database::app::map_scheduled_task);
}

Result<bool> set_next_run(Connection& conn, std::string_view task_id, std::optional<std::int64_t> expected_next_run_at,
                          std::int64_t expected_updated_at, std::optional<std::int64_t> next_run_at) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "UPDATE scheduled_tasks SET next_run_at=?3 WHERE id=?1 AND "
      "next_run_at=?2 AND updated_at=?4 AND enabled=1",
      task_id, expected_next_run_at, next_run_at, expected_updated_at));
  return conn.changes() == 1;
}

Result<std::int64_t> pull_back_waiting_runs(Connection& conn, std::int64_t now, std::int64_t defer_ms,
                                            std::int64_t approval_ms) {
  return database::app::run_bound(
      conn,
      "UPDATE scheduled_task_runs SET retry_at=?1+CASE status WHEN 'approval' THEN ?3 ELSE ?2 END "
      "WHERE status IN ('deferred','approval') AND retry_at>?1+CASE status WHEN 'approval' THEN ?3 ELSE ?2 END",
      now, defer_ms, approval_ms);
}

Result<std::optional<std::int64_t>> latest_scheduled_occurrence(Connection& conn, std::string_view task_id,
                                                                std::int64_t not_after) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, database::app::prepare_bound(conn,
                                                                  "SELECT MAX(scheduled_at) FROM scheduled_task_runs "
                                                                  "WHERE task_id=?1 AND trigger='schedule' AND "
                                                                  "scheduled_at<=?2",
                                                                  task_id, not_after));
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  return stmt.get_optional_int64(0);
}

Status record_schedule_error(Connection& conn, std::string_view task_id, std::int64_t now, std::string_view error) {
  return database::app::exec_bound(conn,
                                   "UPDATE scheduled_tasks SET last_run_at=?2, last_run_status='error', "
                                   "last_error=?3 WHERE id=?1",
                                   task_id, now, error);
}

Result<std::int64_t> reconcile_interrupted(Connection& conn, std::int64_t now, std::string_view effective_locale) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Result<std::int64_t> {
    TAVRIN_ASSIGN_OR_RETURN(auto read,
                            c.prepare("SELECT analytics_context FROM scheduled_task_runs WHERE status='running'"));
    TAVRIN_ASSIGN_OR_RETURN(auto contexts, database::collect_rows<std::optional<std::string>>(read, [](RowReader& row) {
                              return row.optional_text("analytics_context");
                            }));
    for (const auto& text : contexts) {
      std::optional<RunAnalytics> analytics = parse_run_analytics(text);
      if (!analytics) continue;
      database::app::QueuedAnalyticsEvent event = run_analytics_event(*analytics, "scheduled_run_completed", now);
      event.properties["status"] = "interrupted";
      event.properties["failure_type"] = "app_closed";
      TAVRIN_RETURN_IF_ERROR(database::app::enqueue_analytics_event(c, event, effective_locale));
    }
    TAVRIN_RETURN_IF_ERROR(c.exec(
        "INSERT INTO thread_errors (thread_id,error) SELECT thread_id,'The app closed before the run finished.' FROM "
        "scheduled_task_runs WHERE status='running' AND thread_id IN (SELECT id FROM threads) ON CONFLICT(thread_id) DO "
        "UPDATE SET error=excluded.error"));
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "UPDATE scheduled_tasks SET last_run_at=?1, last_run_status='interrupted', "
        "last_error='The app closed before the run finished.' WHERE id IN ( "
        "SELECT DISTINCT task_id FROM scheduled_task_runs WHERE status='running' )",
        now));
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "UPDATE scheduled_task_runs SET status='interrupted', error='The app "
        "closed before the run finished.', finished_at=?1 WHERE "
        "status='running'",
        now));
    const auto interrupted = static_cast<std::int64_t>(c.changes());
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "UPDATE scheduled_task_runs SET status='skipped', error='App closed "
        "before execution', finished_at=?1, retry_at=NULL WHERE status IN "
        "('deferred','approval')",
        now));
    return interrupted;
  });
}

Result<std::vector<ScheduledTask>> list_scheduled_tasks(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, select_tasks(conn, "ORDER BY enabled DESC, next_run_at IS NULL, next_run_at ASC, created_at DESC"));
  return database::collect_rows<ScheduledTask>(stmt, database::app::map_scheduled_task);
}

Status upsert_scheduled_task(Connection& conn, const ScheduledTask& task) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "INSERT INTO scheduled_tasks (id, title, prompt, repeat, at_minutes, days_of_week, cron, timezone, "
        "delivery, notify, agent_id, enabled, created_at, updated_at, next_run_at, workflow_name, "
        "execution_policy, example_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
        "ON CONFLICT(id) DO UPDATE SET title=excluded.title, prompt=excluded.prompt, repeat=excluded.repeat, "
        "at_minutes=excluded.at_minutes, days_of_week=excluded.days_of_week, cron=excluded.cron, "
        "timezone=excluded.timezone, delivery=excluded.delivery, notify=excluded.notify, "
        "agent_id=excluded.agent_id, enabled=excluded.enabled, updated_at=excluded.updated_at, "
        "next_run_at=excluded.next_run_at, workflow_name=excluded.workflow_name, "
        "execution_policy=excluded.execution_policy",
        task.id, task.title, task.prompt, task.repeat, task.at_minutes, task.days_of_week, task.cron, task.timezone,
        task.delivery, task.notify ? 1 : 0, task.agent_id, task.enabled ? 1 : 0, task.created_at, task.updated_at,
        task.next_run_at, task.workflow_name, task.execution_policy, task.example_id));
    return run_statement(c,
                         "UPDATE scheduled_task_runs SET status='cancelled', retry_at=NULL, finished_at=?2, "
                         "error='Automation edited' WHERE task_id=?1 AND status IN ('deferred','approval')",
                         task.id, task.updated_at);
  });
}

Status set_scheduled_task_enabled(Connection& conn, std::string_view id, bool enabled,
                                  std::optional<std::int64_t> next_run_at, std::int64_t now) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "UPDATE scheduled_tasks SET enabled=?2, next_run_at=?3, updated_at=?4, "
        "paused_at=CASE WHEN ?2 THEN NULL ELSE COALESCE(paused_at, ?4) END "
        "WHERE id=?1",
        id, enabled ? 1 : 0, next_run_at, now));
    if (enabled) return Status{};
    return run_statement(c,
                         "UPDATE scheduled_task_runs SET status='cancelled', finished_at=?2, retry_at=NULL, "
                         "error='Schedule paused' WHERE task_id=?1 AND status IN ('deferred','approval')",
                         id, now);
  });
}

Status delete_scheduled_task(Connection& conn, std::string_view id, std::int64_t now,
                             std::string_view effective_locale) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Status {
    // The executing runs are read before the statements below finish or delete them.
    TAVRIN_RETURN_IF_ERROR(queue_cancelled_runs(c, id, now, effective_locale));
    TAVRIN_RETURN_IF_ERROR(run_statement(c,
                                         "INSERT INTO thread_errors (thread_id,error) SELECT thread_id,'Automation "
                                         "deleted' FROM scheduled_task_runs WHERE task_id=?1 AND finished_at IS NULL "
                                         "AND thread_id IN (SELECT id FROM threads) ON CONFLICT(thread_id) DO UPDATE "
                                         "SET error=excluded.error",
                                         id, std::nullopt));
    TAVRIN_RETURN_IF_ERROR(run_statement(c,
                                         "UPDATE scheduled_task_runs SET status='cancelled', error='Automation "
                                         "deleted', finished_at=?2, retry_at=NULL WHERE task_id=?1 AND thread_id IS "
                                         "NOT NULL AND status IN ('running','deferred','approval')",
                                         id, now));
    TAVRIN_RETURN_IF_ERROR(run_statement(c,
                                         "DELETE FROM scheduled_task_runs WHERE task_id=?1 AND status IN "
                                         "('running','deferred','approval')",
                                         id, std::nullopt));
    return run_statement(c, "DELETE FROM scheduled_tasks WHERE id=?1", id, std::nullopt);
  });
}

Result<std::vector<std::int64_t>> running_run_ids(Connection& conn, std::string_view task_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id FROM scheduled_task_runs WHERE task_id=?1 AND "
                                                  "status='running' AND finished_at IS NULL ORDER BY id"));
  TAVRIN_RETURN_IF_ERROR(stmt.bind(1, task_id));
  std::vector<std::int64_t> ids;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return ids;
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t id, stmt.get_int64(0));
    ids.push_back(id);
  }
}

Result<std::optional<database::app::ScheduledRun>> get_scheduled_run(Connection& conn, std::int64_t run_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, select_runs(conn, "WHERE id=?1", run_id));
  return database::first_row<ScheduledRun>(stmt, database::app::map_scheduled_run);
}

Result<std::vector<database::app::ScheduledRun>> list_task_runs(Connection& conn, std::string_view task_id,
                                                                     std::int64_t limit,
                                                                     std::optional<std::int64_t> before_id) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, select_runs(conn, "WHERE task_id=?1 AND (?3 IS NULL OR id < ?3) ORDER BY id DESC LIMIT ?2", task_id,
                             limit, before_id));
  return database::collect_rows<ScheduledRun>(stmt, database::app::map_scheduled_run);
}

Result<std::vector<database::app::ScheduledRun>> list_recent_runs(Connection& conn,
                                                                  const std::optional<std::string>& task_id,
                                                                  std::int64_t limit) {
  return list_automation_runs(conn, task_id, limit, true, true);
}

Result<std::vector<ScheduledRun>> list_automation_runs(Connection& conn, const std::optional<std::string>& task_id,
                                                       std::int64_t limit, bool prompt_runs, bool workflow_runs) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, select_runs(conn,
                                                 "WHERE (?1 IS NULL OR task_id=?1) AND ((workflow_name IS NULL AND ?3) "
                                                 "OR (workflow_name IS NOT NULL AND ?4)) ORDER BY finished_at IS NULL "
                                                 "DESC, id DESC LIMIT ?2",
                                                 task_id, limit, prompt_runs ? 1 : 0, workflow_runs ? 1 : 0));
  return database::collect_rows<ScheduledRun>(stmt, database::app::map_scheduled_run);
}

Result<bool> transition_scheduled_run(Connection& conn, std::int64_t run_id, std::string_view from,
                                      std::string_view to, std::optional<std::int64_t> retry_at,
                                      std::optional<std::string> error, std::int64_t now) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "UPDATE scheduled_task_runs SET status=?3, retry_at=?4, error=?5 WHERE id=?1 AND "
      "status=?2 AND finished_at IS NULL AND (?2!='approval' OR ?3!='running' OR "
      "retry_at>?6)",
      run_id, from, to, retry_at, error, now));
  return conn.changes() == 1;
}

Result<database::app::ScheduledTask> ensure_workflow_task(Connection& conn, std::string_view name,
                                                          std::string_view title, std::int64_t now,
                                                          std::string_view timezone) {
  const std::string id = "workflow:" + std::string(name);
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "INSERT OR IGNORE INTO scheduled_tasks (id,title,prompt,repeat,timezone,created_at,"
      "updated_at,workflow_name) VALUES (?1,?2,'','manual',?5,?3,?3,?4)",
      id, title, now, name, timezone));
  TAVRIN_ASSIGN_OR_RETURN(auto read, select_tasks(conn, "WHERE workflow_name=?1", name));
  TAVRIN_ASSIGN_OR_RETURN(auto task, database::first_row<ScheduledTask>(read, database::app::map_scheduled_task));
  // Only an id taken by an automation of another workflow leaves the name without one.
  if (!task) return fail("Query returned no rows");
  return std::move(*task);
}

Status rename_workflow_tasks(Connection& conn, std::string_view workflow_name, std::string_view title,
                               std::int64_t now) {
  return database::app::exec_bound(conn, "UPDATE scheduled_tasks SET title=?2, updated_at=?3 WHERE workflow_name=?1",
                                   workflow_name, title, now);
}

Status dismiss_task_attention(Connection& conn, std::string_view task_id, std::int64_t failed_at) {
  return database::app::exec_bound(conn,
                                   "UPDATE scheduled_tasks SET attention_dismissed_at=?2 WHERE id=?1 AND "
                                   "last_run_at=?2 AND last_run_status IN ('error','partial','unknown','interrupted')",
                                   task_id, failed_at);
}

Status acknowledge_examples(Connection& conn, const std::vector<std::string>& example_ids, std::int64_t now) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("UPDATE automation_example_receipts SET announced_at=?2 WHERE "
                                                 "example_id=?1 AND announced_at IS NULL"));
    for (const std::string& id : example_ids) {
      stmt.reset();
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(2, now));
      TAVRIN_RETURN_IF_ERROR(stmt.run());
    }
    return Status{};
  });
}

Result<bool> finish_scheduled_run(Connection& conn, std::string_view task_id, std::int64_t run_id,
                                  const RunFinish& finish) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(
        auto find,
        database::app::prepare_bound(c,
                                     "SELECT started_at, analytics_context FROM scheduled_task_runs WHERE id=?1 AND "
                                     "task_id=?2 AND status IN ('running','deferred','approval') AND (?3=0 OR "
                                     "status!='running') AND (?4=0 OR retry_at<=?5)",
                                     run_id, task_id));
    TAVRIN_RETURN_IF_ERROR(find.bind(3, finish.pending_only ? 1 : 0));
    TAVRIN_RETURN_IF_ERROR(find.bind(4, finish.due_only ? 1 : 0));
    TAVRIN_RETURN_IF_ERROR(find.bind(5, finish.finished_at));
    TAVRIN_ASSIGN_OR_RETURN(auto found, database::first_row<StartedRun>(find, run_start));
    if (!found) return false;
    const auto& [started_at, context_text] = *found;
    if (std::optional<RunAnalytics> analytics = parse_run_analytics(context_text)) {
      database::app::QueuedAnalyticsEvent event =
          run_analytics_event(*analytics, "scheduled_run_completed", finish.finished_at);
      const std::string status = finish.status == "ok"      ? std::string("success")
                                 : finish.status == "error" ? std::string("failure")
                                                            : finish.status;
      event.properties["duration_ms"] = saturating_elapsed(finish.finished_at, started_at);
      event.properties["status"] = status;
      if (finish.failure_type && finish.status != "ok") event.properties["failure_type"] = *finish.failure_type;
      TAVRIN_RETURN_IF_ERROR(database::app::enqueue_analytics_event(c, event, finish.effective_locale));
    }
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "UPDATE scheduled_task_runs SET status=?2, thread_id=CASE WHEN EXISTS (SELECT 1 FROM "
        "threads WHERE id=COALESCE(?3,scheduled_task_runs.thread_id)) THEN COALESCE(?3,thread_id) "
        "ELSE NULL END, error=?4, finished_at=?5, retry_at=NULL WHERE id=?1",
        run_id, finish.status, finish.thread_id, finish.error, finish.finished_at));
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c,
        "UPDATE scheduled_tasks SET last_run_at=?2, last_run_status=?3, "
        "last_error=?4 WHERE id=?1 AND ?3 NOT IN ('skipped','cancelled')",
        task_id, finish.finished_at, finish.status, finish.error));
    return true;
  });
}

Result<int> seed_automation_examples(Connection& conn, const std::vector<ScheduledTask>& examples) {
  TAVRIN_ASSIGN_OR_RETURN(auto receipts, conn.prepare("SELECT example_id FROM automation_example_receipts"));
  TAVRIN_ASSIGN_OR_RETURN(auto seeded, database::collect_rows<std::string>(receipts, [](RowReader& row) {
                            return row.text("example_id");
                          }));
  std::vector<const ScheduledTask*> kept;
  for (const ScheduledTask& example : examples) {
    if (std::find(seeded.begin(), seeded.end(), example.example_id.value_or("")) == seeded.end()) {
      kept.push_back(&example);
    }
  }
  if (kept.empty()) return 0;
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Result<int> {
    int added = 0;
    for (const ScheduledTask* task : kept) {
      TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
          c,
          "INSERT INTO automation_example_receipts (example_id, seeded_at) "
          "VALUES (?1,?2) ON CONFLICT(example_id) DO NOTHING",
          task->example_id, task->created_at));
      if (c.changes() == 0) continue;
      TAVRIN_ASSIGN_OR_RETURN(
          auto insert,
          database::app::prepare_bound(
              c,
              "INSERT INTO scheduled_tasks (id,title,prompt,repeat,at_minutes,days_of_week,cron,timezone,delivery,"
              "notify,agent_id,enabled,created_at,updated_at,next_run_at,workflow_name,execution_policy,"
              "example_id,paused_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19) "
              "ON CONFLICT(example_id) DO NOTHING",
              task->id, task->title, task->prompt, task->repeat, task->at_minutes, task->days_of_week, task->cron,
              task->timezone, task->delivery));
      TAVRIN_RETURN_IF_ERROR(insert.bind(10, task->notify ? 1 : 0));
      TAVRIN_RETURN_IF_ERROR(insert.bind(11, task->agent_id));
      TAVRIN_RETURN_IF_ERROR(insert.bind(12, task->enabled ? 1 : 0));
      TAVRIN_RETURN_IF_ERROR(insert.bind(13, task->created_at));
      TAVRIN_RETURN_IF_ERROR(insert.bind(14, task->updated_at));
      TAVRIN_RETURN_IF_ERROR(insert.bind(15, task->next_run_at));
      TAVRIN_RETURN_IF_ERROR(insert.bind(16, task->workflow_name));
      TAVRIN_RETURN_IF_ERROR(insert.bind(17, task->execution_policy));
      TAVRIN_RETURN_IF_ERROR(insert.bind(18, task->example_id));
      TAVRIN_RETURN_IF_ERROR(
          insert.bind(19, task->enabled ? std::optional<std::int64_t>{} : std::optional<std::int64_t>(task->created_at)));
      TAVRIN_RETURN_IF_ERROR(insert.run());
      added += static_cast<int>(c.changes());
    }
    return added;
  });
}

std::optional<nlohmann::json> routing_target_json(std::string_view text) {
  constexpr std::string_view kStrategy = "strategy:";
  if (text.starts_with(kStrategy)) {
    if (text.size() == kStrategy.size()) return std::nullopt;
    return nlohmann::json{{"kind", "strategy"}, {"strategyId", text.substr(kStrategy.size())}};
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  return nlohmann::json{{"kind", "model"}, {"providerId", text.substr(0, colon)}, {"modelId", text.substr(colon + 1)}};
}

nlohmann::json run_routing_target(const std::optional<std::string>& configured) {
  if (configured) {
    if (std::optional<nlohmann::json> choice = routing_target_json(*configured)) return std::move(*choice);
  }
  return *routing_target_json("tavrin:auto");
}

Result<std::string> random_base36(const RandomFill& generator, std::size_t count) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(count);
  std::array<std::uint8_t, 16> bytes{};
  while (out.size() < count) {
    TAVRIN_RETURN_IF_ERROR(generator(bytes));
    for (std::uint8_t byte : bytes) {
      // 252 is the largest multiple of 36 a byte holds; higher bytes would favour the first letters.
      if (byte >= 252 || out.size() == count) continue;
      out += kAlphabet[byte % 36];
    }
  }
  return out;
}

Result<std::string> random_task_id() { return random_base36(fill_random, 9); }

}  // namespace tavrin::database::app::scheduled
