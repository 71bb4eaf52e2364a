// The raw event log over the bridge: /v1/memory/ingest appends one event the agent reports, and
// /v1/memory/log/get pages through the events of a window, oldest first.
#pragma once

#include <memory>

#include "core/http_server.hpp"
#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

inline constexpr std::uint64_t kDefaultLogLimit = 200;
inline constexpr std::uint64_t kMaxLogLimit = 2000;

Task<HttpResponse> bridge_ingest(std::shared_ptr<const BridgeState> state, const HttpRequest& request);
Task<HttpResponse> bridge_log_get(std::shared_ptr<const BridgeState> state, const HttpRequest& request);

void add_log_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
