// The run records of an agent-started replay: the manual run of the workflow's automation that the
// replay tool starts before the replay and finishes after it, on `scheduled_task_runs`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}
namespace tavrin::database::app {
struct ScheduledTask;
}

namespace tavrin::mcp {

struct RunStart {
  std::string status = "running";
  std::string trigger = "manual";  // or "schedule"
  std::int64_t started_at = 0;
  std::optional<std::string> analytics_context = std::nullopt;
  std::optional<std::int64_t> scheduled_at = std::nullopt;
  std::optional<std::int64_t> retry_at = std::nullopt;
  std::optional<std::string> error = std::nullopt;
};

// Adds a run of `task` and answers its id, in one transaction. A manual run first cancels the task's
// deferred and approval-waiting runs ("Superseded by a manual run"). The run keeps the task's title (the
// first 60 characters of its prompt when the title is blank) and workflow; a second running, deferred or
// approval run of one task fails with the database's "UNIQUE constraint failed".
[[nodiscard]] Result<std::int64_t> start_scheduled_run(database::Connection& conn,
                                                       const database::app::ScheduledTask& task,
                                                       const RunStart& start);

// "This automation already has a run in progress. Stop it or wait for it to finish." for the refusal of a
// second pending run; the error's own text otherwise.
std::string run_conflict_message(const Error& error);

// Stores the run's summary text.
[[nodiscard]] Status set_run_summary(database::Connection& conn, std::int64_t run_id, std::string_view summary);

}  // namespace tavrin::mcp
