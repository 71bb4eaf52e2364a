#include "models/routing/mod.hpp"

#include "models/routing/server.hpp"

namespace tavrin::models::routing {

SharedRoutingState new_routing_state() {
  auto state = std::make_shared<AsyncMutexed<RoutingState>>();
  state->lock_blocking()->port = routing_port();
  return state;
}

}  // namespace tavrin::models::routing
