#include "codex/mcp_http_transport.hpp"

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/sse.hpp"
#include "web/url_rules.hpp"

namespace tavrin::codex {

namespace {
namespace mcp_http_transport_impl {

// Lower-cased media type without parameters.
std::string media_type(std::optional<std::string_view> header) {
  const std::string_view value = header.value_or("");
  std::string out = ascii_lower(value.substr(0, value.find(';')));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace mcp_http_transport_impl
}  // namespace

using namespace mcp_http_transport_impl;

Result<CustomMcpHttpClient> build_custom_mcp_http_client(std::string_view url, const HeaderPairs& headers,
                                                         std::chrono::milliseconds timeout) {
  TAVRIN_ASSIGN_OR_RETURN(auto checked_headers, checked_mcp_headers(headers));
  TAVRIN_ASSIGN_OR_RETURN(std::string checked_url, web::validate_https_url(url));
  HttpClientConfig config;
  config.total_timeout = timeout;
  config.min_tls = TlsVersion::v1_2;
  config.follow_redirects = false;
  config.proxy = ProxyMode::none;
  // A loopback name given in the environment must not move the server somewhere else.
  config.environment_addresses = false;
  auto client = HttpClient::create(std::move(config));
  if (!client) return fail("Could not build MCP HTTP client: " + client.error().what());
  return CustomMcpHttpClient{std::move(*client), std::move(checked_url), std::move(checked_headers)};
}

StreamableHttpClientTransport::StreamableHttpClientTransport(CustomMcpHttpClient http, Executor executor)
    : http_(std::move(http)), executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

StreamableHttpClientTransport::~StreamableHttpClientTransport() { shared_->incoming.close(true); }

void StreamableHttpClientTransport::deliver(Shared& shared, nlohmann::json message) {
  // The version the server settled on is sent back on every later request.
  if (message.is_object()) {
    auto result = message.find("result");
    if (result != message.end() && result->is_object()) {
      auto version = result->find("protocolVersion");
      if (version != result->end() && version->is_string()) {
        std::lock_guard lock(shared.mutex);
        shared.protocol_version = version->get<std::string>();
      }
    }
  }
  shared.incoming.push(std::move(message));
}

std::vector<nlohmann::json> streamable_json_answer(std::string_view body) {
  // Through the depth-limited reader: each message is written out again downstream, and writing
  // recurses once per level.
  auto parsed = parse_json(body);
  if (!parsed) return {};
  std::vector<nlohmann::json> messages;
  if (parsed->is_array()) {
    for (auto& message : *parsed) messages.push_back(std::move(message));
  } else {
    messages.push_back(std::move(*parsed));
  }
  return messages;
}

std::optional<nlohmann::json> streamable_event_message(const SseEvent& event) {
  if (!event.event.empty() && event.event != "message") return std::nullopt;
  auto parsed = parse_json(event.data);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Task<void> StreamableHttpClientTransport::read_answer(std::shared_ptr<Shared> shared, HttpBodyStream stream, bool events) {
  if (!events) {
    auto body = co_await stream.read_all();
    if (!body) co_return;
    for (auto& message : streamable_json_answer(*body)) deliver(*shared, std::move(message));
    co_return;
  }
  SseParser parser;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk || !*chunk) co_return;
    parser.feed(**chunk, [&](SseEvent&& event) {
      if (auto message = streamable_event_message(event)) deliver(*shared, std::move(*message));
    });
  }
}

Task<std::optional<mcp::McpMessage>> next_session_message(StreamableHttpSession& session) {
  auto message = co_await session.incoming.pop();
  if (!message) co_return std::nullopt;
  co_return mcp::McpMessage{.body = std::move(*message), .admission = nullptr};
}

Task<std::optional<mcp::McpMessage>> StreamableHttpClientTransport::receive() { return next_session_message(*shared_); }

Task<Status> StreamableHttpClientTransport::send(nlohmann::json message) {
  HttpClientRequest request("POST", http_.url);
  for (const auto& [name, value] : http_.headers) request.set_header(name, value, HeaderValue::sensitive);
  request.set_header("accept", "application/json, text/event-stream");
  request.set_header("content-type", "application/json");
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->session_id) request.set_header("mcp-session-id", *shared_->session_id);
    if (shared_->protocol_version) request.set_header("mcp-protocol-version", *shared_->protocol_version);
  }
  request.body = message.dump();
  auto stream = co_await http_.client.open(std::move(request));
  if (!stream) co_return std::unexpected(stream.error());
  if (stream->status() < 200 || stream->status() >= 300) {
    co_return fail("the MCP server answered HTTP " + std::to_string(stream->status()));
  }
  if (auto session = stream->headers().get("mcp-session-id")) {
    std::lock_guard lock(shared_->mutex);
    shared_->session_id = std::string(*session);
  }
  if (stream->status() == 202) co_return Status{};
  const std::string type = media_type(stream->headers().get("content-type"));
  spawn(executor_, read_answer(shared_, std::move(*stream), type == "text/event-stream"), "mcp http answer");
  co_return Status{};
}

Task<void> StreamableHttpClientTransport::close() {
  std::optional<std::string> session;
  {
    std::lock_guard lock(shared_->mutex);
    session = shared_->session_id;
  }
  shared_->incoming.close(true);
  if (!session) co_return;
  HttpClientRequest request("DELETE", http_.url);
  for (const auto& [name, value] : http_.headers) request.set_header(name, value, HeaderValue::sensitive);
  request.set_header("mcp-session-id", *session);
  (void)co_await http_.client.send(std::move(request));
}

}  // namespace tavrin::codex
