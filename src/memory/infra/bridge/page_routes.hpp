// The bridge's page routes over the vault's pages: POST /v1/memory/page/get, /v1/memory/page/put and the
// ranked recall /v1/memory/recall.
#pragma once

#include <memory>

#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

void add_page_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
