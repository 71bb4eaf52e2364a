// The execution of one reserved run: its prompt through the unattended agent turn, or its saved workflow
// through the replay (parked as waiting when the desktop is refused), up to the outcome's completion.
#pragma once

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "cua/runs/replay_queue.hpp"
#include "scheduler/completion.hpp"
#include "scheduler/services.hpp"

namespace tavrin::scheduler {

[[nodiscard]] Task<Status> execute_automation_run(SchedulerServices services, RunContext run);

// The replay's answer as a run reads it: the desktop gate's refusals (agent errors) become the three exact
// messages ("Screen unavailable" for any unusable screen), any other failure its text as the replay gave
// it, a completed replay its run status and summary.
WorkflowRunResult workflow_run_result(const cua::ReplayRunResultText& replay);

}  // namespace tavrin::scheduler
