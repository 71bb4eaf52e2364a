// The start of a workflow helper process (the program itself in a recording or replay mode), through
// the process-wide sidecar spawn gate: no helper starts while an app restart or update is under way.
#pragma once

#include <functional>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavrin::cua {

// What starts the process once the gate let the spawn through; tests put their own in its place.
using ProcessStarter = std::function<Result<platform::ChildProcess>(const platform::ProcessOptions&)>;

// Holds the spawn lock only while starting: "process spawn lock poisoned" after a start failed by
// throwing while it held the lock, the gate's text while spawns are blocked, else "spawn cua subprocess:
// <error>" when the system refuses. The child's piped streams come back non-blocking, ready for the
// runtime's descriptors.
[[nodiscard]] Result<platform::ChildProcess> spawn_cua_subprocess(const platform::ProcessOptions& command,
                                                                   const ProcessStarter& start = {});

}  // namespace tavrin::cua
