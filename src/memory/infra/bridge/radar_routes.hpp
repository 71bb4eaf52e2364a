// The bridge's Radar routes: the mail and calendar cache (search, one thread, a page of threads), its change
// feed and agenda, and the to-do list and to-do changes. Each reads its body with the bridge's JSON-body
// reader and runs its store work as one call on the memory database's connection.
#pragma once

#include <memory>

#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

void add_radar_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
