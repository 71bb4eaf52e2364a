#include "app/chat_title.hpp"

#include <exception>
#include <variant>

#include "app/timings.hpp"
#include "chat/title.hpp"
#include "core/text.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/local_chat.hpp"

namespace tavrin::app {

namespace {

namespace routing = models::routing;

std::optional<std::string> non_empty_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Task<Result<nlohmann::json>> gateway_completion(routing::CompletionRoad road, nlohmann::json body) {
  Task<Result<routing::CompletionPair>> completing =
      routing::request_main_app_completion(std::move(road), "chat-title", std::move(body), false);
  TAVRIN_CO_ASSIGN_OR_RETURN(routing::CompletionPair pair, co_await std::move(completing));
  co_return std::move(pair.first);
}

}  // namespace

TitleEnvironment default_title_environment(const AppTimings& timings, routing::CompletionRoad road) {
  TitleEnvironment env;
  env.default_target = [providers = road.providers] { return providers->load_default_target(); };
  env.local_chat_enabled = [] { return routing::local_chat_enabled(); };
  env.strategies = [] { return routing::load_strategies().strategies; };
  env.complete = [road](nlohmann::json body) { return gateway_completion(road, std::move(body)); };
  env.limit = timings.chat_title_limit;
  return env;
}

std::optional<std::string> title_routing_target(const nlohmann::json& model) {
  if (!model.is_object()) return std::nullopt;
  auto kind = model.find("kind");
  if (kind == model.end() || !kind->is_string()) return std::nullopt;
  if (*kind == "model") {
    auto provider = non_empty_text(model, "providerId");
    auto model_id = non_empty_text(model, "modelId");
    if (provider && model_id) return *provider + ":" + *model_id;
  } else if (*kind == "strategy") {
    if (auto id = non_empty_text(model, "strategyId")) return "strategy:" + *id;
  }
  return std::nullopt;
}

std::string resolve_title_model(std::string_view target, const std::vector<routing::ComplexityStrategy>& strategies,
                                bool local_chat_enabled) {
  if (local_chat_enabled) {
    routing::RoutingTarget parsed = routing::parse_routing_target(target);
    if (const auto* strategy = std::get_if<routing::StrategyTarget>(&parsed)) {
      routing::ComplexityStrategy chosen = routing::select_strategy(strategies, strategy->id);
      return chosen.fast.provider_id + ":" + chosen.fast.model_id;
    }
  }
  return std::string(target);
}

bool is_local_title_model(std::string_view model) {
  routing::RoutingTarget parsed = routing::parse_routing_target(model);
  const auto* explicit_model = std::get_if<routing::ModelTarget>(&parsed);
  return explicit_model != nullptr && explicit_model->provider_id == "local";
}

namespace {

// The route's own outcome, kept apart from the command's deadline: a route failing with the code "timeout"
// (a provider's HTTP time-out) answers with its own message, not with this command's limit.
struct RouteAnswer {
  Result<nlohmann::json> reply;
};

Task<RouteAnswer> route_answer(Task<Result<nlohmann::json>> completing) {
  RouteAnswer out;
  out.reply = co_await std::move(completing);
  co_return out;
}

}  // namespace

Task<Result<nlohmann::ordered_json>> chat_generate_title(TitleRequest request, TitleEnvironment env) {
  std::optional<std::string> target = title_routing_target(request.model);
  if (!target) {
    std::optional<std::string> configured;
    if (env.default_target) {
      Task<std::optional<std::string>> loading = env.default_target();
      configured = co_await std::move(loading);
    }
    if (configured) configured = std::string(trim_unicode_space(*configured));
    target = configured && !configured->empty() ? *configured : std::string("tavrin:auto");
  }
  const bool local_chat = env.local_chat_enabled && env.local_chat_enabled();
  const std::vector<routing::ComplexityStrategy> strategies =
      env.strategies ? env.strategies() : routing::builtin_strategies();
  const std::string title_model = resolve_title_model(*target, strategies, local_chat);

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["title"] = nullptr;
  answer["deferred"] = false;
  if (trim_unicode_space(request.text).empty()) co_return answer;
  const bool local_model = is_local_title_model(title_model);
  if (request.defer_local && local_chat && local_model) {
    answer["deferred"] = true;
    co_return answer;
  }

  nlohmann::json body = chat::generate_chat_title(title_model, request.text, request.attachment_names, local_model);
  body["user"] = request.thread_id;
  Result<nlohmann::json> reply = fail(std::string("no completion route"));
  try {
    Task<Result<nlohmann::json>> completing = env.complete(std::move(body));
    Task<Result<RouteAnswer>> bounded = with_timeout(route_answer(std::move(completing)), env.limit);
    Result<RouteAnswer> answered = co_await std::move(bounded);
    if (!answered) {
      if (answered.error().code() == "timeout") co_return fail(std::string("chat title: timed out after 30 seconds"));
      co_return fail(answered.error().what());
    }
    reply = std::move(answered->reply);
  } catch (const std::exception& e) {
    co_return fail(std::string("chat title: ") + e.what());
  }
  if (!reply) co_return fail(reply.error().what());
  auto content = reply->find("content");
  if (content != reply->end() && content->is_string()) {
    if (auto title = chat::clean_title(content->get_ref<const std::string&>())) answer["title"] = *title;
  }
  co_return answer;
}

}  // namespace tavrin::app
