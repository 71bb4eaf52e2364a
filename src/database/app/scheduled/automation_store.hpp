// The automation task store as the scheduled-task tools use it: the statements on `scheduled_tasks` and
// `scheduled_task_runs` of the app database, each run on the connection thread inside the transaction it
// opens itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/app/analytics_outbox.hpp"

namespace tavrin::database {
class Connection;
}
namespace tavrin::database::app {
struct ScheduledTask;
struct ScheduledRun;
}

namespace tavrin::database::app::scheduled {

// Every task: enabled first, then those with a next run (earliest first), then newest created first.
[[nodiscard]] Result<std::vector<database::app::ScheduledTask>> list_scheduled_tasks(database::Connection& conn);

// Inserts the task, or updates every column the caller sets when the id exists (created_at, example_id,
// paused_at and the last-run columns stay); cancels the task's waiting runs ("Automation edited").
[[nodiscard]] Status upsert_scheduled_task(database::Connection& conn, const database::app::ScheduledTask& task);

// Pauses or resumes: enabled, next_run_at and updated_at, paused_at cleared on resume and kept or set on
// pause; pausing cancels the runs that wait (deferred, approval) with "Schedule paused". An unknown id
// changes nothing.
[[nodiscard]] Status set_scheduled_task_enabled(database::Connection& conn, std::string_view id, bool enabled,
                                                std::optional<std::int64_t> next_run_at, std::int64_t now);

// Deletes the task in one transaction: the chats of its unfinished runs get the thread error "Automation
// deleted", its unfinished runs with a chat are kept as cancelled, the others deleted; an executing run
// with a readable analytics context queues "scheduled_run_cancelled", stamped with `effective_locale`
// (the interface language now). Finished runs stay.
[[nodiscard]] Status delete_scheduled_task(database::Connection& conn, std::string_view id, std::int64_t now,
                                           std::string_view effective_locale);

// The task's runs that are executing, by id: read in the deletion's call, so that once it is committed
// the ones still running can be told to stop.
[[nodiscard]] Result<std::vector<std::int64_t>> running_run_ids(database::Connection& conn, std::string_view task_id);

// One run by id; none when no row has it.
[[nodiscard]] Result<std::optional<database::app::ScheduledRun>> get_scheduled_run(database::Connection& conn,
                                                                                   std::int64_t run_id);

// One page of a task's runs, newest first: at most `limit` runs, only those below `before_id` when given.
[[nodiscard]] Result<std::vector<database::app::ScheduledRun>> list_task_runs(database::Connection& conn,
                                                                              std::string_view task_id,
                                                                              std::int64_t limit,
                                                                              std::optional<std::int64_t> before_id);

// The history view's runs of one task, or of every task when none: unfinished runs first, then newest
// first, at most `limit`.
[[nodiscard]] Result<std::vector<database::app::ScheduledRun>> list_recent_runs(
    database::Connection& conn, const std::optional<std::string>& task_id, std::int64_t limit);

// The same, keeping only prompt runs, only workflow runs, both or neither.
[[nodiscard]] Result<std::vector<database::app::ScheduledRun>> list_automation_runs(
    database::Connection& conn, const std::optional<std::string>& task_id, std::int64_t limit, bool prompt_runs,
    bool workflow_runs);

// Moves an unfinished run from `from` to `to` with the given retry time and error; an approval moves to
// running only while its deadline is later than `now`. True when the row changed.
[[nodiscard]] Result<bool> transition_scheduled_run(database::Connection& conn, std::int64_t run_id,
                                                    std::string_view from, std::string_view to,
                                                    std::optional<std::int64_t> retry_at,
                                                    std::optional<std::string> error, std::int64_t now);

// Adds the manual automation "workflow:<name>" of a saved workflow unless that id or that workflow name
// is taken, then answers the automation of the workflow name; an existing one is left unchanged.
[[nodiscard]] Result<database::app::ScheduledTask> ensure_workflow_task(database::Connection& conn,
                                                                        std::string_view name,
                                                                        std::string_view title, std::int64_t now,
                                                                        std::string_view timezone);

// Gives every automation of the workflow the title; no automation is no error.
[[nodiscard]] Status rename_workflow_tasks(database::Connection& conn, std::string_view workflow_name,
                                           std::string_view title, std::int64_t now);

// Records the dismissal of the failure at `failed_at`, only while it is still the task's last run and
// that run failed; otherwise nothing changes.
[[nodiscard]] Status dismiss_task_attention(database::Connection& conn, std::string_view task_id,
                                            std::int64_t failed_at);

// Marks each receipt of `example_ids` announced at `now` unless it already is, in one transaction.
[[nodiscard]] Status acknowledge_examples(database::Connection& conn, const std::vector<std::string>& example_ids,
                                          std::int64_t now);

struct RunFinish {
  std::string status;
  std::optional<std::string> thread_id;
  std::optional<std::string> error;
  std::int64_t finished_at = 0;
  std::optional<std::string> failure_type = std::nullopt;  // the analytics class of a failed run
  bool pending_only = false;  // refuse a run that is executing
  bool due_only = false;      // refuse a waiting run whose retry time is still ahead
  // The interface language when the run ends, stamped on its "scheduled_run_completed".
  std::string effective_locale = "en";
};
// Finishes an unfinished run of the task in one transaction: the run's status, error, finish time and
// chat (kept only while the thread exists), the task's last-run columns unless the run was skipped or
// cancelled, and the run's "scheduled_run_completed" analytics event. False, with nothing written, when
// no unfinished run matches the guards.
[[nodiscard]] Result<bool> finish_scheduled_run(database::Connection& conn, std::string_view task_id,
                                                std::int64_t run_id, const RunFinish& finish);

// Adds the example automations that have no receipt yet, each with its receipt (seeded at the example's
// created_at), in one transaction; answers how many automations were added. An example whose receipt
// exists is never added again, and an existing automation of an example gets its receipt without a
// second row.
[[nodiscard]] Result<int> seed_automation_examples(database::Connection& conn,
                                                   const std::vector<database::app::ScheduledTask>& examples);

// What a run records about itself for analytics when it is reserved.
struct RunAnalytics {
  std::string run_id;  // a version-4 UUID
  database::app::CaptureContext context;
  std::string trigger;        // "manual" or "schedule"
  std::string schedule_kind;  // the task's repeat
  std::string delivery;
};
// A fresh record for a run of `task` under `context`.
RunAnalytics new_run_analytics(const database::app::CaptureContext& context, const database::app::ScheduledTask& task,
                               bool manual);
// Compact JSON with run_id, context, trigger, schedule_kind, delivery in this order. The events of the run
// are stamped with the interface language of the moment each is queued, so the record keeps none.
std::string serialize_run_analytics(const RunAnalytics& analytics);
// The record of its stored text, or why the text does not read (naming the first missing field).
[[nodiscard]] Result<RunAnalytics> read_run_analytics(std::string_view text);
// None for a NULL or unreadable text; the latter is logged with the reason.
std::optional<RunAnalytics> parse_run_analytics(const std::optional<std::string>& text);

struct RunStart {
  std::string task_id;
  std::int64_t started_at = 0;
  std::string status;
  bool manual = false;
  std::optional<std::int64_t> scheduled_at = std::nullopt;
  std::optional<std::int64_t> retry_at = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<RunAnalytics> analytics = std::nullopt;
  // The interface language now, stamped on "scheduled_run_started".
  std::string effective_locale = "en";
};
// A manual start's first step: the task's waiting (deferred or approval) runs are cancelled with the error
// "Superseded by a manual run", finished at `at`.
[[nodiscard]] Status supersede_waiting_runs(database::Connection& conn, std::string_view task_id, std::int64_t at);

// Reserves a run in one transaction: a manual start in an unfinished status first cancels the task's
// waiting runs ("Superseded by a manual run"); the row copies the task's title (or its prompt's first 60
// characters), workflow and delivery; a finished status is finished at once; a run with analytics
// queues "scheduled_run_started". Fails with the database's "UNIQUE constraint failed" while another run
// of the task is unfinished, and when the task does not exist; nothing is written then.
[[nodiscard]] Result<std::int64_t> start_scheduled_run(database::Connection& conn, const RunStart& start);

[[nodiscard]] Status set_run_summary(database::Connection& conn, std::int64_t run_id, std::string_view summary);

// Ends the task's waiting runs (deferred, approval) as cancelled with `error`.
[[nodiscard]] Status cancel_waiting_runs(database::Connection& conn, std::string_view task_id, std::int64_t now,
                                         std::string_view error);

// The newest run of the chat; none when it has none or the chat no longer exists.
[[nodiscard]] Result<std::optional<database::app::ScheduledRun>> latest_run_for_thread(database::Connection& conn,
                                                                                       std::string_view thread_id);

// The waiting runs whose retry time has come, oldest first.
[[nodiscard]] Result<std::vector<database::app::ScheduledRun>> list_due_waiting_runs(database::Connection& conn,
                                                                                     std::int64_t now);

// The enabled tasks whose next run is at or before `now`.
[[nodiscard]] Result<std::vector<database::app::ScheduledTask>> list_due_tasks(database::Connection& conn,
                                                                               std::int64_t now);

// The scheduler's reservation of an occurrence: moves next_run_at only while it and updated_at are as
// read and the task is enabled. True when it moved.
[[nodiscard]] Result<bool> set_next_run(database::Connection& conn, std::string_view task_id,
                                        std::optional<std::int64_t> expected_next_run_at,
                                        std::int64_t expected_updated_at, std::optional<std::int64_t> next_run_at);

// After the wall clock was set back: a waiting run whose next look lies more than a whole wait from `now`
// (`defer_ms` for a deferred run, `approval_ms` for one awaiting approval) is looked at a whole wait from
// now instead. Answers how many runs moved.
[[nodiscard]] Result<std::int64_t> pull_back_waiting_runs(database::Connection& conn, std::int64_t now,
                                                          std::int64_t defer_ms, std::int64_t approval_ms);

// The newest occurrence, not later than `not_after`, that a scheduled run of the task (run, deferred,
// skipped…) was recorded for; none when it has none.
[[nodiscard]] Result<std::optional<std::int64_t>> latest_scheduled_occurrence(database::Connection& conn,
                                                                              std::string_view task_id,
                                                                              std::int64_t not_after);

// A failure of an occurrence outside any run, as the task's last outcome.
[[nodiscard]] Status record_schedule_error(database::Connection& conn, std::string_view task_id, std::int64_t now,
                                           std::string_view error);

// The start-up repair, in one transaction: running runs become "interrupted" (their chats and tasks
// told, their analytics "scheduled_run_completed" queued, stamped with `effective_locale`), waiting runs
// "skipped". Answers how many runs were interrupted.
[[nodiscard]] Result<std::int64_t> reconcile_interrupted(database::Connection& conn, std::int64_t now,
                                                         std::string_view effective_locale);

// The model choice a routing target names: "strategy:<id>" (a non-empty id) or "<provider>:<model>"
// split at the first colon (both parts non-empty, the model may hold more colons); none otherwise.
// Taken as written: no trimming, no case folding.
std::optional<nlohmann::json> routing_target_json(std::string_view text);

// A delivery chat's model choice from the configured default target when it names one, else provider
// "tavrin" and model "auto".
nlohmann::json run_routing_target(const std::optional<std::string>& configured);

// Fills its buffer with random bytes (the system's generator for the program; a fixed one in tests).
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;

// `count` characters of 0-9 a-z, each drawn uniformly from what `generator` gives; fails only when the
// generator does.
[[nodiscard]] Result<std::string> random_base36(const RandomFill& generator, std::size_t count);

// 9 characters of 0-9 a-z, drawn uniformly; fails only when the system's random source does.
[[nodiscard]] Result<std::string> random_task_id();

}  // namespace tavrin::database::app::scheduled
