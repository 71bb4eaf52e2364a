#include "models/routing/decision.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "models/routing/approval_review.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/classifier.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/model_list.hpp"
#include "models/routing/snapshot.hpp"
#include "platform/account_context.hpp"
#include "web/url_rules.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;
using providers::Provider;
using providers::ProviderKind;

constexpr std::string_view kDefaultChatgptOrigin = "https://chatgpt.com";


bool non_blank_text(const std::optional<std::string>& text) {
  return text && !trim_unicode_space(*text).empty();
}

const Provider* find_provider_record(const std::vector<Provider>& providers, std::string_view id) {
  auto it = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

// The list's own "auto" where it has one; else the preset, made in `preset`.
const ComplexityStrategy& fallback_strategy(const std::vector<ComplexityStrategy>& strategies,
                                            std::optional<ComplexityStrategy>& preset) {
  auto it = std::find_if(strategies.begin(), strategies.end(), [](const auto& s) { return s.id == "auto"; });
  if (it != strategies.end()) return *it;
  return preset.emplace(auto_preset_strategy());
}

// The start of a strict pin's failure, made only when it fails.
std::string unavailable_pin(const RoutedRequest& routed) {
  return routed.operation + ": pinned model '" + routed.requested_model + "' is unavailable";
}

void routing_diagnostic(const std::string& line) {
  print_stderr_line(line);
}

// "http://" or "https://" and a loopback host with an optional port, nothing else.
bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.find_first_of("/?#@\\") != std::string_view::npos) return false;
  std::string_view host = rest;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return web::is_loopback_host(host);
}

}  // namespace

std::string_view backend_kind(const RouteBackend& backend) {
  if (std::holds_alternative<providers::LocalChatEndpoint>(backend)) return "local";
  if (std::holds_alternative<ProviderBackend>(backend)) return "openai-compatible";
  return "codex";
}

std::string codex_base_url() {
  std::string origin(kDefaultChatgptOrigin);
  if (const char* configured = std::getenv("TAVRIN_CHATGPT_ORIGIN"); configured && *configured) {
    std::string candidate = configured;
    while (candidate.ends_with('/')) candidate.pop_back();
    // The account's access token follows this origin, so the setting may only name this machine.
    if (is_loopback_origin(candidate)) {
      origin = std::move(candidate);
    } else {
      static std::once_flag refused;
      std::call_once(refused, [] {
        routing_diagnostic("[routing] TAVRIN_CHATGPT_ORIGIN ignored: only a loopback origin may stand in for ChatGPT");
      });
    }
  }
  return origin + "/backend-api/codex";
}

providers::LocalChatEndpoint local_chat_endpoint(std::string chat_base_url, std::string request_model) {
  return providers::LocalChatEndpoint{std::move(chat_base_url), std::move(request_model)};
}

CodexBackend codex_endpoint(std::string base_url, std::string access_token, std::string account_id, std::string model) {
  return CodexBackend{std::move(base_url), std::move(access_token), std::move(account_id), std::move(model)};
}

bool is_provider_usable(const TargetRef& target, const std::vector<Provider>& providers,
                        std::optional<std::string_view> excluded, bool exclude_codex) {
  const Provider* record = find_provider_record(providers, target.provider_id);
  if (!record) return false;
  if (excluded && record->id == *excluded) return false;
  switch (record->kind) {
    case ProviderKind::local:
      return false;
    case ProviderKind::open_ai_compatible:
      // The maker cloud signs its requests and carries no key, so an address is what makes a
      // provider reachable.
      return non_blank_text(record->base_url);
    case ProviderKind::open_ai_codex:
      return !exclude_codex;
  }
  return false;
}

std::optional<TargetRef> first_usable_cloud_target(const ComplexityStrategy& primary, const ComplexityStrategy& secondary,
                                                   const std::vector<Provider>& providers,
                                                   std::optional<std::string_view> excluded, bool exclude_codex) {
  const TargetRef last_resort = default_routing_target();
  for (const TargetRef* candidate : {&primary.strong, &primary.fast, &secondary.strong, &secondary.fast, &last_resort}) {
    if (is_provider_usable(*candidate, providers, excluded, exclude_codex)) return *candidate;
  }
  return std::nullopt;
}

void normalize_cloud_model(TargetRef& target, std::string_view routing_method) {
  if (routing_method != "explicit" && target.provider_id == kMakerCloudProviderId) target.model_id = "auto";
}

ProviderBackend provider_backend(const Provider& record, const std::string& model_id) {
  ProviderBackend backend;
  backend.model = model_id;
  if (record.id == kMakerCloudProviderId) {
    backend.base_url = providers::maker_cloud_base_url().value_or("");
    auto account = platform::current_account_id();
    backend.account_id = account ? *account : std::string();
    backend.managed = true;
  } else {
    backend.base_url = record.base_url.value_or("");
    backend.api_key = record.api_key.value_or("");
  }
  return backend;
}

json passthrough_settings(const json& body) {
  json out = json::object();
  if (!body.is_object()) return out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key == "model" || key == "messages" || key == "stream" || key == "tools" || key == "routing_turn_key" ||
        key == "routing_continuation") {
      continue;
    }
    out[key] = it.value();
  }
  return out;
}

void take_request_parts(json& body, RoutedRequest& routed) {
  // An empty array or object is made anew only where the decision does not hold one already: each costs
  // an allocation on every request.
  auto empty = [](const json& part, json::value_t type) { return part.type() == type && part.empty(); };
  routed.tools.reset();
  if (!empty(routed.settings, json::value_t::object)) routed.settings = json::object();
  bool messages = false;
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      const std::string& key = it.key();
      if (key == "messages") {
        routed.messages = std::move(it.value());
        messages = true;
      } else if (key == "tools") {
        routed.tools = std::move(it.value());
      } else if (key != "model" && key != "stream" && key != "routing_turn_key" && key != "routing_continuation") {
        routed.settings[key] = std::move(it.value());
      }
    }
  }
  if (!messages && !empty(routed.messages, json::value_t::array)) routed.messages = json::array();
}

TargetRef strategy_target(const ComplexityStrategy& strategy, bool strong) {
  return strong ? strategy.strong : strategy.fast;
}

namespace {

// The request's parts; the forwarded model starts as the requested one. The parts a backend is sent move
// out of `body` (route_request's own), which keeps what the routing step itself reads.
RoutedRequest read_request_parts(json& body, const std::string& operation) {
  RoutedRequest routed;
  routed.operation = operation;
  routed.requested_model = "auto";
  if (body.is_object()) {
    if (auto it = body.find("model"); it != body.end() && it->is_string()) routed.requested_model = it->get<std::string>();
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) routed.stream = it->get<bool>();
    if (auto it = body.find("user"); it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      routed.user = it->get<std::string>();
    }
  }
  routed.forwarded_model = routed.requested_model;
  take_request_parts(body, routed);
  return routed;
}

// An approval review always names its provider and model; anything else is parsed from the request.
Result<RoutingTarget> requested_target(const RoutedRequest& routed, const RouteContext& context) {
  if (routed.operation != "approval-review") return parse_routing_target(routed.requested_model);
  auto reviewed = resolve_approval_review_target(routed.requested_model, context);
  if (!reviewed) return std::unexpected(std::move(reviewed).error());
  return RoutingTarget{ModelTarget{reviewed->provider_id, reviewed->model_id}};
}

// The first decision where no rating is needed: an explicit target, or, while On-device AI is off, the
// strategy's first usable cloud target. Nothing while the classifier has to rate the request
// (rated_decision): most requests then need no coroutine of their own. Sets the routing method.
std::optional<Result<TargetRef>> decision_at_once(const RoutingTarget& parsed, const ComplexityStrategy& fallback,
                                                  RoutedRequest& routed, const RouteContext& context) {
  if (const auto* model = std::get_if<ModelTarget>(&parsed)) {
    if (!context.local_chat_enabled && model->provider_id == kLocalProviderId) {
      return fail(
          "This chat is pinned to an on-device model, but On-device AI is off. Turn it on or choose a cloud model.");
    }
    routed.routing_method = "explicit";
    return TargetRef{model->provider_id, model->model_id};
  }
  if (context.local_chat_enabled) return std::nullopt;
  const ComplexityStrategy strategy = select_strategy(*context.strategies, std::get<StrategyTarget>(parsed).id);
  auto picked = first_usable_cloud_target(strategy, fallback, *context.providers, std::nullopt, false);
  if (!picked) return fail("On-device AI is off and no usable cloud model is configured");
  routed.routing_method = "setting";
  return std::move(*picked);
}

// The strategy's target as the classifier rates the request, while On-device AI is on.
Task<Result<TargetRef>> rated_decision(const RoutingTarget& parsed, const json& body, RoutedRequest& routed,
                                       RouteContext& context) {
  const ComplexityStrategy strategy = select_strategy(*context.strategies, std::get<StrategyTarget>(parsed).id);
  ComplexityRating rating = co_await rate_complexity(strategy, body, routed.messages, context);
  routed.routing_method = rating.cached ? "classifier-cached" : "classifier";
  routed.classifier_score = rating.classifier_score;
  co_return strategy_target(strategy, rating.strong);
}

// A strict pin serves as named or not at all; any other target falls back to the cloud while On-device AI
// is off and it is unusable. The target's model is normalised either way.
Status settle_target(TargetRef& target, bool pinned, const ComplexityStrategy& fallback, const RoutedRequest& routed, const RouteContext& context) {
  if (pinned) {
    if (!is_provider_usable(target, *context.providers, std::nullopt, false) ||
        (context.local_chat_enabled && !context.cloud_reachable)) {
      return fail(unavailable_pin(routed) +
                  " (network unreachable or provider not configured) and fallback is disabled for this call");
    }
    normalize_cloud_model(target, routed.routing_method);
  } else if (!context.local_chat_enabled && !is_provider_usable(target, *context.providers, std::nullopt, false)) {
    auto picked = first_usable_cloud_target(fallback, fallback, *context.providers, target.provider_id, false);
    if (!picked) {
      return fail("provider '" + target.provider_id + "' is unavailable and no usable cloud fallback is configured");
    }
    target = std::move(*picked);
    normalize_cloud_model(target, "fallback");
  } else {
    normalize_cloud_model(target, routed.routing_method);
  }
  return {};
}

// Whether the target is served on the device: a missing record (only with On-device AI on, since a
// missing provider was replaced otherwise), a local provider, a cloud one while the network is
// unreachable, or an OpenAI-compatible one without a base URL.
bool served_on_device(const Provider* entry, RoutedRequest& routed, const RouteContext& context) {
  if (!entry) return true;
  routed.network_fallback = entry->kind != ProviderKind::local && context.local_chat_enabled && !context.cloud_reachable;
  if (!context.local_chat_enabled) return false;
  return entry->kind == ProviderKind::local || routed.network_fallback ||
         (entry->kind == ProviderKind::open_ai_compatible && !non_blank_text(entry->base_url));
}

void use_provider_backend(const Provider& entry, const TargetRef& target, RoutedRequest& routed) {
  routed.backend = provider_backend(entry, target.model_id);
  routed.provider_id = entry.id;
  routed.model = target.model_id;
}

// The user's ChatGPT account. Without its token a pin fails; otherwise the route goes on the device while
// On-device AI is on, else to another cloud model. Answers whether the route is now on the device.
Task<Result<bool>> chatgpt_backend(const Provider& entry, TargetRef& target, bool pinned,
                                   const ComplexityStrategy& fallback,
                                   RoutedRequest& routed, RouteContext& context) {
  Result<CodexAccessToken> token = fail("not signed in to ChatGPT");
  if (context.codex_tokens) {
    Task<Result<CodexAccessToken>> resolving = resolve_codex_token(*context.codex_tokens);
    token = co_await std::move(resolving);
  }
  if (token) {
    routed.backend = codex_endpoint(codex_base_url(), std::move(token->access_token), std::move(token->account_id),
                                    target.model_id);
    routed.provider_id = entry.id;
    routed.model = target.model_id;
    co_return false;
  }
  const std::string error = token.error().what();
  if (pinned) co_return fail(unavailable_pin(routed) + ": Codex authentication failed and fallback is disabled: " + error);
  if (context.local_chat_enabled) {
    routing_diagnostic("[routing] codex token resolve failed: " + error + "; using local");
    co_return true;
  }
  routing_diagnostic("[routing] codex token resolve failed: " + error + "; using cloud fallback");
  auto picked = first_usable_cloud_target(fallback, fallback, *context.providers, entry.id, true);
  if (!picked) co_return fail("Codex authentication failed and no alternate cloud model is configured: " + error);
  target = std::move(*picked);
  normalize_cloud_model(target, "fallback");
  use_provider_backend(*find_provider_record(*context.providers, target.provider_id), target, routed);
  co_return false;
}

}  // namespace

Task<Result<RoutedRequest>> route_request(RouteContext context, json body, std::string operation,
                                          bool allow_fallback) {
  RoutedRequest routed = read_request_parts(body, operation);
  const bool relaxed = allow_fallback && operation != "approval-review";
  Result<RoutingTarget> parsed = requested_target(routed, context);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  // The Auto strategy supplies the candidates of every cloud fallback.
  std::optional<ComplexityStrategy> preset;
  const ComplexityStrategy& fallback = fallback_strategy(*context.strategies, preset);

  std::optional<Result<TargetRef>> at_once = decision_at_once(*parsed, fallback, routed, context);
  if (!at_once) {
    Task<Result<TargetRef>> rating = rated_decision(*parsed, body, routed, context);
    at_once = co_await std::move(rating);
  }
  Result<TargetRef> decided = std::move(*at_once);
  if (!decided) co_return std::unexpected(std::move(decided).error());
  TargetRef target = std::move(*decided);

  const bool pinned = routed.routing_method == "explicit" && !relaxed && target.provider_id != kLocalProviderId;
  if (Status settled = settle_target(target, pinned, fallback, routed, context); !settled) {
    co_return std::unexpected(std::move(settled).error());
  }

  const Provider* entry = find_provider_record(*context.providers, target.provider_id);
  bool on_device = served_on_device(entry, routed, context);
  if (!on_device && entry->kind != ProviderKind::open_ai_codex) {
    use_provider_backend(*entry, target, routed);
  } else if (!on_device) {
    Task<Result<bool>> signing_in = chatgpt_backend(*entry, target, pinned, fallback, routed, context);
    Result<bool> local = co_await std::move(signing_in);
    if (!local) co_return std::unexpected(std::move(local).error());
    on_device = *local;
  }
  if (on_device) {
    routed.backend = local_chat_endpoint(context.chat_base_url, context.local_request_model);
    routed.provider_id = std::string(kLocalProviderId);
    routed.model = context.local_model_id;
  }

  if (auto* provider = std::get_if<ProviderBackend>(&routed.backend);
      provider && provider->managed && !provider->maker_sender && context.services) {
    provider->maker_sender = context.services->maker_cloud_sender();
  }

  // The thread the latest chat belongs to.
  if (operation == "chat" && routed.user) context.memory->set_last_chat_user(*routed.user);
  co_return std::move(routed);
}

std::optional<std::string> last_chat_user() { return process_routing_memory()->last_chat_user(); }

namespace {

Task<Result<RoutedRequest>> refused_route(Error error) { co_return std::unexpected(std::move(error)); }

// The route once the snapshot is at hand: the approval-review guard, then route_request's own task, which
// is the whole route's, with no frame of this step around it.
Task<Result<RoutedRequest>> route_with_snapshot(const providers::ProviderStore& registry, const RouteServices& services,
                                                const std::shared_ptr<const NetworkProbe>& probe,
                                                std::shared_ptr<const RoutingSnapshot> snapshot,
                                                std::string operation, json body, bool allow_fallback) {
  if (operation == "approval-review") {
    std::string model_text;
    if (body.is_object()) {
      if (auto it = body.find("model"); it != body.end() && it->is_string()) model_text = it->get<std::string>();
    }
    // The two notices change without a file changing; read them as they are now.
    if (approval_review_settings_restored(model_text, snapshot->strategies, registry.id_set(),
                                          strategy_notice())) {
      return refused_route(Error(std::string(kApprovalReviewSettingsRestored)));
    }
  }

  std::optional<std::string> recorded_model = recorded_chat_model_id();
  // Named members only, so that no default list or memory is made to be replaced at once.
  RouteContext context{
      .chat_base_url = local_chat_base_url(),
      .local_model_id = recorded_model ? std::move(*recorded_model) : snapshot->active_chat_model.id,
      .providers = std::shared_ptr<const std::vector<Provider>>(snapshot, &snapshot->providers),
      .strategies = std::shared_ptr<const std::vector<ComplexityStrategy>>(snapshot, &snapshot->strategies),
      .local_chat_enabled = snapshot->local_chat_enabled,
      .cloud_reachable = probe && probe->reachable ? probe->reachable() : true,
      .codex_tokens = services.codex_token_source(),
      .memory = process_routing_memory(),
      .services = &services,
  };
  return route_request(std::move(context), std::move(body), std::move(operation), allow_fallback);
}

// The same after the snapshot had to be read again.
Task<Result<RoutedRequest>> route_after_reading(providers::ProviderStore& registry, const RouteServices& services,
                                                std::shared_ptr<const NetworkProbe> probe, std::string operation,
                                                json body, bool allow_fallback, SnapshotChecks checks) {
  std::shared_ptr<const RoutingSnapshot> snapshot = co_await routing_snapshot(registry, std::move(checks));
  co_return co_await route_with_snapshot(registry, services, probe, std::move(snapshot), std::move(operation),
                                         std::move(body), allow_fallback);
}

}  // namespace

Task<Result<RoutedRequest>> route_gateway_request(providers::ProviderStore& registry, const RouteServices& services,
                                                  std::string operation, json body, bool allow_fallback,
                                                  SnapshotChecks checks) {
  std::shared_ptr<const NetworkProbe> probe = services.network_probe();
  if (probe && probe->ensure_running) probe->ensure_running();
  std::shared_ptr<const RoutingSnapshot> snapshot = current_routing_snapshot(registry, checks);
  if (!snapshot) {
    return route_after_reading(registry, services, std::move(probe), std::move(operation), std::move(body),
                               allow_fallback, std::move(checks));
  }
  return route_with_snapshot(registry, services, probe, std::move(snapshot), std::move(operation), std::move(body),
                             allow_fallback);
}

}  // namespace tavrin::models::routing
