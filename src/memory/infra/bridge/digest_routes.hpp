// The digest's cursor over the bridge (GET and PUT /v1/memory/digest/cursor) and the manual trigger of
// one memory sync pass (POST /v1/memory/sync).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

#include "core/http_server.hpp"
#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

// An RFC 3339 text ('T', 't' or a space; 'Z', 'z' or an offset; never trimmed) as the cursor the bridge
// stores: in UTC with nine fraction digits and 'Z', whatever the fraction. Any year from 0000 to 9999.
[[nodiscard]] Result<std::string> digest_cursor_text(std::string_view last_ts);

Task<HttpResponse> bridge_digest_cursor_get(std::shared_ptr<const BridgeState> state);
Task<HttpResponse> bridge_digest_cursor_put(std::shared_ptr<const BridgeState> state, const HttpRequest& request);
Task<HttpResponse> bridge_sync(std::shared_ptr<const BridgeState> state);

void add_digest_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
