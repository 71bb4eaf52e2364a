// The routing decision: for one model request, which backend answers it and with which model (an
// explicit pin, a saved strategy with or without the on-device complexity rating, cloud fallbacks, the
// On-device AI switch and the maker cloud's reachability). It never sends the request: the caller
// relays it to the decided backend and writes the usage row.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(RoutedRequest d,
//                              co_await route_gateway_request(*routing->providers, "chat", body, true));
//   // d.backend holds the connection data, d.provider_id / d.model / d.routing_method the row
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/classifier.hpp"
#include "models/routing/maker_cloud.hpp"
#include "models/routing/route_services.hpp"
#include "models/routing/snapshot.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::models::routing {

inline constexpr std::string_view kMakerCloudProviderId = "tavrin";
inline constexpr std::string_view kLocalProviderId = "local";

template <class T>
std::shared_ptr<const std::vector<T>> shared_list(std::vector<T> list) {
  return std::make_shared<const std::vector<T>>(std::move(list));
}

// Everything routing needs about the installation, prepared by the caller for one request; routing
// reads no file and no setting of its own.
struct RouteContext {
  std::string chat_base_url;                  // "https://127.0.0.1:<port>", or http:// without TLS
  std::string local_request_model = "gemma";  // the model name requests to the on-device server carry
  std::string local_model_id;                 // the on-device chat model in use
  // Read only, and shared with the snapshot they come from rather than copied per request.
  std::shared_ptr<const std::vector<providers::Provider>> providers = shared_list<providers::Provider>({});
  std::shared_ptr<const std::vector<ComplexityStrategy>> strategies = shared_list<ComplexityStrategy>({});
  bool local_chat_enabled = false;  // On-device AI
  bool cloud_reachable = true;
  // The ChatGPT sign-in's credential; none answers "not signed in to ChatGPT".
  std::optional<CodexTokenSource> codex_tokens;
  // The turn ratings and latest chat thread this route reads and updates; the program's routes share
  // `process_routing_memory()`.
  std::shared_ptr<RoutingMemory> memory = std::make_shared<RoutingMemory>();
  // The maker cloud's sender, asked of these only by a route to it; none: the route carries no sender.
  // They outlive the route, as the caller awaits it.
  const RouteServices* services = nullptr;
};

// The maker cloud ("<api>/v1/openrouter", `account_id` the signed-in account) or another
// OpenAI-compatible provider (its base URL and key).
struct ProviderBackend {
  std::string base_url;
  std::string model;
  std::string api_key;                    // empty when the record has none
  std::optional<std::string> account_id;  // maker cloud only
  bool managed = false;                   // the maker cloud
  MakerCloudSender maker_sender{};        // the maker cloud's, from the route services; none: sign in first
};

// The user's ChatGPT account backend.
struct CodexBackend {
  std::string base_url;  // "<origin>/backend-api/codex"
  std::string access_token;
  std::string account_id;
  std::string model;
  // What a failure's elapsed time is read on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

using RouteBackend = std::variant<providers::LocalChatEndpoint, ProviderBackend, CodexBackend>;

// "local", "openai-compatible" or "codex".
std::string_view backend_kind(const RouteBackend& backend);
// The base URL of the ChatGPT account backend's Codex service: "<origin>/backend-api/codex", the origin
// TAVRIN_CHATGPT_ORIGIN when set (a loopback stand-in for development), else ChatGPT's own.
std::string codex_base_url();

// What route_request answers: who serves the request and how, with the request's own parts to forward.
struct RoutedRequest {
  std::optional<std::uint8_t> classifier_score;  // the rating, fresh or cached
  std::string provider_id;                       // "local" for the on-device backend
  std::string requested_model;                   // the body's `model` as received, "auto" when absent
  std::string routing_method;                    // "explicit", "setting", "classifier", "classifier-cached"
  std::string operation;
  std::optional<std::string> user;  // the body's non-empty `user`
  std::string model;                // given to the backend; the on-device model in use for "local"
  bool network_fallback = false;    // a cloud target went on-device because the cloud is unreachable
  RouteBackend backend;
  std::string forwarded_model;  // the body's `model` again, for the forwarded request
  nlohmann::json messages = nlohmann::json::array();
  std::optional<nlohmann::json> tools;
  nlohmann::json settings = nlohmann::json::object();  // every other member of the body
  bool stream = false;
  // The router's clock: the exchange's latency and its backend's failures are timed on it.
  std::shared_ptr<const Clock> clock = shared_real_clock();

  bool is_local() const { return std::holds_alternative<providers::LocalChatEndpoint>(backend); }
  bool is_codex() const { return std::holds_alternative<CodexBackend>(backend); }
};

// The on-device chat server as a route reaches it (over the shared on-device client).
providers::LocalChatEndpoint local_chat_endpoint(std::string chat_base_url, std::string request_model);
// The user's ChatGPT account backend at `base_url` ("<origin>/backend-api/codex").
CodexBackend codex_endpoint(std::string base_url, std::string access_token, std::string account_id, std::string model);

// A provider serves cloud routes when it is a ChatGPT account (unless `exclude_codex`) or an
// OpenAI-compatible API with a non-blank base URL; an on-device one never does.
bool is_provider_usable(const TargetRef& target, const std::vector<providers::Provider>& providers,
                        std::optional<std::string_view> excluded, bool exclude_codex);
// The first usable of primary.strong, primary.fast, secondary.strong, secondary.fast and the default
// routing target.
std::optional<TargetRef> first_usable_cloud_target(const ComplexityStrategy& primary, const ComplexityStrategy& secondary,
                                                   const std::vector<providers::Provider>& providers,
                                                   std::optional<std::string_view> excluded, bool exclude_codex);
// The maker cloud picks its own model unless the request named one.
void normalize_cloud_model(TargetRef& target, std::string_view routing_method);
ProviderBackend provider_backend(const providers::Provider& record, const std::string& model_id);
// Every member of the body except model, messages, stream, tools, routing_turn_key, routing_continuation.
nlohmann::json passthrough_settings(const nlohmann::json& body);
TargetRef strategy_target(const ComplexityStrategy& strategy, bool strong);
// Moves the parts of a chat request a backend is sent out of `body` into `routed`: its messages (an empty
// array when it has none), its tools, and passthrough_settings' members. What is left in `body` are the
// members routing reads (model, stream, routing_turn_key, routing_continuation) and moved-from values.
void take_request_parts(nlohmann::json& body, RoutedRequest& routed);

// The route for one request; the error text is the whole message for the caller. The decision carries
// the body's parts (take_request_parts). `allow_fallback` lets a
// pinned target be replaced when it cannot serve (never for "approval-review").
Task<Result<RoutedRequest>> route_request(RouteContext context, nlohmann::json body, std::string operation,
                                          bool allow_fallback);

// The "user" of the latest "chat" request the program routed.
std::optional<std::string> last_chat_user();

// The per-request routing step of the gateway and of the in-process completion: snapshot of `registry`'s
// providers, strategies, on-device endpoints, switch and reachability (the profile files looked at as
// `checks` let), the approval-review guard, then route_request with the credential source and the maker
// cloud's sender of `services`.
Task<Result<RoutedRequest>> route_gateway_request(providers::ProviderStore& registry, const RouteServices& services,
                                                  std::string operation, nlohmann::json body, bool allow_fallback,
                                                  SnapshotChecks checks = {});

}  // namespace tavrin::models::routing
