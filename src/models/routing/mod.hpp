// The desktop process's one record of its model plumbing: the routing server's task and port and the
// on-device model servers, behind one asynchronous mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/task_handle.hpp"

namespace tavrin::models::routing {

// One running on-device model server as a server slot holds it. Dropping it ends the server. The local
// model runtime fills it in; until then no slot is ever filled.
struct ServerProcess {};

struct RoutingState {
  std::optional<ServerProcess> chat_server;
  std::optional<ServerProcess> embed_server;
  std::optional<ServerProcess> asr_server;
  std::optional<std::string> last_router_start_error;
  std::optional<std::string> last_chat_error;
  std::optional<std::string> last_embed_error;
  std::optional<std::string> last_asr_error;
  std::optional<TaskHandle> router_task;
  std::uint16_t port = 0;
};

// What the desktop framework keeps as managed state and every user locks.
using SharedRoutingState = std::shared_ptr<AsyncMutexed<RoutingState>>;

// Everything empty and `port` the routing port as it reads now. Created once by the desktop start-up.
SharedRoutingState new_routing_state();

}  // namespace tavrin::models::routing
