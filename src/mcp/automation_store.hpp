// The automation task store as the scheduled-task tools use it: the statements on `scheduled_tasks` and
// `scheduled_task_runs` of the app database, each run on the connection thread inside the transaction it
// opens itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}
namespace tavrin::database::app {
struct ScheduledTask;
}

namespace tavrin::mcp {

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
// with a readable analytics context queues "scheduled_run_cancelled". Finished runs stay.
[[nodiscard]] Status delete_scheduled_task(database::Connection& conn, std::string_view id, std::int64_t now);

// 9 characters of 0-9 a-z, drawn uniformly; fails only when the system's random source does.
[[nodiscard]] Result<std::string> random_task_id();

}  // namespace tavrin::mcp
