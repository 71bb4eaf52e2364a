// The run-event handler: which exit requests go through, and the ordered shutdown at the final exit.
// A held workflow recording does not exist yet in this build, so nothing holds an exit back except a
// draft that cannot be saved.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/framework/app.hpp"

namespace tavrin::app {

struct QuitState {
  std::optional<int> pending_exit_code;  // main thread only
  std::shared_ptr<std::atomic<bool>> saving = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);
};

void handle_run_event(const platform::framework::AppHandle& app, platform::framework::RunEvent& event,
                      QuitState& quit);

}  // namespace tavrin::app
