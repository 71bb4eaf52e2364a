// The agent runtime's state object for the signed-in account's managed home, registered by the
// start-up once that home resolves, and the runtime's shutdown at exit. The agent runtime host is not
// built yet: nothing registers the state, and the shutdown has no child process to stop.
#pragma once

#include <memory>

#include "core/runtime.hpp"

namespace tavrin::codex {

struct CodexRuntimeState {};

// Stops the agent runtime child process and its watcher and waits for them; a part that does not end
// cleanly is reported ("runtime watcher did not finish: ", "codex runtime cleanup remains uncertain: ").
Task<void> shutdown_agent_runtime(std::shared_ptr<CodexRuntimeState> state);

}  // namespace tavrin::codex
