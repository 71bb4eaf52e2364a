// The chat title command: the title model from the chat's routing choice (else the default target), the
// request through the program's own model gateway under a time limit, and the cleaned title. When the
// title model would be the on-device model and the caller asks for it, the answer is deferred instead.
//
//   TitleEnvironment env = default_title_environment(program_timings(app).app, completion_road_of(app));
//   auto answer = co_await chat_generate_title(request, env);   // {"title": ..., "deferred": ...}
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "app/timings.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::app {

struct TitleRequest {
  std::string thread_id;
  nlohmann::json model;  // the chat's routing choice; null for none
  std::string text;
  std::vector<std::string> attachment_names;
  bool defer_local = false;
};

struct TitleEnvironment {
  std::function<Task<std::optional<std::string>>()> default_target;
  std::function<bool()> local_chat_enabled;
  std::function<std::vector<models::routing::ComplexityStrategy>()> strategies;
  // Sends the body through the gateway's completion route and answers the assistant message.
  std::function<Task<Result<nlohmann::json>>(nlohmann::json body)> complete;
  std::chrono::milliseconds limit{30000};
};

// The providers and completions of `road` (the program's), its preferences, and the time limit of `timings`.
TitleEnvironment default_title_environment(const AppTimings& timings, models::routing::CompletionRoad road);

// "<provider>:<model>" or "strategy:<id>" of a routing choice; none for anything else.
std::optional<std::string> title_routing_target(const nlohmann::json& model);
// With on-device chat on, a strategy target becomes its fast tier; otherwise the target itself.
std::string resolve_title_model(std::string_view target,
                                const std::vector<models::routing::ComplexityStrategy>& strategies,
                                bool local_chat_enabled);
// The target names the provider "local" explicitly.
bool is_local_title_model(std::string_view model);

[[nodiscard]] Task<Result<nlohmann::ordered_json>> chat_generate_title(TitleRequest request, TitleEnvironment env);

}  // namespace tavrin::app
