#include "models/routing/stream.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/routing/server.hpp"

namespace tavrin::models::routing {
namespace {

constexpr auto kFirstChunkIdle = std::chrono::seconds(300);
constexpr auto kLaterChunkIdle = std::chrono::seconds(120);

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = tavrin::parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Task<Status> pump_chat(std::shared_ptr<ChatStreamRelay> relay, HttpStreamWriter& writer) {
  for (;;) {
    std::optional<std::string> text = co_await relay->next();
    if (!text) co_return Status{};
    // A caller that went away ends the relay; nothing more is read upstream.
    if (Status written = co_await writer.write(*text); !written) co_return written;
  }
}

Task<Status> pump_responses(std::shared_ptr<ResponsesStreamRelay> relay, HttpStreamWriter& writer) {
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await relay->next();
    // Failing the producer leaves the caller's body without its last chunk: it sees the cut.
    if (!chunk) co_return fail(chunk.error().add_context("upstream stream"));
    if (!*chunk) co_return Status{};
    if (Status written = co_await writer.write(**chunk); !written) co_return written;
  }
}

// The upstream's error body as one message: its error.message when it has one, else the text itself.
std::string error_message_of(std::string_view body, int status) {
  if (auto value = parse_json(body); value && value->is_object()) {
    const auto error = value->find("error");
    if (error != value->end()) {
      if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
        return (*error)["message"].get<std::string>();
      }
      if (error->is_string()) return error->get<std::string>();
    }
  }
  if (body.empty()) return fmt::format("upstream answered {}", status);
  return lossy_utf8(body.substr(0, 4096));
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

UpstreamReader upstream_reader(HttpBodyStream stream) {
  auto shared = std::make_shared<HttpBodyStream>(std::move(stream));
  return [shared]() { return shared->next(); };
}

UpstreamReader empty_upstream() {
  return []() -> Task<Result<std::optional<std::string>>> { co_return std::optional<std::string>(); };
}

Task<UpstreamChunkResult> next_upstream_chunk(const UpstreamReader& upstream,
                                              std::optional<std::chrono::seconds> idle) {
  // Two awaits in one conditional expression are miscompiled by GCC 12; keep them apart.
  Result<std::optional<std::string>> item = std::optional<std::string>();
  if (idle) {
    item = co_await with_timeout(upstream(), *idle);
  } else {
    item = co_await upstream();
  }
  UpstreamChunkResult out;
  if (!item) {
    out.kind = UpstreamChunkResult::Kind::error;
    const Error expired = timeout_error();
    if (idle && item.error().code() == expired.code() && item.error().message() == expired.message()) {
      out.timed_out = true;
      out.error_text = fmt::format("upstream stream: no data for {}s", idle->count());
    } else {
      out.error_text = item.error().what();
    }
    co_return out;
  }
  if (!*item) co_return out;
  out.kind = UpstreamChunkResult::Kind::chunk;
  out.bytes = std::move(**item);
  co_return out;
}

// ChatStreamRelay

ChatStreamRelay::ChatStreamRelay(ChatRelaySetup setup)
    : setup_(std::move(setup)), started_at_(std::chrono::steady_clock::now()) {}

Task<void> ChatStreamRelay::finish() {
  co_await write_stream_metrics(setup_.sink, finish_stream_metrics(setup_.metrics, usage_, started_at_));
}

bool ChatStreamRelay::forward_line(std::string_view line, std::string& out) {
  // "event:", "id:", comments and "data:" without its space never reach the caller.
  if (!line.starts_with("data: ")) return false;
  const std::string_view payload = line.substr(6);
  const std::string_view key = trim_unicode_space(payload);
  if (key == "[DONE]") {
    out += kDoneMarker;
    return true;
  }
  auto value = parse_json(payload);
  if (setup_.responses_events) {
    if (!value) return false;
    if (auto usage = responses_event_usage(*value)) usage_ = *usage;
    const auto type = value->is_object() ? value->find("type") : value->end();
    if (value->is_object() && type != value->end() && *type == "response.completed") {
      out += kDoneMarker;
      return true;
    }
    return false;
  }
  if (value) {
    if (auto usage = chunk_usage(*value)) usage_ = *usage;
  }
  // Payloads go out byte for byte, never re-serialised.
  out += "data: ";
  out += payload;
  out += "\n\n";
  return false;
}

Task<std::optional<std::string>> ChatStreamRelay::next() {
  if (setup_.final_text) {
    std::string text = std::move(*setup_.final_text);
    setup_.final_text.reset();
    finished_ = true;
    co_await finish();
    co_return text;
  }
  if (finished_) co_return std::nullopt;
  for (;;) {
    UpstreamChunkResult item = co_await next_upstream_chunk(setup_.upstream, setup_.idle_timeout);
    if (item.kind == UpstreamChunkResult::Kind::chunk) {
      if (setup_.idle_timeout) setup_.idle_timeout = kLaterChunkIdle;
      line_buffer_ += item.bytes;
      std::string out;
      bool done = false;
      for (const std::string& line : take_complete_lines(line_buffer_)) {
        if (forward_line(lossy_utf8(line), out)) {
          done = true;
          break;
        }
      }
      if (done) {
        finished_ = true;
        co_await finish();
        co_return out;
      }
      // A backend that never ends its line would grow the buffer without bound.
      if (line_buffer_.size() > kMaxRelayLine) {
        item.kind = UpstreamChunkResult::Kind::error;
        item.error_text = fmt::format("upstream stream: line longer than {} bytes", kMaxRelayLine);
        line_buffer_.clear();
        line_buffer_.shrink_to_fit();
        fmt::print(stderr, "[routing] {} stream ended: {}\n", setup_.metrics.backend, item.error_text);
        finished_ = true;
        co_await finish();
        co_return out + sse_error_event("upstream_stream_error", item.error_text) + std::string(kDoneMarker);
      }
      if (!out.empty()) co_return out;
      continue;
    }
    if (item.kind == UpstreamChunkResult::Kind::end) {
      finished_ = true;
      co_await finish();
      co_return std::string(kDoneMarker);
    }
    fmt::print(stderr, "[routing] {} stream ended: {}\n", setup_.metrics.backend, item.error_text);
    finished_ = true;
    co_await finish();
    co_return sse_error_event(item.timed_out ? "stream_timeout" : "upstream_stream_error", item.error_text) +
        std::string(kDoneMarker);
  }
}

// ResponsesStreamRelay

ResponsesStreamRelay::ResponsesStreamRelay(ResponsesRelaySetup setup)
    : setup_(std::move(setup)), started_at_(std::chrono::steady_clock::now()) {
  event_stream_ = setup_.content_type && is_header_text(*setup_.content_type) &&
                  setup_.content_type->starts_with("text/event-stream");
  if (!event_stream_) body_buffer_.emplace();
  if (!event_stream_ && setup_.whole_body_rewrite) held_body_.emplace();
  if (event_stream_ && setup_.codex) idle_timeout_ = kFirstChunkIdle;
}

void ResponsesStreamRelay::inspect_event(const nlohmann::json& event) {
  if (auto usage = responses_event_usage(event)) usage_ = *usage;
}

void ResponsesStreamRelay::inspect_line(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  const std::string_view line = trim_unicode_space(text);
  if (!line.starts_with("data:")) return;
  body_buffer_.reset();
  const std::string_view payload = trim_unicode_space(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  if (auto event = parse_json(payload)) inspect_event(*event);
}

void ResponsesStreamRelay::inspect_bytes(std::string_view chunk) {
  if (body_buffer_) {
    if (body_buffer_->size() + chunk.size() > kMaxRelayLine) {
      body_buffer_.reset();
    } else {
      body_buffer_->append(chunk);
    }
  }
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1);
    chunk.remove_prefix(piece.size());
    if (!line_too_long_) {
      if (line_buffer_.size() + piece.size() > kMaxRelayLine) {
        line_buffer_.clear();
        line_too_long_ = true;
      } else {
        line_buffer_.append(piece);
      }
    }
    if (piece.ends_with('\n')) {
      if (!line_too_long_) {
        std::string line = std::exchange(line_buffer_, {});
        inspect_line(line);
      }
      line_too_long_ = false;
    }
  }
}

void ResponsesStreamRelay::finish_inspection() {
  if (body_buffer_) {
    if (auto value = parse_json(*body_buffer_)) inspect_event(*value);
  } else if (event_stream_ && !line_too_long_) {
    if (auto value = parse_json(line_buffer_)) inspect_event(*value);
  }
}

Task<void> ResponsesStreamRelay::write_row() {
  co_await write_stream_metrics(setup_.sink, finish_stream_metrics(setup_.metrics, usage_, started_at_));
}

Task<Result<std::optional<std::string>>> ResponsesStreamRelay::next() {
  if (finished_) co_return std::optional<std::string>();
  for (;;) {
    UpstreamChunkResult item = co_await next_upstream_chunk(setup_.upstream, idle_timeout_);
    if (item.kind != UpstreamChunkResult::Kind::chunk) co_return co_await finish_relay(item);
    if (idle_timeout_) idle_timeout_ = kLaterChunkIdle;
    inspect_bytes(item.bytes);
    if (!held_body_) co_return std::optional<std::string>(std::move(item.bytes));
    if (held_body_->size() + item.bytes.size() <= kMaxHeldReply) {
      held_body_->append(item.bytes);
      continue;
    }
    // Too large to rewrite: what was held and the rest pass through as the backend sent them.
    std::string out = std::move(*held_body_) + item.bytes;
    held_body_.reset();
    co_return std::optional<std::string>(std::move(out));
  }
}

Task<Result<std::optional<std::string>>> ResponsesStreamRelay::finish_relay(const UpstreamChunkResult& item) {
  finished_ = true;
  if (item.kind == UpstreamChunkResult::Kind::end) {
    finish_inspection();
    co_await write_row();
    if (held_body_) {
      std::string body = std::move(*held_body_);
      held_body_.reset();
      if (auto rewritten = setup_.whole_body_rewrite(body)) body = std::move(*rewritten);
      if (!body.empty()) co_return std::optional<std::string>(std::move(body));
    }
    co_return std::optional<std::string>();
  }
  held_body_.reset();
  fmt::print(stderr, "[routing] {} responses stream ended: {}\n", setup_.metrics.backend, item.error_text);
  co_await write_row();
  co_return fail(item.error_text, item.timed_out ? "timeout" : "upstream");
}

HttpStreamProducer chat_relay_body(std::shared_ptr<ChatStreamRelay> relay) {
  return [relay](HttpStreamWriter& writer) { return pump_chat(relay, writer); };
}

HttpStreamProducer responses_relay_body(std::shared_ptr<ResponsesStreamRelay> relay) {
  return [relay](HttpStreamWriter& writer) { return pump_responses(relay, writer); };
}

HttpResponse backend_failure_reply(std::string_view provider_id, std::string_view text) {
  if (provider_id == kMakerCloudProviderId &&
      (text.find("personal_sign_in_required") != std::string_view::npos ||
       text.find("The enrolled signing key was lost. Sign in again for cloud access") != std::string_view::npos)) {
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["code"] = "personal_sign_in_required";
    error["message"] = kSignInRequired;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::move(error);
    return HttpResponse::json(403, body);
  }
  return router_error_response(502, text);
}

Result<HttpClient> provider_client_for_url(std::string_view base_url) {
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return fail("Enter a valid provider URL");
  }
  static std::mutex mutex;
  static std::optional<Result<HttpClient>> plain;
  static std::optional<Result<HttpClient>> secure;
  std::lock_guard lock(mutex);
  auto& slot = base_url.starts_with("http://") ? plain : secure;
  if (!slot) {
    HttpClientConfig config;
    config.follow_redirects = false;
    config.min_tls = TlsVersion::v1_2;
    config.proxy = ProxyMode::system;
    slot = HttpClient::create(config);
  }
  return *slot;
}

Task<HttpResponse> relay_cloud_stream(RoutedRequest decision, nlohmann::ordered_json body, MetricsSink sink) {
  if (!body.is_object()) co_return router_error_response(400, "The chat completion request must be a JSON object.");
  const bool stream = body.contains("stream") && body["stream"] == true;
  std::optional<HttpClient> client;
  std::string url;
  std::optional<std::string> bearer;
  bool local = false;
  if (auto* endpoint = std::get_if<providers::LocalChatEndpoint>(&decision.backend)) {
    local = true;
    url = endpoint->base_url + "/v1/chat/completions";
    body["model"] = endpoint->model;
    client = providers::local_http_client();
  } else if (auto* provider = std::get_if<ProviderBackend>(&decision.backend)) {
    if (provider->managed) {
      co_return backend_failure_reply(decision.provider_id, "backend error: " + std::string(kSignInRequired));
    }
    auto chosen = provider_client_for_url(provider->base_url);
    if (!chosen) co_return backend_failure_reply(decision.provider_id, "backend error: " + chosen.error().what());
    client = std::move(*chosen);
    url = provider->base_url + "/chat/completions";
    body["model"] = provider->model;
    if (!provider->api_key.empty()) bearer = provider->api_key;
  } else {
    co_return backend_failure_reply(
        decision.provider_id,
        "backend error: chat completions through the ChatGPT account are not available in this build yet");
  }

  HttpClientRequest request("POST", url);
  request.set_header("Content-Type", "application/json");
  if (stream) request.set_header("Accept", "text/event-stream");
  if (bearer) request.set_header("Authorization", "Bearer " + *bearer, HeaderValue::sensitive);
  if (auto* endpoint = std::get_if<providers::LocalChatEndpoint>(&decision.backend)) {
    providers::authorize_local_request(request, endpoint->base_url);
  }
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout = kUpstreamRequestLimit;
  RequestMetrics row = prefill_request_metrics(decision, decision.operation.empty() ? "chat" : decision.operation,
                                               std::nullopt);

  if (!stream) {
    const auto started = std::chrono::steady_clock::now();
    Result<HttpClientResponse> answer = co_await client->send(std::move(request));
    if (!answer) co_return backend_failure_reply(decision.provider_id, "backend error: " + answer.error().what());
    if (auto value = parse_json(answer->body)) {
      if (auto usage = chunk_usage(*value)) {
        row.input_tokens = static_cast<std::int64_t>(usage->first);
        row.output_tokens = static_cast<std::int64_t>(usage->second);
      }
    }
    row.latency_ms = elapsed_ms(started);
    co_await write_stream_metrics(sink, std::move(row));
    HttpResponse reply;
    reply.status = answer->status;
    auto type = answer->headers.get("content-type");
    reply.headers.set("Content-Type", type && is_header_text(*type) ? std::string(*type) : "application/json");
    reply.body = std::move(answer->body);
    co_return reply;
  }

  Result<HttpBodyStream> opened = co_await client->open(std::move(request));
  if (!opened) co_return backend_failure_reply(decision.provider_id, "backend error: " + opened.error().what());
  ChatRelaySetup setup{
      .metrics = std::move(row), .sink = std::move(sink), .upstream = empty_upstream(), .final_text = std::nullopt};
  if (opened->status() >= 400 && local) {
    const int status = opened->status();
    Result<std::string> error_body = co_await opened->read_all();
    const std::string message = error_message_of(error_body ? *error_body : std::string(), status);
    setup.final_text = sse_error_event(fmt::format("local_http_{}", status), message) + std::string(kDoneMarker);
  } else {
    setup.upstream = upstream_reader(std::move(*opened));
  }
  auto relay = std::make_shared<ChatStreamRelay>(std::move(setup));
  co_return HttpResponse::event_stream(chat_relay_body(std::move(relay)));
}

}  // namespace tavrin::models::routing
