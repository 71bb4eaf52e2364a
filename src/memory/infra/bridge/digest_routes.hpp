// The digest's cursor over the bridge (GET and PUT /v1/memory/digest/cursor) and the manual trigger of
// one memory sync pass (POST /v1/memory/sync).
#pragma once

#include <memory>

#include "core/http_server.hpp"
#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

// Nine fraction digits and 'Z', whatever the fraction: the form every cursor the bridge stores takes.
std::string digest_cursor_text(std::int64_t unix_ns);

Task<HttpResponse> bridge_digest_cursor_get(std::shared_ptr<const BridgeState> state);
Task<HttpResponse> bridge_digest_cursor_put(std::shared_ptr<const BridgeState> state, const HttpRequest& request);
Task<HttpResponse> bridge_sync(std::shared_ptr<const BridgeState> state);

void add_digest_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
