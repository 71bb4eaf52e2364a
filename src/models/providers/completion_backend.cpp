#include "models/providers/completion_backend.hpp"

#include <cmath>

#include <fmt/format.h>

#include "models/local_endpoint.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/backends/local_backend.hpp"
#include "models/routing/codex/complete.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/relay_timings.hpp"

namespace tavrin::models::providers {
namespace {

using nlohmann::json;

Completion completion_of(ChatCompletionResult result) {
  Completion completion;
  completion.finish_reason = std::move(result.finish_reason);
  completion.content = std::move(result.content);
  completion.model = std::move(result.model);
  completion.tool_calls = std::move(result.tool_calls);
  completion.input_tokens = result.prompt_tokens;
  completion.cached_input_tokens = result.cached_tokens;
  completion.output_tokens = result.completion_tokens;
  completion.reasoning_output_tokens = result.reasoning_tokens;
  return completion;
}

BackendResult<Completion> completion_or_error(BackendResult<ChatCompletionResult> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return completion_of(std::move(*result));
}

}  // namespace

Task<std::string> read_error_body(HttpBodyStream& stream, std::size_t cap) {
  std::string body;
  while (body.size() < cap) {
    Result<std::optional<std::string>> piece = co_await stream.next();
    // A body cut off may have lost its message: a broken one counts as no body at all.
    if (!piece) co_return std::string();
    if (!*piece) break;
    body.append(**piece, 0, cap - body.size());
  }
  co_return body;
}

std::string BackendError::text() const {
  if (kind != Kind::transport && kind != Kind::undecodable) return message;
  const auto seconds = std::llround(std::chrono::duration<double>(elapsed).count());
  return fmt::format("{} (after {}s)", message, seconds);
}

BackendError backend_transport_error(std::string_view context, const Error& error, const BackendStart& start) {
  BackendError out;
  out.message = std::string(context) + ": " + error.what();
  out.elapsed = start.elapsed();
  // Errors of the JSON reader are the only ones that mean a reply arrived but did not decode.
  out.kind = error.code().starts_with("json") ? BackendError::Kind::undecodable : BackendError::Kind::transport;
  return out;
}

BackendError backend_status_error(std::uint16_t status, std::string message, const BackendStart& start) {
  BackendError out;
  out.message = std::move(message);
  out.elapsed = start.elapsed();
  out.status = status;
  out.kind = BackendError::Kind::http_status;
  return out;
}

BackendError backend_text_error(std::string message, const BackendStart& start) {
  BackendError out;
  out.message = std::move(message);
  out.elapsed = start.elapsed();
  out.kind = BackendError::Kind::text_only;
  return out;
}

const HttpClient& local_http_client() { return models::local_http_client(); }

Task<Result<std::string>> local_complete(LocalChatEndpoint endpoint, json messages, std::optional<json> tools,
                                         json params) {
  auto result = co_await routing::backends::local_complete(std::move(endpoint), messages, tools, params);
  if (!result) co_return fail(result.error().text());
  co_return result->content.value_or("");
}

Task<BackendResult<Completion>> complete_with_backend(const routing::RoutedRequest& decision) {
  return complete_with_backend(decision, routing::RelayTimings{});
}

Task<BackendResult<Completion>> complete_with_backend(const routing::RoutedRequest& decision,
                                                        routing::RelayTimings timings) {
  if (const auto* local = std::get_if<LocalChatEndpoint>(&decision.backend)) {
    LocalChatEndpoint endpoint = *local;
    endpoint.clock = decision.clock;
    auto result = co_await routing::backends::local_complete(std::move(endpoint), decision.messages, decision.tools,
                                                             decision.settings);
    co_return completion_or_error(std::move(result));
  }
  if (const auto* provider = std::get_if<routing::ProviderBackend>(&decision.backend)) {
    routing::backends::CloudChatEndpoint endpoint{
        .base_url = provider->base_url,
        .model = provider->model,
        .api_key = provider->api_key.empty() ? std::nullopt : std::optional<std::string>(provider->api_key),
        .maker_cloud = provider->managed,
        .maker_sender = provider->maker_sender,
        .clock = decision.clock};
    auto result = co_await routing::backends::cloud_complete(endpoint, decision.messages, decision.tools,
                                                             decision.settings, timings.cloud);
    co_return completion_or_error(std::move(result));
  }
  routing::CodexBackend codex = std::get<routing::CodexBackend>(decision.backend);
  codex.clock = decision.clock;
  co_return co_await routing::codex::codex_complete(std::move(codex), decision.messages, decision.tools, decision.settings,
                                                    timings.codex);
}

}  // namespace tavrin::models::providers
