// What the scheduled-task and recorded-workflow tools ask of the automations: their schedule rules and
// the signal of a run executing in this process. The
// scheduler comes later in the build order: the process's start-up hands its rules to the tools in
// their ToolEnv (scheduler::agent_schedule_rules), tests hand theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database::app {
struct ScheduledTask;
}

namespace tavrin::mcp {

class TaskScheduleRules {
 public:
  virtual ~TaskScheduleRules() = default;

  // The machine's IANA zone name, or "UTC" when the system gives none.
  virtual std::string machine_time_zone() const = 0;
  // Checks a new task's request (its title as the agent gave it) the way the desktop's commands do,
  // keeps only the schedule columns its repeat kind uses, and answers its first run after `now_ms`
  // (none for a manual task); the check's own text when it fails.
  virtual Result<std::optional<std::int64_t>> admit_new_task(database::app::ScheduledTask& task,
                                                             std::int64_t now_ms) const = 0;
  // The first run of the stored task's schedule strictly after `after_ms`.
  virtual Result<std::int64_t> next_run(const database::app::ScheduledTask& task, std::int64_t after_ms) const = 0;
  // The stored schedule in words; the repeat kind as stored when its columns make no schedule.
  virtual std::string describe_schedule(const database::app::ScheduledTask& task) const = 0;
  // The title the task shows.
  virtual std::string display_title(const database::app::ScheduledTask& task) const = 0;
  // Signals the run of the automation `task_id` that executes in this process, if one does.
  virtual void cancel_running_run(std::string_view task_id) const = 0;
};

}  // namespace tavrin::mcp
