// The agent runtime's shared state object, registered empty when the desktop program starts and filled
// by the agent runtime host once it runs.
#pragma once

#include <memory>
#include <mutex>

namespace tavrin::codex {

struct HarnessState {
  std::mutex mutex;
};

inline std::shared_ptr<HarnessState> new_empty_harness_state() { return std::make_shared<HarnessState>(); }

}  // namespace tavrin::codex
