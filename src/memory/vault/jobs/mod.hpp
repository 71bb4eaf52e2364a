// The memory background jobs of the desktop process, started once by memory start-up and left running
// until the process ends: the digest loop, the daily recap job, the source-sync timer and the Radar timer.
#pragma once

#include <optional>

#include "core/runtime.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/startup.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::memory::vault::jobs {

// With the services record's agent turn, recap services and timings; their events and turns in `app`.
void start_memory_jobs(const Executor& executor, MemoryRuntime memory, const MemoryRegistrations& services,
                       std::optional<platform::framework::AppHandle> app);

}  // namespace tavrin::memory::vault::jobs
