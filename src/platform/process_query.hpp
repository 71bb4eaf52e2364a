// Looking at another process by its id without owning it: whether it still runs, and when it was
// started, so that a process id reused by a later process is not taken for the one recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "core/error.hpp"

namespace tavrin::platform {

struct ProcessSnapshot {
  bool exited = false;         // ended and waiting for its parent to collect it
  uint64_t start_time = 0;     // clock ticks after boot, as the kernel records it
};

// Nothing when no process has that id (code "no_such_process" is never returned: absence is the
// answer); an error when it exists but cannot be looked at.
[[nodiscard]] Result<std::optional<ProcessSnapshot>> query_process(pid_t pid);

// This process's own start time in the units of ProcessSnapshot::start_time.
[[nodiscard]] Result<uint64_t> own_process_start_time();

}  // namespace tavrin::platform
