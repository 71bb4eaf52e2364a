// One run of an automation under its execution policy, up to the point where its body runs on its own:
// the desktop gate, the run row ("running", "deferred" or "approval"), the interface's events and the
// approval notification, the chat of a manual new-chat prompt run, and the start of the body.
//
//   Result<std::int64_t> run_id = co_await execute_run(services, task, /*manual=*/false);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/models.hpp"
#include "scheduler/services.hpp"

namespace tavrin::scheduler {

// The new run's id, or the one text the user sees ("Schedule is paused", the gate's reason, the
// conflict text, "Couldn't prepare the run's chat: …"). Waits for the start-up repair latch first.
[[nodiscard]] Task<Result<std::int64_t>> execute_run(SchedulerServices services, database::app::ScheduledTask task,
                                                     bool manual);

// The body of the run-now command: {"run": the run as stored, "delivery": the task's delivery}, or
// "scheduled task <id> not found", "This task already has a run in flight.", the start's text.
[[nodiscard]] Task<Result<nlohmann::ordered_json>> run_task_now(SchedulerServices services, std::string task_id);

// "This automation already has a run in progress. Stop it or wait for it to finish." for a second
// unfinished run, else the error's own text.
std::string run_conflict_message(const Error& error);

}  // namespace tavrin::scheduler
