// The loopback routing server: the model gateway every model call of the program goes through. It binds
// 127.0.0.1 at the routing port, serves HTTPS with the local service certificate, checks each caller's
// key before anything else, routes each request and relays the backend's answer.
//
//   auto state = new_routing_state();
//   if (auto started = co_await start_routing_server(state); !started) log(started.error().what());
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "local_tls/transport.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/relay_timings.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/usage.hpp"

namespace tavrin::models::routing {

inline constexpr std::uint16_t kDefaultRoutingPort = 41100;
inline constexpr std::size_t kRouterBodyLimit = 83'886'080;
inline constexpr std::string_view kHelperPathPrefix = "/internal/completion/";

// TAVRIN_ROUTING_PORT when set (an invalid value gives the default), else the older TAVRIN_SRE_PORT
// with a deprecation line on standard error, else 41100. Read at every call.
std::uint16_t routing_port();

// "https://127.0.0.1:<port>", or "http://..." for a plain-HTTP server.
std::string loopback_base_url(std::uint16_t port, bool plain_http);

// The key of the agent runtime's requests: a random version-4 UUID made on first use, kept for the
// life of the process.
const std::string& router_key();
// The key of the "/internal/completion/" routes: a second such UUID in the desktop process; in a helper
// process TAVRIN_HELPER_KEY. Fails with "Main app router unavailable" when a helper has none.
[[nodiscard]] Result<std::string> helper_key();

// Whether the first Authorization header is "Bearer " followed by exactly `key` (visible ASCII and tab
// only). The comparison of equal-length keys takes the same time whatever the content.
bool bearer_key_matches(const HttpHeaders& headers, std::string_view key);

// The caller check in front of every route: the helper key under "/internal/completion/", the router
// key elsewhere. A refusal is the 401 answer, given before the body is read or the route matched.
std::optional<HttpResponse> authenticate_caller(const HttpRequest& head);

// Why the gateway could not take its port: the "already in use" advice when another listener holds it
// (`address_in_use`), else the system's text of the failure.
std::string router_bind_failure_text(std::uint16_t port, const Error& error);

// {"error":{"message":text,"type":"router_error"}}, compact.
std::string router_error_body(std::string_view text);
// That body with `status` and "application/json".
HttpResponse router_error_response(int status, std::string_view text);
// 400 with the router error; an approval review says so on standard error and in the message.
HttpResponse routing_refusal_response(std::string_view operation, std::string_view text);

// The first object of `models` whose "id" is a string equal to `id`.
std::optional<nlohmann::ordered_json> find_model_by_id(const std::vector<nlohmann::ordered_json>& models,
                                                       std::string_view id);

// The routing target a "/v1/responses" request asks for: its x-tavrin-routing-target header, else the
// body's "model" string, else "auto"; "auto", "auto-eco", "auto-perf" or text with an inner colon.
[[nodiscard]] Result<std::string> requested_routing_target(const HttpHeaders& headers,
                                                           const nlohmann::ordered_json& body);

// The chat messages the routing decision reads from a Responses "input".
nlohmann::json responses_input_to_messages(const nlohmann::ordered_json* input);

// What the gateway asks of the routing policy. Bound to the policy's own functions, a provider registry and
// route services (the routing state's) by default_gateway_services(); tests put fakes in.
struct GatewayServices {
  // The decision carries the body's parts (take_request_parts): the chat route sends them on.
  std::function<Task<Result<RoutedRequest>>(std::string operation, nlohmann::json body, bool allow_fallback)>
      route;
  // Each row's result at its index.
  std::function<Task<std::vector<Status>>(database::app::AppDatabase db, std::vector<RequestMetrics> rows)>
      insert_usage;
  std::function<Task<InternalCompletionReply>(std::string operation, const HttpHeaders& headers,
                                              nlohmann::json body, database::app::AppDatabase db)>
      internal_completion;
  std::function<nlohmann::ordered_json()> list_models;
  std::function<nlohmann::ordered_json(std::string_view id)> get_model;
  // How long a relayed upstream stream may stay silent.
  RelayTimings stream_timings{};
  // Run when the server starts: the program's probe of the maker cloud, which every routing step reads
  // from then on. A test's gateway leaves it out, so that it changes nothing beyond its own server.
  std::function<void(const Executor& executor)> start_network_probe;
  // Who follows each "/v1/responses" request; none: nothing is reported.
  RoutedRequestTracking track_request;
};
GatewayServices default_gateway_services(std::shared_ptr<providers::ProviderStore> providers,
                                         std::shared_ptr<RouteServices> routing, RelayTimings stream_timings = {});

// The five routes behind the caller check, with the 80 MiB body limit; every handler shares `db`, and
// their usage rows go to `usage`.
local_tls::LocalService routing_server_routes(database::app::AppDatabase db, GatewayServices services,
                                              std::shared_ptr<UsageWriter> usage);

// Starts the gateway once per process on the state's database: serialised by the state's mutex, so that
// concurrent starts bind once and all succeed; a call while it serves succeeds at once. Failures (database,
// port) are kept in `last_router_start_error`.
[[nodiscard]] Task<Status> start_routing_server(SharedRoutingState state);
[[nodiscard]] Task<Status> start_routing_server(SharedRoutingState state, GatewayServices services);

}  // namespace tavrin::models::routing
