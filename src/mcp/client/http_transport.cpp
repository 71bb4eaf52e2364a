#include "mcp/client/http_transport.hpp"

#include <charconv>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/signal_race.hpp"
#include "core/text.hpp"
#include "mcp/client/checked_transport.hpp"
#include "mcp/client/jsonrpc.hpp"
#include "models/providers/commands.hpp"

namespace tavrin::mcp::client {

using nlohmann::json;

namespace {
namespace http_transport_impl {

constexpr const char* kStoppedText = "MCP HTTP probe stopped";

// What goes wrong around a connection test's session (a standing stream that did not open, a DELETE that
// failed) changes nothing the user sees: it is kept in the log, never said on the terminal.
void probe_log_line(std::string_view line) { Logger("mcp-probe").line(LogLevel::info, line, LogReach::log_only); }

HttpFailure response_failure(std::string text) { return HttpFailure{HttpFailureKind::response, std::move(text)}; }
HttpFailure status_failure(std::string text, int status, std::optional<std::string> retry_after) {
  return HttpFailure{HttpFailureKind::response, std::move(text), status, std::move(retry_after)};
}

// A header value made only of tabs and visible ASCII, else nothing.
std::optional<std::string> clean_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(*value);
}

void replace_header(HttpClientRequest& request, const std::string& name, std::string value, HeaderValue kind) {
  const std::string lower = ascii_lower(name);
  std::erase_if(request.headers, [&](const HttpRequestHeader& h) { return ascii_lower(h.name) == lower; });
  request.set_header(name, std::move(value), kind);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_connection_request(const json& message) {
  if (message_kind(message) != MessageKind::request) return false;
  const auto& method = message["method"];
  return method == "initialize" || method == "server/discover";
}

// An answer read as one JSON-RPC message, or nothing.
std::optional<json> parse_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !message_kind(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

// The first response or error response of a handshake request's event stream; the rest is left unread.
Task<HttpOutcome<json>> read_connection_answer(std::shared_ptr<McpEventStream> events) {
  for (;;) {
    auto event = co_await events->next();
    if (!event) co_return std::unexpected(std::move(event).error());
    if (!*event) co_return std::unexpected(response_failure("SSE stream ended before the MCP connection response"));
    const std::string_view data = trim_unicode_space((*event)->data);
    if (data.empty()) continue;
    auto message = parse_message(data);
    if (!message) co_return std::unexpected(response_failure("SSE data was not a valid MCP JSON-RPC message"));
    const auto kind = message_kind(*message);
    if (kind == MessageKind::response || kind == MessageKind::error_response) co_return std::move(*message);
  }
}

}  // namespace http_transport_impl
}  // namespace

using namespace http_transport_impl;

std::optional<std::string> take_note(HttpProbeNote& note) {
  std::lock_guard lock(note.mutex);
  return std::exchange(note.text, std::nullopt);
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " + std::string(models::providers::http_reason_phrase(status));
}

Task<HttpOutcome<std::optional<SseEvent>>> McpEventStream::next() {
  for (;;) {
    if (!ready_.empty()) {
      SseEvent event = std::move(ready_.front());
      ready_.pop_front();
      co_return event;
    }
    if (ended_) co_return std::nullopt;
    auto chunk = co_await body_.next();
    if (!chunk) co_return std::unexpected(HttpFailure{HttpFailureKind::event_stream, chunk.error().what()});
    if (!*chunk) {
      ended_ = true;
      continue;
    }
    for (SseEvent& event : parser_.feed(**chunk)) ready_.push_back(std::move(event));
    if (Status status = parser_.status(); !status) {
      co_return std::unexpected(HttpFailure{HttpFailureKind::event_stream, status.error().what()});
    }
  }
}

ProbeHttpClient::ProbeHttpClient(McpHttpClient http, CancellationSignal stop,
                                 std::shared_ptr<HttpProbeNote> note, std::chrono::milliseconds delete_limit,
                                 std::size_t answer_limit)
    : http_(std::make_shared<const McpHttpClient>(std::move(http))),
      stop_(std::move(stop)),
      note_(std::move(note)),
      delete_limit_(delete_limit),
      answer_limit_(answer_limit) {}

HttpClientRequest ProbeHttpClient::base_request(std::string method, const std::string& endpoint,
                                                const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& auth_token,
                                                const ExtraHeaders& extra) const {
  HttpClientRequest request(std::move(method), endpoint);
  for (const auto& [name, value] : http_->headers) request.set_header(name, value, HeaderValue::sensitive);
  replace_header(request, "Accept", "application/json, text/event-stream", HeaderValue::plain);
  for (const auto& [name, value] : extra) replace_header(request, name, value, HeaderValue::plain);
  if (session_id) replace_header(request, "mcp-session-id", *session_id, HeaderValue::plain);
  if (auth_token) replace_header(request, "Authorization", "Bearer " + *auth_token, HeaderValue::sensitive);
  return request;
}

Task<HttpOutcome<PostAnswer>> ProbeHttpClient::post_inner(std::string endpoint, json message,
                                                          std::optional<std::string> session_id,
                                                          std::optional<std::string> auth_token,
                                                          ExtraHeaders extra) const {
  HttpClientRequest request = base_request("POST", endpoint, session_id, auth_token, extra);
  replace_header(request, "content-type", "application/json", HeaderValue::plain);
  request.body = message.dump();
  auto opened = co_await http_->client.open(std::move(request));
  if (!opened) co_return std::unexpected(response_failure(opened.error().what()));
  HttpBodyStream stream = std::move(*opened);
  const int status = stream.status();
  const std::string status_text = http_status_text(status);
  std::optional<std::string> retry_after;
  if (auto value = stream.headers().get("retry-after")) retry_after = std::string(*value);
  // Only an unexpected status rides along; a failure reading a 2xx answer has none.
  auto response_failure = [&](std::string text) {
    return status_failure(std::move(text), is_success(status) ? 0 : status, retry_after);
  };
  if (status == 401 || status == 403) {
    co_return std::unexpected(response_failure(
        "HTTP " + status_text +
        ": authentication failed; check the bearer token and configured headers. Values referenced as ${VAR} must be "
        "set in the gateway environment or the Ostrel .env file"));
  }
  if (status >= 300 && status <= 399) {
    co_return std::unexpected(response_failure(
        "HTTP " + status_text +
        ": redirects are not followed; use the provider's direct MCP endpoint URL and verify its scheme and path"));
  }
  if (status == 429 || (status >= 500 && status <= 599)) {
    co_return std::unexpected(response_failure("HTTP " + status_text + ": MCP server request failed"));
  }
  if (status == 404 && session_id) {
    co_return std::unexpected(HttpFailure{HttpFailureKind::expired_session, "MCP session expired"});
  }
  const auto answer_session = clean_header(stream.headers().get("mcp-session-id"));
  const std::string content_type = ascii_lower(clean_header(stream.headers().get("content-type")).value_or(""));
  const bool is_request = message_kind(message) == MessageKind::request;

  if (is_success(status) && content_type.starts_with("text/event-stream")) {
    auto events = std::make_shared<McpEventStream>(std::move(stream));
    if (is_connection_request(message)) {
      auto answer = co_await read_connection_answer(std::move(events));
      if (!answer) co_return std::unexpected(std::move(answer).error());
      co_return PostAnswer{.kind = PostAnswer::Kind::message, .message = std::move(*answer), .session_id = answer_session};
    }
    co_return PostAnswer{.kind = PostAnswer::Kind::stream, .session_id = answer_session, .stream = std::move(events)};
  }

  std::string body;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(response_failure(chunk.error().what()));
    if (!*chunk) break;
    if ((*chunk)->size() > answer_limit_ - body.size()) {
      co_return std::unexpected(response_failure("MCP response exceeded the 1 MiB probe limit"));
    }
    body += **chunk;
  }

  if (is_success(status) && body.empty() && (status == 202 || !is_request)) {
    co_return PostAnswer{.kind = PostAnswer::Kind::accepted, .session_id = answer_session};
  }
  if (content_type.starts_with("application/json")) {
    auto parsed = parse_message(body);
    if (!parsed) {
      co_return std::unexpected(response_failure("HTTP " + status_text + ": response was not a valid MCP JSON-RPC message"));
    }
    // An error that names no request (a null id) cannot be the answer to this one; like any other dropped
    // message it leaves the decision to the rules below, so that a server which refuses an unknown first
    // request that way still gets the legacy handshake.
    const bool names_request = parsed->contains("id") && !(*parsed)["id"].is_null();
    if (is_success(status) || (message_kind(*parsed) == MessageKind::error_response && names_request)) {
      co_return PostAnswer{.kind = PostAnswer::Kind::message, .message = std::move(*parsed), .session_id = answer_session};
    }
  }
  if (!session_id && (status == 400 || status == 404 || status == 405) && is_request &&
      message["method"] == "server/discover") {
    co_return PostAnswer{.kind = PostAnswer::Kind::message,
                         .message = error_message(message["id"], -32600, "server/discover rejected with HTTP " + status_text),
                         .session_id = answer_session};
  }
  if (status == 404) {
    co_return std::unexpected(response_failure("HTTP 404 Not Found: check the MCP endpoint URL path and server routing"));
  }
  co_return std::unexpected(
      response_failure("HTTP " + status_text + ": expected a JSON or SSE MCP response; verify the MCP endpoint URL"));
}

Task<HttpOutcome<PostAnswer>> ProbeHttpClient::post_client_message(std::string endpoint, json message,
                                                                   std::optional<std::string> session_id,
                                                                   std::optional<std::string> auth_token,
                                                                   ExtraHeaders extra) const {
  auto inner = post_inner(std::move(endpoint), std::move(message), std::move(session_id), std::move(auth_token),
                          std::move(extra));
  std::optional<HttpOutcome<PostAnswer>> outcome = co_await unless_fired(std::move(inner), stop_);
  std::lock_guard lock(note_->mutex);
  if (!outcome) {
    note_->text = kStoppedText;
    co_return std::unexpected(response_failure(kStoppedText));
  }
  if (*outcome) {
    note_->text.reset();
  } else if (outcome->error().kind == HttpFailureKind::response) {
    note_->text = outcome->error().text;
  } else if (outcome->error().kind == HttpFailureKind::expired_session) {
    note_->text = "MCP session expired; test the connection again";
  } else {
    note_->text = "MCP HTTP response failed; check the endpoint and server availability";
  }
  co_return std::move(*outcome);
}

Task<HttpOutcome<std::shared_ptr<McpEventStream>>> ProbeHttpClient::open_server_stream(
    std::string endpoint, std::string session_id, std::optional<std::string> last_event_id,
    std::optional<std::string> auth_token, ExtraHeaders extra) const {
  HttpClientRequest request = base_request("GET", endpoint, session_id, auth_token, extra);
  replace_header(request, "Accept", "text/event-stream, application/json", HeaderValue::plain);
  if (last_event_id) replace_header(request, "Last-Event-Id", *last_event_id, HeaderValue::plain);
  auto client = http_;
  auto open = [client](HttpClientRequest request) -> Task<HttpOutcome<std::shared_ptr<McpEventStream>>> {
    auto opened = co_await client->client.open(std::move(request));
    if (!opened) co_return std::unexpected(response_failure(opened.error().what()));
    const int status = opened->status();
    if (status == 405) co_return std::unexpected(HttpFailure{HttpFailureKind::no_event_stream, "HTTP 405"});
    const std::string type(opened->headers().get("content-type").value_or(""));
    if (is_success(status) && (type.starts_with("text/event-stream") || type.starts_with("application/json"))) {
      co_return std::make_shared<McpEventStream>(std::move(*opened));
    }
    co_return std::unexpected(response_failure("HTTP " + http_status_text(status) + " for the MCP event stream"));
  };
  auto opening = open(std::move(request));
  auto outcome = co_await unless_fired(std::move(opening), stop_);
  if (!outcome) co_return std::unexpected(response_failure(kStoppedText));
  co_return std::move(*outcome);
}

Task<HttpOutcome<void>> ProbeHttpClient::delete_server_session(std::string endpoint, std::string session_id,
                                                               std::optional<std::string> auth_token,
                                                               ExtraHeaders extra) const {
  HttpClientRequest request = base_request("DELETE", endpoint, session_id, auth_token, extra);
  request.timeout = delete_limit_;
  auto client = http_;
  auto remove = [client](HttpClientRequest request) -> Task<HttpOutcome<void>> {
    auto opened = co_await client->client.open(std::move(request));
    if (!opened) co_return std::unexpected(response_failure(opened.error().what()));
    const int status = opened->status();
    if (is_success(status) || status == 405) co_return HttpOutcome<void>{};
    co_return std::unexpected(response_failure("HTTP " + http_status_text(status) + " while closing MCP session"));
  };
  auto removing = remove(std::move(request));
  auto outcome = co_await unless_fired(std::move(removing), stop_);
  if (!outcome) co_return std::unexpected(response_failure(kStoppedText));
  co_return std::move(*outcome);
}

StreamableHttpTransport::StreamableHttpTransport(ProbeHttpClient client, HttpTransportSettings settings,
                                                 Executor executor)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      executor_(std::move(executor)),
      shared_(std::make_shared<Shared>(settings_.pass_through)) {}

StreamableHttpTransport::~StreamableHttpTransport() {
  shared_->closed.fire();
  shared_->incoming.close(true);
}

Task<std::optional<mcp::McpMessage>> StreamableHttpTransport::receive() {
  auto message = co_await shared_->incoming.pop();
  if (!message) co_return std::nullopt;
  co_return mcp::McpMessage{.body = std::move(*message), .admission = nullptr};
}

void StreamableHttpTransport::hand_on(Shared& shared, json message) {
  // Dropped as read, as the line transport does: a flood of them is kept nowhere.
  if (!shared.pass_through && message_kind(message) == MessageKind::notification) return;
  shared.incoming.push(std::move(message));
}

ExtraHeaders StreamableHttpTransport::extra_headers(const json& message) const {
  ExtraHeaders extra;
  std::optional<std::string> version;
  {
    std::lock_guard lock(shared_->mutex);
    version = shared_->protocol_version;
  }
  // A request that names its version itself (the discovery request, before anything is settled) says so
  // in its headers too, which servers of that version check against the body.
  if (auto params = message.find("params"); params != message.end() && params->is_object()) {
    if (auto meta = params->find("_meta"); meta != params->end() && meta->is_object()) {
      if (auto named = meta->find("io.modelcontextprotocol/protocolVersion"); named != meta->end() && named->is_string()) {
        version = named->get<std::string>();
      }
    }
  }
  if (!version) return extra;
  extra["mcp-protocol-version"] = *version;
  if (!is_per_request_version(*version)) return extra;
  if (auto method = message.find("method"); method != message.end() && method->is_string()) {
    extra["mcp-method"] = method->get<std::string>();
    if (auto params = message.find("params"); params != message.end() && params->is_object()) {
      for (const char* key : {"name", "uri"}) {
        if (auto it = params->find(key); it != params->end() && it->is_string()) {
          extra["mcp-name"] = it->get<std::string>();
          break;
        }
      }
    }
  }
  return extra;
}

void StreamableHttpTransport::deliver(const json& sent, json message, const std::optional<std::string>& session_id) {
  {
    std::lock_guard lock(shared_->mutex);
    if (session_id && !shared_->session_id) shared_->session_id = session_id;
    // The version settled in the handshake rides on every later request.
    if (auto result = message.find("result"); result != message.end() && result->is_object()) {
      if (sent.value("method", "") == "initialize") {
        if (auto version = result->find("protocolVersion"); version != result->end() && version->is_string()) {
          shared_->protocol_version = version->get<std::string>();
        }
      } else if (sent.value("method", "") == "server/discover") {
        if (auto versions = result->find("supportedVersions"); versions != result->end()) {
          if (auto chosen = choose_discovered_version(*versions); chosen && is_per_request_version(*chosen)) {
            shared_->protocol_version = *chosen;
          }
        }
      }
    }
  }
  hand_on(*shared_, std::move(message));
}

Task<void> StreamableHttpTransport::read_stream(std::shared_ptr<Shared> shared, std::shared_ptr<McpEventStream> stream) {
  for (;;) {
    auto reading = stream->next();
    auto event = co_await unless_fired(std::move(reading), shared->closed);
    if (!event || !*event || !**event) co_return;
    const std::string_view data = trim_unicode_space((**event)->data);
    if (data.empty()) continue;
    if (auto message = parse_message(data)) hand_on(*shared, std::move(*message));
  }
}

Task<void> StreamableHttpTransport::open_standing_stream(std::shared_ptr<Shared> shared, ProbeHttpClient client,
                                                         std::string endpoint, std::string session_id,
                                                         std::optional<std::string> bearer, ExtraHeaders extra) {
  auto opening = client.open_server_stream(std::move(endpoint), std::move(session_id), std::nullopt, std::move(bearer),
                                           std::move(extra));
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (opened.error().kind != HttpFailureKind::no_event_stream && !shared->pass_through) {
      probe_log_line("the server's event stream did not open: " + opened.error().text);
    }
    co_return;
  }
  co_await read_stream(std::move(shared), std::move(*opened));
}

std::string http_status_error_code(int status, const std::optional<std::string>& retry_after) {
  std::string code = "http_status:" + std::to_string(status);
  if (retry_after) code += " retry-after:" + *retry_after;
  return code;
}

std::optional<HttpStatusInError> http_status_in_error(const Error& error) {
  std::string_view code = error.code();
  if (!code.starts_with("http_status:")) return std::nullopt;
  code.remove_prefix(12);
  HttpStatusInError found;
  const std::size_t space = code.find(' ');
  const std::string_view number = code.substr(0, space);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), found.status);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (space != std::string_view::npos && code.substr(space + 1).starts_with("retry-after:")) {
    found.retry_after = std::string(code.substr(space + 1 + 12));
  }
  return found;
}

Task<std::optional<std::string>> StreamableHttpTransport::current_bearer() {
  if (!settings_.bearer) co_return std::nullopt;
  auto token = co_await settings_.bearer->token();
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

Task<std::expected<PostAnswer, Error>> StreamableHttpTransport::post_with_bearer(const json& message,
                                                                                 std::optional<std::string> session_id,
                                                                                 bool control) {
  auto as_error = [](const HttpFailure& failure) {
    if (failure.kind == HttpFailureKind::expired_session) return Error(failure.text, "session_expired");
    if (failure.status != 0) return Error(failure.text, http_status_error_code(failure.status, failure.retry_after));
    return Error(failure.text, "http");
  };
  std::optional<std::string> bearer;
  if (settings_.bearer) {
    auto token = co_await settings_.bearer->token();
    // The source marks the failures that need a new authorization itself; a token endpoint that is down or
    // rate-limited keeps its own error, so the connection is not taken for one that must be reconnected.
    if (!token) co_return std::unexpected(std::move(token).error());
    bearer = std::move(*token);
  }
  for (int round = 0;; ++round) {
    auto posting = client_.post_client_message(settings_.endpoint, message, session_id, bearer, extra_headers(message));
    HttpOutcome<PostAnswer> answer;
    if (control && settings_.control_post_limit) {
      auto bounded = with_timeout(std::move(posting), *settings_.control_post_limit);
      auto outcome = co_await std::move(bounded);
      if (!outcome) co_return std::unexpected(Error("MCP control POST timed out", "timeout"));
      answer = std::move(*outcome);
    } else {
      answer = co_await std::move(posting);
    }
    if (answer) co_return std::move(*answer);
    if (answer.error().status != 401 || !bearer) co_return std::unexpected(as_error(answer.error()));
    // One renewal after a 401; a second 401 is not retried, and the renewed token being refused too means
    // the connection needs a new authorization, not that the provider failed.
    if (round > 0) co_return std::unexpected(Error(answer.error().text, std::string(kAuthorizationRequiredCode)));
    auto renewed = co_await settings_.bearer->renew(*bearer);
    if (!renewed) co_return std::unexpected(std::move(renewed).error());
    if (*renewed == *bearer) {
      co_return std::unexpected(Error(answer.error().text, std::string(kAuthorizationRequiredCode)));
    }
    bearer = std::move(*renewed);
  }
}

Task<Status> StreamableHttpTransport::send(json message) {
  if (shared_->closed.fired()) co_return fail("Transport is closed", "not_connected");
  std::optional<AsyncMutex::Lock> one_at_a_time;
  if (!settings_.pass_through) one_at_a_time.emplace(co_await post_lock_.lock());
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(shared_->mutex);
    session_id = shared_->session_id;
  }
  const auto kind = message_kind(message);
  const bool control = kind == MessageKind::response || kind == MessageKind::error_response ||
                       (kind == MessageKind::notification && message["method"] == "notifications/cancelled");
  auto posting = post_with_bearer(message, session_id, control);
  auto answer = co_await std::move(posting);
  if (!answer && settings_.pass_through && answer.error().code() == "session_expired") {
    co_return end_expired_session(message);
  }
  if (!answer) co_return std::unexpected(std::move(answer).error());
  switch (answer->kind) {
    case PostAnswer::Kind::accepted:
      break;
    case PostAnswer::Kind::message:
      deliver(message, std::move(answer->message), answer->session_id);
      break;
    case PostAnswer::Kind::stream: {
      {
        std::lock_guard lock(shared_->mutex);
        if (answer->session_id && !shared_->session_id) shared_->session_id = answer->session_id;
      }
      spawn(executor_, read_stream(shared_, std::move(answer->stream)), "mcp probe answer stream");
      break;
    }
  }
  // The standing stream opens once the handshake is over, and only within a session.
  if (kind == MessageKind::notification && message["method"] == "notifications/initialized") {
    std::optional<std::string> open_for;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->session_id && !shared_->standing_stream_opened) {
        shared_->standing_stream_opened = true;
        open_for = shared_->session_id;
      }
    }
    if (open_for) {
      std::optional<std::string> bearer = co_await current_bearer();
      spawn(executor_,
            open_standing_stream(shared_, client_, settings_.endpoint, *open_for, std::move(bearer),
                                 extra_headers(json::object())),
            "mcp probe event stream");
    }
  }
  co_return Status{};
}

Task<void> StreamableHttpTransport::close() {
  shared_->closed.fire();
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(shared_->mutex);
    session_id = shared_->session_id;
  }
  if (session_id) {
    std::optional<std::string> bearer = co_await current_bearer();
    auto removing = client_.delete_server_session(settings_.endpoint, *session_id, std::move(bearer),
                                                  extra_headers(json::object()));
    auto removed = co_await with_timeout(std::move(removing), settings_.delete_wait);
    // The relay writes no log lines.
    if (!settings_.pass_through && !removed) {
      probe_log_line("closing the MCP session: " + removed.error().what());
    } else if (!settings_.pass_through && !*removed) {
      probe_log_line("closing the MCP session: " + removed->error().text);
    }
  }
  shared_->incoming.close();
}

Status StreamableHttpTransport::end_expired_session(const json& sent) {
  {
    std::lock_guard lock(shared_->mutex);
    // The server has forgotten it: close() deletes nothing.
    shared_->session_id.reset();
  }
  const bool answered = message_kind(sent) == MessageKind::request &&
                        shared_->incoming.push(error_message(sent["id"], -32603, "MCP session expired"));
  shared_->closed.fire();
  // receive() hands on what is queued, the answer last, and then ends.
  shared_->incoming.close();
  if (answered) return Status{};
  return fail("MCP session expired", "session_expired");
}

std::shared_ptr<mcp::McpTransport> open_pass_through_transport(McpHttpClient http, Executor executor) {
  std::string endpoint = http.url;
  ProbeHttpClient client(std::move(http), CancellationSignal{}, std::make_shared<HttpProbeNote>(),
                         std::chrono::milliseconds(250), std::numeric_limits<std::size_t>::max());
  HttpTransportSettings settings{
      .endpoint = std::move(endpoint), .pass_through = true, .control_post_limit = std::nullopt};
  return std::make_shared<StreamableHttpTransport>(std::move(client), std::move(settings), std::move(executor));
}

}  // namespace tavrin::mcp::client
