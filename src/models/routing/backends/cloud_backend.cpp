#include "models/routing/backends/cloud_backend.hpp"

#include <mutex>

#include "core/http_client.hpp"
#include "models/providers/provider_urls.hpp"

namespace tavrin::models::routing::backends {
namespace {

using providers::BackendError;
using providers::ChatCompletionResult;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPersonalSignInRequired =
    "personal_sign_in_required: Sign in to resume automations and cloud access.";

std::mutex g_timings_mutex;
std::optional<CloudStreamTimings> g_timings;

CloudStreamTimings stream_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings.value_or(CloudStreamTimings{});
}

// The upstream's answer, opened on the provider path.
Task<std::expected<HttpBodyStream, BackendError>> open_provider_stream(const CloudChatEndpoint& endpoint,
                                                                       const nlohmann::json& body, Clock::time_point start) {
  auto chosen = providers::provider_client_for_url(endpoint.base_url);
  if (!chosen) co_return std::unexpected(providers::backend_text_error(chosen.error().what(), start));
  HttpClientRequest request("POST", chosen->base_url + "/chat/completions");
  if (endpoint.api_key && !endpoint.api_key->empty()) {
    request.set_header("Authorization", "Bearer " + *endpoint.api_key, HeaderValue::sensitive);
  }
  request.set_header("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = kCloudExchangeLimit;
  auto opened = co_await chosen->client.open(std::move(request));
  if (!opened) co_return std::unexpected(providers::backend_transport_error("cloud complete request", opened.error(), start));
  co_return std::move(*opened);
}

}  // namespace

void set_cloud_stream_timings_for_testing(std::optional<CloudStreamTimings> timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

Task<providers::BackendResult<ChatCompletionResult>> cloud_complete(const CloudChatEndpoint& endpoint,
                                                                    nlohmann::json messages,
                                                                    std::optional<nlohmann::json> tools,
                                                                    const nlohmann::json& extra) {
  const auto start = Clock::now();
  const nlohmann::json body = providers::chat_completion_request_body(endpoint.model, messages, tools, true, extra);
  if (endpoint.maker_cloud) {
    // The maker cloud needs a signed personal session, which this build cannot make yet.
    co_return std::unexpected(providers::backend_text_error(std::string(kPersonalSignInRequired), start));
  }
  auto opened = co_await open_provider_stream(endpoint, body, start);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  HttpBodyStream stream = std::move(*opened);

  const int status = stream.status();
  if (status < 200 || status > 299) {
    auto text = co_await stream.read_all();
    const std::string message = providers::upstream_error_message(text ? *text : std::string());
    co_return std::unexpected(providers::backend_status_error(
        static_cast<std::uint16_t>(status), "cloud_error_" + std::to_string(status) + ": " + message, start));
  }

  const CloudStreamTimings timings = stream_timings();
  providers::ChatStreamState state;
  std::string buffer;
  bool first = true;
  while (!state.done) {
    const std::chrono::milliseconds limit = first ? timings.first_piece : timings.later_piece;
    Task<Result<std::optional<std::string>>> next = stream.next();
    Result<std::optional<std::string>> piece = co_await with_timeout(std::move(next), limit);
    if (!piece) {
      const Error expired = timeout_error();
      if (piece.error().code() == expired.code() && piece.error().message() == expired.message()) {
        BackendError silent;
        silent.message = std::string("cloud complete stream: no data for ") + (first ? "300" : "120") + "s";
        silent.kind = BackendError::Kind::transport;
        silent.elapsed = Clock::now() - start;
        co_return std::unexpected(std::move(silent));
      }
      co_return std::unexpected(providers::backend_transport_error("cloud complete stream", piece.error(), start));
    }
    if (!*piece) break;
    first = false;
    buffer += **piece;
    for (const std::string& line : providers::take_complete_lines(buffer)) {
      providers::parse_chat_stream_line(state, line);
    }
  }
  if (!buffer.empty()) providers::parse_chat_stream_line(state, buffer);
  if (!state.done && !state.finish_reason) {
    BackendError incomplete;
    incomplete.message = "cloud complete stream: closed before completion";
    incomplete.kind = BackendError::Kind::undecodable;
    incomplete.elapsed = Clock::now() - start;
    co_return std::unexpected(std::move(incomplete));
  }
  co_return providers::finish_chat_stream(std::move(state), endpoint.model);
}

}  // namespace tavrin::models::routing::backends
