// The routing decision: for one model request, which backend answers it and with which model (an
// explicit pin, a saved strategy with or without the on-device complexity rating, cloud fallbacks, the
// On-device AI switch and the maker cloud's reachability). It never sends the request: the caller
// relays it to the decided backend and writes the usage row.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(RouteDecision d, co_await route_gateway_request("chat", body, true));
//   // d.backend holds the connection data, d.provider_id / d.resolved_model / d.routing_method the row
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::models::routing {

inline constexpr std::string_view kMakerCloudProviderId = "tavrin";
inline constexpr std::string_view kLocalProviderId = "local";

// The routing snapshot the caller takes for one call.
struct RoutingInputs {
  std::string local_base_url;
  std::string embed_base_url;
  std::string local_model_name = "gemma";
  std::string local_model_id;
  std::vector<providers::Provider> providers;
  std::vector<ComplexityStrategy> strategies;
  bool local_enabled = false;
  bool network_reachable = true;
};

// The maker cloud ("<api>/v1/openrouter", `account_id` the signed-in account) or another
// OpenAI-compatible provider (its base URL and key).
struct ProviderBackend {
  std::string base_url;
  std::string model;
  std::string api_key;                    // empty when the record has none
  std::optional<std::string> account_id;  // maker cloud only
  bool managed = false;                   // the maker cloud
};

// The user's ChatGPT account backend.
struct CodexBackend {
  std::string base_url;  // "<origin>/backend-api/codex"
  std::string access_token;
  std::string account_id;
  std::string model;
};

using RouteBackend = std::variant<providers::LocalChatEndpoint, ProviderBackend, CodexBackend>;

// "local", "openai-compatible" or "codex".
std::string_view backend_kind(const RouteBackend& backend);
// The base URL of the ChatGPT account backend's Codex service.
std::string codex_base_url();
void set_codex_base_url_for_testing(std::string base);

struct RouteDecision {
  RouteBackend backend;
  std::string provider_id;
  std::string resolved_model;
  std::string requested_model;
  std::string routing_method;  // "explicit", "setting", "classifier", "classifier-cached"
  std::optional<std::uint8_t> classifier_score;
  bool network_fallback = false;
  std::string operation;
  std::optional<std::string> user;
  bool stream = false;
  nlohmann::json messages = nlohmann::json::array();
  std::optional<nlohmann::json> tools;
  nlohmann::json extra_params = nlohmann::json::object();

  bool is_local() const { return std::holds_alternative<providers::LocalChatEndpoint>(backend); }
  bool is_codex() const { return std::holds_alternative<CodexBackend>(backend); }
};

bool is_provider_usable(const TargetRef& target, const std::vector<providers::Provider>& providers,
                        std::optional<std::string_view> excluded, bool skip_codex);
std::optional<TargetRef> pick_cloud_fallback(const ComplexityStrategy& first, const ComplexityStrategy& second,
                                             const std::vector<providers::Provider>& providers,
                                             std::optional<std::string_view> excluded, bool skip_codex);
void normalize_target_model(TargetRef& target, std::string_view label);
ProviderBackend provider_backend(const providers::Provider& record, const std::string& model_id);
nlohmann::json request_extra_params(const nlohmann::json& body);
TargetRef strategy_tier_target(const ComplexityStrategy& strategy, bool use_strong);

// The decision for one request; the error text is the whole message for the caller.
Task<Result<RouteDecision>> route_request(RoutingInputs inputs, nlohmann::json body, std::string operation,
                                          bool allow_fallback);

// The "user" of the latest "chat" request routed in this process.
std::optional<std::string> last_chat_user();
void reset_last_chat_user_for_testing();

// The maker cloud's reachability as the routing server's probe keeps it. The probe registers itself
// here when the server starts; `ensure_running` starts a probe pass unless one runs. Until then the
// cloud counts as reachable.
struct NetworkProbe {
  std::function<void()> ensure_running;
  std::function<bool()> reachable;
};
void set_network_probe(NetworkProbe probe);

// The per-request routing step of the gateway and of the in-process completion: snapshot of providers,
// strategies, on-device endpoints, switch and reachability, the approval-review guard, then
// route_request.
Task<Result<RouteDecision>> route_gateway_request(std::string operation, nlohmann::json body,
                                                  bool allow_fallback);

}  // namespace tavrin::models::routing
