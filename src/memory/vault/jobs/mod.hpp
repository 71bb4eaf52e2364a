// The memory background jobs of the desktop process, started once by memory start-up and left running
// until the process ends: the digest loop, the daily recap job, the source-sync timer and the Radar timer.
#pragma once

#include "core/runtime.hpp"
#include "memory/infra/runtime.hpp"

namespace tavrin::memory::vault::jobs {

void start_memory_jobs(const Executor& executor, MemoryRuntime memory);

}  // namespace tavrin::memory::vault::jobs
