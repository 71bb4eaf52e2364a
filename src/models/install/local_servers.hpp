// What the installer needs of the local model runtime: stopping a server slot while the runtime folder
// is swapped, starting a server again, stopping everything and restarting routing. The local model
// runtime installs its own in the application's install state at start-up.
#pragma once

#include <functional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/chat_models.hpp"
#include "models/install/progress.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::install {

struct LocalServerControl {
  // With the routing state locked: stops the server in the role's slot when one runs and empties the
  // slot; answers whether one was running ("inspect outdated llama-server: ..." and "stop outdated
  // llama-server: ..." are its failures).
  std::function<Task<Result<bool>>(routing::RoutingState& state, LocalServerRole role)> stop_outdated_server{};
  // start_chat_server, start_embed_server or restart_asr_server; each takes the routing state lock itself.
  std::function<Task<Status>(AppHandle app, LocalServerRole role)> start_server{};
  // Ends the routing server task, clears the current chat model and stops every local server; never fails.
  std::function<Task<void>(AppHandle app)> stop_local_servers{};
  // Starts routing and the local servers again (after an install or an update).
  std::function<Task<Status>(AppHandle app)> restart_routing{};
};

}  // namespace tavrin::models::install
