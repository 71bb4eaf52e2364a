// The bridge's timeline routes: what the user saw and heard (POST /v1/memory/recall/capture, the six
// timeline sources searched at once) and the recorded meetings with their transcripts
// (POST /v1/memory/recall/meetings). Both only read the timeline database.
#pragma once

#include <memory>

#include "core/http_server.hpp"
#include "ipc/ipc_http.hpp"

namespace tavrin::memory::infra::bridge {

struct BridgeState;

Task<HttpResponse> bridge_recall_capture(std::shared_ptr<const BridgeState> state, const HttpRequest& request);
Task<HttpResponse> bridge_recall_meetings(std::shared_ptr<const BridgeState> state, const HttpRequest& request);

void add_capture_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state);

}  // namespace tavrin::memory::infra::bridge
