// The bridge's page routes: POST /v1/memory/page/get and /v1/memory/page/put over the vault's pages.
#pragma once

#include <memory>

#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

void add_page_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
