// The start of a run's body: the run is entered in the registry of running runs with a fresh
// cancellation signal, then its body runs detached and removes the entry when it ends in any way.
#pragma once

#include <cstdint>

#include "core/runtime.hpp"
#include "database/app/models.hpp"
#include "scheduler/services.hpp"

namespace tavrin::scheduler {

// `run_id` is a run already reserved as "running". The entry exists before this returns.
void spawn_run(SchedulerServices services, database::app::ScheduledTask task, std::int64_t run_id, bool manual);

// The body spawn_run starts: the execution, its failure completion, then the release of the entry.
[[nodiscard]] Task<void> run_automation(SchedulerServices services, database::app::ScheduledTask task,
                                        std::int64_t run_id, bool manual, CancelToken cancel);

// Signals the run and waits, at most the timings' stop wait, until its body let go; false past it.
[[nodiscard]] Task<bool> stop_run_and_wait(SchedulerServices services, std::int64_t run_id);

}  // namespace tavrin::scheduler
