#include "models/routing/backends/cloud_backend.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/timing_overrides.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "models/providers/provider_urls.hpp"
#include "models/routing/maker_cloud.hpp"
#include "models/routing/stream.hpp"

namespace tavrin::models::routing::backends {
namespace {

using providers::BackendError;
using providers::ChatCompletionResult;

constexpr TimingMember<CloudStreamTimings> kTimingMembers[] = {
    {"cloud_stream_first_piece_ms", &CloudStreamTimings::first_piece},
    {"cloud_stream_later_piece_ms", &CloudStreamTimings::later_piece},
};

// The upstream's answer, with the maker cloud's outcome tracker when it carries one.
struct CloudReply {
  HttpBodyStream stream;
  providers::ChunkObserver observe_chunk;
  std::function<void()> note_success;
};

// The same failure whether the head, an error body or the stream went quiet; it names the nominal wait.
BackendError silent_upstream(const StreamIdleLimit& limit, const providers::BackendStart& start) {
  BackendError silent;
  silent.message = fmt::format("cloud complete stream: no data for {}s", limit.nominal_seconds);
  silent.kind = BackendError::Kind::transport;
  silent.elapsed = start.elapsed();
  return silent;
}

// The upstream's answer, opened through the signed personal transport. A session the service declared
// invalid fails here: the request is not sent again.
Task<std::expected<CloudReply, BackendError>> open_maker_stream(const CloudChatEndpoint& endpoint,
                                                               std::string body, const providers::BackendStart& start) {
  MakerChatRequest request{.body = std::move(body),
                           .limit = kCloudExchangeLimit,
                           .confirmed = true};
  Task<Result<MakerCloudReply>> sending = send_maker_chat_completion(std::move(request), endpoint.maker_sender);
  Result<MakerCloudReply> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(providers::backend_text_error(sent.error().what(), start));
  co_return CloudReply{.stream = std::move(sent->response),
                       .observe_chunk = std::move(sent->observe_chunk),
                       .note_success = std::move(sent->note_success)};
}

// The request to a provider's own path, or why there is none; its head is waited for within `head`.
struct ProviderRequest {
  HttpClient client;
  HttpClientRequest request;
};

std::expected<ProviderRequest, BackendError> provider_request(const CloudChatEndpoint& endpoint, std::string body,
                                                              const providers::BackendStart& start,
                                                              StreamIdleLimit head) {
  auto chosen = providers::provider_client_for_url(endpoint.base_url);
  if (!chosen) return std::unexpected(providers::backend_text_error(chosen.error().what(), start));
  HttpClientRequest request("POST", chosen->base_url + "/chat/completions");
  if (endpoint.api_key && !endpoint.api_key->empty()) {
    request.set_header("Authorization", "Bearer " + *endpoint.api_key, HeaderValue::sensitive);
  }
  request.set_header("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = kCloudExchangeLimit;
  request.head_wait = std::chrono::duration_cast<std::chrono::milliseconds>(head.wait);
  return ProviderRequest{.client = std::move(chosen->client), .request = std::move(request)};
}

}  // namespace

bool is_cloud_stream_timing(std::string_view member) {
  return lists_timing(kTimingMembers, member);
}

CloudStreamTimings cloud_stream_timings(const TimingOverrides& overrides) {
  return overrides.shortened<CloudStreamTimings>(kTimingMembers);
}

Task<providers::BackendResult<ChatCompletionResult>> cloud_complete(const CloudChatEndpoint& endpoint,
                                                                    const nlohmann::json& messages,
                                                                    const std::optional<nlohmann::json>& tools,
                                                                    const nlohmann::json& extra,
                                                                    CloudStreamTimings timings) {
  const providers::BackendStart start(endpoint.clock);
  const StreamIdleLimits idle = cloud_idle_limits(timings);
  // Every upstream is asked for a stream, which the reader's idle limits can watch piece by piece.
  std::string body = providers::chat_completion_request_text(endpoint.model, messages, tools, true, extra);
  // A provider that sends no head is as silent as one that sends no piece of its body; the provider path's
  // client request waits for its head itself.
  Result<std::expected<CloudReply, BackendError>> headed = std::unexpected(Error("not sent"));
  if (endpoint.maker_cloud) {
    Task<std::expected<CloudReply, BackendError>> opening = open_maker_stream(endpoint, std::move(body), start);
    headed = co_await with_timeout(std::move(opening), idle.first.wait);
  } else {
    std::expected<ProviderRequest, BackendError> prepared =
        provider_request(endpoint, std::move(body), start, idle.first);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    Result<HttpBodyStream> opened = co_await prepared->client.open(std::move(prepared->request));
    if (!opened && is_idle_expiry(opened.error())) co_return std::unexpected(silent_upstream(idle.first, start));
    if (!opened) {
      co_return std::unexpected(providers::backend_transport_error("cloud complete request", opened.error(), start));
    }
    headed = std::expected<CloudReply, BackendError>(
        CloudReply{.stream = std::move(*opened), .observe_chunk = {}, .note_success = {}});
  }
  if (!headed) {
    if (is_idle_expiry(headed.error())) co_return std::unexpected(silent_upstream(idle.first, start));
    co_return std::unexpected(providers::backend_transport_error("cloud complete request", headed.error(), start));
  }
  if (!*headed) co_return std::unexpected(std::move(headed->error()));
  CloudReply reply = std::move(**headed);
  HttpBodyStream& stream = reply.stream;

  const int status = stream.status();
  if (status < 200 || status > 299) {
    ErrorBody error_body = co_await read_error_body_within(stream, idle);
    if (error_body.fell_silent) {
      co_return std::unexpected(silent_upstream(error_body.began ? idle.later : idle.first, start));
    }
    std::string message = providers::upstream_error_message(error_body.text);
    // Some providers quote the key they refused; the message reaches the user and the logs.
    if (endpoint.api_key) message = redact_whole_key(message, *endpoint.api_key);
    co_return std::unexpected(providers::backend_status_error(
        static_cast<std::uint16_t>(status), "cloud_error_" + std::to_string(status) + ": " + message, start));
  }

  providers::ChatStreamState state;
  state.outcome_tracker = std::move(reply.observe_chunk);
  std::string buffer;
  bool first = true;
  while (!state.done) {
    Result<std::optional<std::string>> piece = co_await stream.next_within((first ? idle.first : idle.later).wait);
    if (!piece) {
      if (is_idle_expiry(piece.error())) co_return std::unexpected(silent_upstream(first ? idle.first : idle.later, start));
      co_return std::unexpected(providers::backend_transport_error("cloud complete stream", piece.error(), start));
    }
    if (!*piece) break;
    first = false;
    // The held text has no line end left (a CR at its very end aside): it is looked through again only
    // when this piece may end a line, so a long line costs one pass, not one per piece.
    const bool may_end_line = buffer.ends_with('\r') || (*piece)->find_first_of("\r\n") != std::string::npos;
    buffer += **piece;
    // A line that arrived whole in one read is held to the same cap as one still being received.
    bool overlong = false;
    for (const std::string& line : may_end_line ? providers::take_complete_lines(buffer) : std::vector<std::string>{}) {
      overlong = line.size() > providers::kMaxUpstreamLine;
      if (overlong) break;
      providers::parse_chat_stream_line(state, line);
    }
    if (overlong || buffer.size() > providers::kMaxUpstreamLine) {
      BackendError endless;
      endless.message = fmt::format("cloud complete stream: line longer than {} bytes", providers::kMaxUpstreamLine);
      endless.kind = BackendError::Kind::undecodable;
      endless.elapsed = start.elapsed();
      co_return std::unexpected(std::move(endless));
    }
  }
  if (!buffer.empty()) providers::parse_chat_stream_line(state, buffer);
  if (!state.done && !state.finish_reason) {
    BackendError incomplete;
    incomplete.message = "cloud complete stream: closed before completion";
    incomplete.kind = BackendError::Kind::undecodable;
    incomplete.elapsed = start.elapsed();
    co_return std::unexpected(std::move(incomplete));
  }
  state.outcome_tracker = nullptr;
  // The end marker usually comes just before the body's own end; waiting for it keeps the connection.
  std::move(stream).finish_in_background();
  if (reply.note_success) reply.note_success();
  co_return providers::finish_chat_stream(std::move(state), endpoint.model);
}

}  // namespace tavrin::models::routing::backends
