// The app database's record types that the chat side reads: a chat thread (`threads`), an automation
// (`scheduled_tasks`) and one of its runs (`scheduled_task_runs`), each mapped from a result row by
// column name and turned into the JSON object the interface receives (camel-case keys in a fixed order,
// every key present, null for an absent value).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::database {
class Connection;
class Statement;
}  // namespace tavrin::database

namespace tavrin::database::app {

class AppDatabase;

// The select lists, used verbatim by every query that maps these records.
inline constexpr std::string_view kThreadColumns =
    "id, agent_id, title, model_json, created_at, last_message_at, pinned, access_level, workspace_path, "
    "approval_mode_id, content_revision, last_read_revision, scheduled_task_id";
inline constexpr std::string_view kScheduledTaskColumns =
    "id, title, prompt, repeat, at_minutes, days_of_week, cron, timezone, delivery, notify, agent_id, enabled, "
    "created_at, updated_at, next_run_at, last_run_at, last_run_status, last_error, workflow_name, "
    "execution_policy, example_id";
inline constexpr std::string_view kScheduledRunColumns =
    "id, task_id, started_at, finished_at, status, thread_id, error, task_title, workflow_name, trigger, "
    "retry_at, summary, scheduled_at, delivery";

struct ScheduledTask {
  std::string id;
  std::string title;
  std::string prompt;
  std::string repeat;  // manual, hourly, daily, weekdays, weekly or custom
  std::optional<std::int64_t> at_minutes;
  std::optional<std::string> days_of_week;
  std::optional<std::string> cron;
  std::string timezone;
  std::string delivery;  // new_chat or telegram
  bool notify = true;
  std::optional<std::string> agent_id;
  bool enabled = true;
  std::int64_t created_at = 0;  // epoch ms, like every time below
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_run_status;
  std::optional<std::string> last_error;
  std::optional<std::string> workflow_name;
  std::string execution_policy;  // immediate, ask or away
  std::optional<std::string> example_id;

  friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

struct ScheduledRun {
  std::optional<std::string> delivery;
  std::int64_t id = 0;
  std::string task_id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;  // none while the run is open
  std::string status;
  std::optional<std::string> thread_id;  // the chat the run delivers to
  std::optional<std::string> error;
  std::string task_title;
  std::optional<std::string> workflow_name;
  std::string trigger;  // manual or schedule
  std::optional<std::int64_t> retry_at;
  std::optional<std::string> summary;
  std::optional<std::int64_t> scheduled_at;

  friend bool operator==(const ScheduledRun&, const ScheduledRun&) = default;
};

struct Thread {
  std::optional<ScheduledRun> active_scheduled_run{};  // filled only by the chat state load
  std::optional<std::string> scheduled_task_id;
  std::int64_t content_revision = 0;
  std::int64_t last_read_revision = 0;
  std::string id;
  std::string agent_id;
  std::string title;
  // `model_json` parsed; null when the column is NULL or holds no valid JSON.
  nlohmann::ordered_json model;
  std::int64_t created_at = 0;
  std::int64_t last_message_at = 0;
  bool pinned = false;
  std::optional<std::string> access_level;
  std::optional<std::string> workspace_path;
  std::optional<std::string> approval_mode_id;

  friend bool operator==(const Thread&, const Thread&) = default;
};

// Build a record from a row holding (at least) the record's select list. When the row also has
// `resolved_scheduled_task_id`, that column gives the thread's scheduled task id.
[[nodiscard]] Result<Thread> map_thread(const Statement& row);
[[nodiscard]] Result<ScheduledTask> map_scheduled_task(const Statement& row);
[[nodiscard]] Result<ScheduledRun> map_scheduled_run(const Statement& row);

nlohmann::ordered_json to_json(const Thread& thread);
nlohmann::ordered_json to_json(const ScheduledTask& task);
nlohmann::ordered_json to_json(const ScheduledRun& run);

// One automation by id; none when no row matches.
[[nodiscard]] Result<std::optional<ScheduledTask>> read_scheduled_task(Connection& conn, std::string_view task_id);
[[nodiscard]] Task<Result<std::optional<ScheduledTask>>> read_scheduled_task(const AppDatabase& db, std::string task_id);

// The open runs that deliver to a chat, by thread id; when two name one thread, the later row wins.
[[nodiscard]] Result<std::map<std::string, ScheduledRun>> list_open_thread_runs(Connection& conn);
[[nodiscard]] Task<Result<std::map<std::string, ScheduledRun>>> list_open_thread_runs(const AppDatabase& db);

}  // namespace tavrin::database::app
