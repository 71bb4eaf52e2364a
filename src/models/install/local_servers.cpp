#include "models/install/local_servers.hpp"

#include <mutex>

#include "platform/framework/app.hpp"

namespace tavrin::models::install {
namespace {

std::optional<routing::ServerProcess>& slot_of(routing::RoutingState& state, LocalServerRole role) {
  switch (role) {
    case LocalServerRole::chat: return state.chat_server;
    case LocalServerRole::embed: return state.embed_server;
    case LocalServerRole::asr: return state.asr_server;
  }
  return state.chat_server;
}

LocalServerControl stand_in_control() {
  LocalServerControl control;
  control.stop_outdated_server = [](routing::RoutingState& state, LocalServerRole role) -> Task<Result<bool>> {
    auto& slot = slot_of(state, role);
    const bool running = slot.has_value();
    slot.reset();
    co_return running;
  };
  control.start_server = [](AppHandle, LocalServerRole) -> Task<Status> { co_return Status{}; };
  control.stop_local_servers = [](AppHandle) -> Task<void> { co_return; };
  control.restart_routing = [](AppHandle) -> Task<Status> { co_return Status{}; };
  return control;
}

std::mutex g_control_mutex;
LocalServerControl g_control = stand_in_control();  // guarded by g_control_mutex

}  // namespace

LocalServerControl local_server_control() {
  std::lock_guard lock(g_control_mutex);
  return g_control;
}

void set_local_server_control(LocalServerControl control) {
  LocalServerControl merged = stand_in_control();
  if (control.stop_outdated_server) merged.stop_outdated_server = std::move(control.stop_outdated_server);
  if (control.start_server) merged.start_server = std::move(control.start_server);
  if (control.stop_local_servers) merged.stop_local_servers = std::move(control.stop_local_servers);
  if (control.restart_routing) merged.restart_routing = std::move(control.restart_routing);
  std::lock_guard lock(g_control_mutex);
  g_control = std::move(merged);
}

}  // namespace tavrin::models::install
