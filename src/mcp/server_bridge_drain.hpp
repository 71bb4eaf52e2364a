// The integration bridge client's list of background tasks, which the MCP server mode waits for before it
// exits so that a sealed request already on its way is not cut off.
#pragma once

#include <chrono>

#include "mcp/cancellation.hpp"

namespace tavrin::mcp {

// Records a background task by the signal it fires when it ends.
void record_bridge_background_task(CancellationSignal finished);

// Takes the whole list out (leaving it empty) and waits for the tasks one after another, until all have
// ended or `deadline` has passed since the start; tasks still running then are no longer awaited.
Task<void> drain_bridge_background_tasks(std::chrono::steady_clock::duration deadline = std::chrono::seconds(6));

}  // namespace tavrin::mcp
