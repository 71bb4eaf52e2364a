// A routed "/v1/responses" request carried to its backend: the request prepared for the decided target
// (its model, the ChatGPT turn state it may forward), the send, and the reply relayed with a small fixed
// set of headers and the backend's bytes unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/relay_timings.hpp"
#include "models/routing/request_json.hpp"
#include "models/routing/metrics.hpp"

namespace tavrin::models::routing {

class RoutedRequestTracker;

inline constexpr std::size_t kMaxTurnState = 16'384;

// The scope a turn state is bound to: the compact JSON array of the router key, the provider id, the
// body's "prompt_cache_key" and its "/client_metadata/thread_id" (null when absent).
std::string routing_scope_key(const nlohmann::ordered_json& body, std::string_view provider_id);
// The backend's part of that scope: kind, base URL, model and the credential identity (never a token).
std::vector<std::string> backend_scope_parts(const RouteBackend& backend);
// SHA-256 over the length-framed scope key and parts, base64url without padding (43 characters).
std::string turn_scope_fingerprint(std::string_view scope_key, const std::vector<std::string>& parts);

// "tavrin-v1." + scope + "." + base64url(value), or nothing (with its log line) for a value that may
// not cross.
std::optional<std::string> wrap_upstream_turn_state(std::string_view scope, std::string_view value);
// The turn state the caller's x-codex-turn-state carries for this scope, or nothing (with a log line
// unless the header is absent).
std::optional<std::string> unwrap_client_turn_state(std::string_view scope, const HttpHeaders& headers);

// Sends the request to the decided backend and answers the caller; every failure is an answer.
// `operation` is "chat" or "approval-review"; `thread_id` goes into the usage row; the tracker, when the
// request is followed, hears of the route, the upstream response and how far the body got.
// `decision`, `body` and `headers` are the caller's, read while this runs: the caller awaits it at once. The
// body is the caller's to give up: its model is set in place for the upstream.
Task<HttpResponse> serve_routed_responses(const RoutedRequest& decision, MetricsSink sink,
                                          nlohmann::ordered_json&& body, const HttpHeaders& headers,
                                          std::optional<std::string> thread_id,
                                          std::shared_ptr<RoutedRequestTracker> tracker = nullptr,
                                          RelayTimings timings = {});
// The same for a plain body, read without its tree: the relay writes its text as the tree's dump would.
Task<HttpResponse> serve_routed_responses(const RoutedRequest& decision, MetricsSink sink,
                                          const PlainResponsesBody& body, const HttpHeaders& headers,
                                          std::optional<std::string> thread_id,
                                          std::shared_ptr<RoutedRequestTracker> tracker = nullptr,
                                          RelayTimings timings = {});

}  // namespace tavrin::models::routing
