// The rules of a scheduled task's schedule shared by the agent's scheduled-task tools and the desktop
// commands that create and update tasks: the check of a task request and the columns stored for it, the
// schedule of a stored task, and when a schedule runs next in its own time zone.
//
//   auto schedule = validate_scheduled_task(input);          // none for a manual task
//   auto next = next_occurrence(*schedule, now_unix_millis());  // Unix milliseconds
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "scheduler/schedule_text.hpp"

namespace tavrin::database::app {
struct ScheduledTask;
}

namespace tavrin::scheduler {

// The execution policy of a request that names none.
inline constexpr std::string_view default_execution_policy() { return "immediate"; }

// A task request as its callers decode it.
struct ScheduledTaskInput {
  std::string prompt;
  std::optional<std::string> title;
  std::string repeat;  // manual, hourly, daily, weekdays, weekly or custom
  std::optional<std::int64_t> at_minutes;
  std::optional<std::string> days_of_week;  // "1,3,5"
  std::optional<std::string> cron;
  std::string timezone;
  std::string delivery = "new_chat";
  bool notify = true;
  std::optional<std::string> workflow_name;
  std::string execution_policy = std::string(default_execution_policy());
};

// The schedule (none for a manual task) or the first failure: "prompt must not be empty" (unless a
// workflow runs), "unknown delivery target: <d>", "Unknown execution policy", the workflow's load
// failure, the schedule's own texts and its spacing check, "Invalid timezone" for a manual task.
// The spacing check counts from `now_ms` (Unix milliseconds), the clock's time when none is given.
Result<std::optional<TaskSchedule>> validate_scheduled_task(
    const ScheduledTaskInput& input, std::optional<std::int64_t> now_ms = std::nullopt);

struct ScheduleColumns {
  std::optional<std::int64_t> at_minutes;
  std::optional<std::string> days_of_week;
  std::optional<std::string> cron;
};
// Only the columns the repeat kind uses: minutes unless custom or manual, days only for weekly, cron only
// for custom.
ScheduleColumns normalize_schedule_fields(const ScheduledTaskInput& input);

// The schedule of the stored columns, the parse failure passed through.
Result<TaskSchedule> task_schedule(const database::app::ScheduledTask& task);

// The first run strictly after `after_ms` (Unix milliseconds) in the schedule's zone. A local time that
// a clock change skips moves on by quarter hours; one that occurs twice runs at its first showing.
Result<std::int64_t> next_occurrence(const TaskSchedule& schedule, std::int64_t after_ms);

// The next `count` runs after `start_ms`, each the next occurrence after the one before; the first failure
// ends the walk and is the result.
Result<std::vector<std::int64_t>> upcoming_occurrences(const TaskSchedule& schedule,
                                                       std::int64_t start_ms, std::size_t count);

// For a custom schedule, its next 12 runs from now must lie at least 15 minutes apart; other kinds pass.
std::optional<std::string> check_cron_spacing(const TaskSchedule& schedule, std::int64_t now_ms);

// The machine's IANA zone name, or "UTC" when the system gives none: the zone of the TZ variable when it
// names a known one, else the system's.
std::string machine_time_zone();
std::string machine_time_zone(std::optional<std::string_view> tz_variable);

}  // namespace tavrin::scheduler
