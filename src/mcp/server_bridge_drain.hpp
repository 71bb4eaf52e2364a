// The integration bridge client's background tasks (the cancels of abandoned calls), which the MCP server
// mode waits for before it exits so that a sealed request already on its way is not cut off. Each
// process's tool environment holds one list, shared by the copies of that environment.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/cancellation.hpp"

namespace tavrin::mcp {

class BridgeBackgroundTasks {
 public:
  // Records a background task by the signal it fires when it ends.
  void record(CancellationSignal finished);

  // Takes the whole list out (leaving it empty) and waits for the tasks one after another, until all have
  // ended or `deadline` has passed since the start; tasks still running then are no longer awaited.
  Task<void> drain(std::chrono::steady_clock::duration deadline = std::chrono::seconds(6));

 private:
  std::mutex mutex_;
  std::vector<CancellationSignal> tasks_;  // guarded by mutex_
};

}  // namespace tavrin::mcp
