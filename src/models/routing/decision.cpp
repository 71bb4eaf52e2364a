#include "models/routing/decision.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "models/routing/approval_review.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/classifier.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/model_list.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models::routing {
namespace {

using nlohmann::json;
using providers::Provider;
using providers::ProviderKind;

constexpr std::string_view kDefaultCodexBaseUrl = "https://chatgpt.com/backend-api/codex";

std::mutex g_codex_base_mutex;
std::string g_codex_base_override;

std::mutex g_last_user_mutex;
std::optional<std::string> g_last_chat_user;

std::mutex g_probe_mutex;
NetworkProbe g_probe;

bool non_blank_text(const std::optional<std::string>& text) {
  return text && !trim_unicode_space(*text).empty();
}

const Provider* find_provider_record(const std::vector<Provider>& providers, std::string_view id) {
  auto it = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

ComplexityStrategy fallback_strategy(const std::vector<ComplexityStrategy>& strategies) {
  auto it = std::find_if(strategies.begin(), strategies.end(), [](const auto& s) { return s.id == "auto"; });
  return it == strategies.end() ? auto_strategy() : *it;
}

void routing_diagnostic(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::string_view backend_kind(const RouteBackend& backend) {
  if (std::holds_alternative<providers::LocalChatEndpoint>(backend)) return "local";
  if (std::holds_alternative<ProviderBackend>(backend)) return "openai-compatible";
  return "codex";
}

std::string codex_base_url() {
  std::lock_guard lock(g_codex_base_mutex);
  return g_codex_base_override.empty() ? std::string(kDefaultCodexBaseUrl) : g_codex_base_override;
}

void set_codex_base_url_for_testing(std::string base) {
  std::lock_guard lock(g_codex_base_mutex);
  g_codex_base_override = std::move(base);
}

bool is_provider_usable(const TargetRef& target, const std::vector<Provider>& providers,
                        std::optional<std::string_view> excluded, bool skip_codex) {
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
      return !skip_codex;
  }
  return false;
}

std::optional<TargetRef> pick_cloud_fallback(const ComplexityStrategy& first, const ComplexityStrategy& second,
                                             const std::vector<Provider>& providers,
                                             std::optional<std::string_view> excluded, bool skip_codex) {
  const ComplexityStrategy preset = auto_strategy();
  for (const TargetRef* candidate :
       {&first.strong, &first.fast, &second.strong, &second.fast, &preset.strong, &preset.fast}) {
    if (is_provider_usable(*candidate, providers, excluded, skip_codex)) return *candidate;
  }
  return std::nullopt;
}

void normalize_target_model(TargetRef& target, std::string_view label) {
  if (label != "explicit" && target.provider_id == kMakerCloudProviderId) target.model_id = "auto";
}

ProviderBackend provider_backend(const Provider& record, const std::string& model_id) {
  ProviderBackend backend;
  backend.model = model_id;
  if (record.id == kMakerCloudProviderId) {
    backend.base_url = providers::maker_api_base() + "/v1/openrouter";
    auto account = platform::current_account_id();
    backend.account_id = account ? *account : std::string();
    backend.managed = true;
  } else {
    backend.base_url = record.base_url.value_or("");
    backend.api_key = record.api_key.value_or("");
  }
  return backend;
}

json request_extra_params(const json& body) {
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

TargetRef strategy_tier_target(const ComplexityStrategy& strategy, bool use_strong) {
  return use_strong ? strategy.strong : strategy.fast;
}

Task<Result<RouteDecision>> route_request(RoutingInputs inputs, json body, std::string operation,
                                          bool allow_fallback) {
  // 1. The request's parts.
  RouteDecision decision;
  decision.operation = operation;
  std::optional<std::string> turn_key;
  bool continuation = false;
  decision.requested_model = "auto";
  if (body.is_object()) {
    if (auto it = body.find("messages"); it != body.end()) decision.messages = *it;
    if (auto it = body.find("model"); it != body.end() && it->is_string()) decision.requested_model = it->get<std::string>();
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) decision.stream = it->get<bool>();
    if (auto it = body.find("tools"); it != body.end()) decision.tools = *it;
    if (auto it = body.find("routing_turn_key"); it != body.end() && it->is_string()) turn_key = it->get<std::string>();
    if (auto it = body.find("routing_continuation"); it != body.end() && it->is_boolean()) {
      continuation = it->get<bool>();
    }
    if (auto it = body.find("user"); it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      decision.user = it->get<std::string>();
    }
  }
  decision.extra_params = request_extra_params(body);
  const std::string& requested = decision.requested_model;

  // 2. Target and fallback permission.
  RoutingTarget target_text;
  bool fallback_allowed = allow_fallback;
  if (operation == "approval-review") {
    auto reviewed = resolve_approval_review_target(requested, inputs);
    if (!reviewed) co_return std::unexpected(std::move(reviewed).error());
    target_text = ModelTarget{reviewed->provider_id, reviewed->model_id};
    fallback_allowed = false;
  } else {
    target_text = parse_routing_target(requested);
  }

  // 3. The Auto strategy serves every cloud fallback.
  const ComplexityStrategy auto_fallback = fallback_strategy(inputs.strategies);

  // 4. First decision.
  TargetRef target;
  if (auto* model = std::get_if<ModelTarget>(&target_text)) {
    if (!inputs.local_enabled && model->provider_id == kLocalProviderId) {
      co_return fail(
          "This chat is pinned to an on-device model, but On-device AI is off. Turn it on or choose a cloud model.");
    }
    target = TargetRef{model->provider_id, model->model_id};
    decision.routing_method = "explicit";
  } else {
    ComplexityStrategy strategy = select_strategy(inputs.strategies, std::get<StrategyTarget>(target_text).id);
    if (inputs.local_enabled) {
      providers::LocalChatEndpoint endpoint{inputs.local_base_url, inputs.local_model_name};
      Classification rating =
          co_await classify_request(strategy, decision.messages, turn_key, continuation, std::move(endpoint));
      target = strategy_tier_target(strategy, rating.use_strong);
      decision.routing_method = rating.cached ? "classifier-cached" : "classifier";
      decision.classifier_score = rating.score;
    } else {
      auto picked = pick_cloud_fallback(strategy, auto_fallback, inputs.providers, std::nullopt, false);
      if (!picked) co_return fail("On-device AI is off and no usable cloud model is configured");
      target = *picked;
      decision.routing_method = "setting";
    }
  }

  // 5. Strict pin.
  const bool strict_pin =
      !fallback_allowed && decision.routing_method == "explicit" && target.provider_id != kLocalProviderId;
  if (strict_pin) {
    const bool passes = is_provider_usable(target, inputs.providers, std::nullopt, false) &&
                        (!inputs.local_enabled || inputs.network_reachable);
    if (!passes) {
      co_return fail(operation + ": pinned model '" + requested +
                     "' is unavailable (network unreachable or provider not configured) and fallback is disabled for "
                     "this call");
    }
  }

  // 6 and 7. Cloud fallback with On-device AI off, else model normalisation.
  if (!inputs.local_enabled && !is_provider_usable(target, inputs.providers, std::nullopt, false)) {
    auto picked = pick_cloud_fallback(auto_fallback, auto_fallback, inputs.providers, target.provider_id, false);
    if (!picked) {
      co_return fail("provider '" + target.provider_id + "' is unavailable and no usable cloud fallback is configured");
    }
    target = *picked;
    normalize_target_model(target, "fallback");
  } else {
    normalize_target_model(target, decision.routing_method);
  }

  // 8. Backend selection.
  bool on_device = false;
  const Provider* record = find_provider_record(inputs.providers, target.provider_id);
  if (!record) {
    if (!inputs.local_enabled) co_return fail("provider '" + target.provider_id + "' is not configured");
    on_device = true;
  } else if (record->kind == ProviderKind::local) {
    on_device = true;
  } else if (record->kind == ProviderKind::open_ai_compatible) {
    if (inputs.local_enabled && (!inputs.network_reachable || !non_blank_text(record->base_url))) {
      on_device = true;
      decision.network_fallback = !inputs.network_reachable;
    } else {
      decision.backend = provider_backend(*record, target.model_id);
      decision.provider_id = record->id;
    }
  } else if (inputs.local_enabled && !inputs.network_reachable) {
    on_device = true;
    decision.network_fallback = true;
  } else {
    // 9. The ChatGPT account.
    auto token = co_await resolve_codex_token();
    if (token) {
      decision.backend = CodexBackend{codex_base_url(), token->access_token, token->account_id, target.model_id};
      decision.provider_id = record->id;
    } else {
      const std::string error = token.error().what();
      if (strict_pin) {
        co_return fail(operation + ": pinned model '" + requested +
                       "' is unavailable: Codex authentication failed and fallback is disabled: " + error);
      }
      if (inputs.local_enabled) {
        routing_diagnostic("[routing] codex token resolve failed: " + error + "; using local");
        on_device = true;
      } else {
        routing_diagnostic("[routing] codex token resolve failed: " + error + "; using cloud fallback");
        auto picked = pick_cloud_fallback(auto_fallback, auto_fallback, inputs.providers, record->id, true);
        if (!picked) co_return fail("Codex authentication failed and no alternate cloud model is configured: " + error);
        target = *picked;
        normalize_target_model(target, "fallback");
        const Provider* fallback_record = find_provider_record(inputs.providers, target.provider_id);
        if (!fallback_record) co_return fail("configured cloud fallback provider is missing");
        decision.backend = provider_backend(*fallback_record, target.model_id);
        decision.provider_id = fallback_record->id;
      }
    }
  }

  // 10. Finish.
  if (on_device) {
    decision.backend = providers::LocalChatEndpoint{inputs.local_base_url, inputs.local_model_name};
    decision.provider_id = std::string(kLocalProviderId);
    decision.resolved_model = inputs.local_model_id;
  } else {
    decision.resolved_model = target.model_id;
  }
  if (operation == "chat" && decision.user) {
    std::lock_guard lock(g_last_user_mutex);
    g_last_chat_user = decision.user;
  }
  co_return decision;
}

std::optional<std::string> last_chat_user() {
  std::lock_guard lock(g_last_user_mutex);
  return g_last_chat_user;
}

void reset_last_chat_user_for_testing() {
  std::lock_guard lock(g_last_user_mutex);
  g_last_chat_user.reset();
}

void set_network_probe(NetworkProbe probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}

Task<Result<RouteDecision>> route_gateway_request(std::string operation, json body, bool allow_fallback) {
  NetworkProbe probe;
  {
    std::lock_guard lock(g_probe_mutex);
    probe = g_probe;
  }
  if (probe.ensure_running) probe.ensure_running();

  providers::ProviderRegistry registry = co_await providers::load_provider_registry();
  LoadedStrategies loaded = load_strategies();
  if (operation == "approval-review") {
    std::string model_text;
    if (body.is_object()) {
      if (auto it = body.find("model"); it != body.end() && it->is_string()) model_text = it->get<std::string>();
    }
    if (approval_review_settings_restored(model_text, loaded.strategies, registry.notice, loaded.notice)) {
      co_return fail(std::string(kApprovalReviewSettingsRestored));
    }
  }

  LocalBackendEndpoints endpoints = local_backend_endpoints();
  RoutingInputs inputs;
  inputs.local_base_url = std::move(endpoints.chat_base_url);
  inputs.embed_base_url = std::move(endpoints.embed_base_url);
  inputs.local_model_name = std::move(endpoints.local_model_alias);
  inputs.local_model_id = std::move(endpoints.chat_model_id);
  inputs.providers = std::move(registry.providers);
  inputs.strategies = std::move(loaded.strategies);
  inputs.local_enabled = local_chat_enabled();
  inputs.network_reachable = probe.reachable ? probe.reachable() : true;
  co_return co_await route_request(std::move(inputs), std::move(body), std::move(operation), allow_fallback);
}

}  // namespace tavrin::models::routing
