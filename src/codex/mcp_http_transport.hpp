// The client side of MCP's streamable HTTP: each message is POSTed to the endpoint, and what the server
// answers (one JSON message, an event stream of messages, or 202 with nothing) becomes incoming
// messages. The session id and the negotiated protocol version ride along on later requests.
//
//   TAVRIN_ASSIGN_OR_RETURN(CustomMcpHttpClient http, build_custom_mcp_http_client(url, headers, 1800s));
//   auto upstream = std::make_shared<StreamableHttpClientTransport>(std::move(http), executor);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/custom_mcp_rules.hpp"
#include "core/channels.hpp"
#include "core/http_client.hpp"
#include "core/sse.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::codex {

struct CustomMcpHttpClient {
  HttpClient client;
  std::string url;
  std::map<std::string, std::string> headers;  // sent with every request, marked sensitive
};

// Headers are checked before the URL. Redirects are never followed, nothing is retried, and no proxy is
// used, so the server's credentials go to the server alone.
[[nodiscard]] Result<CustomMcpHttpClient> build_custom_mcp_http_client(std::string_view url, const HeaderPairs& headers,
                                                                       std::chrono::milliseconds timeout);

// The messages of a JSON answer: the one message, or each element of a batch; none for text that is not
// JSON or nests deeper than the JSON limit.
std::vector<nlohmann::json> streamable_json_answer(std::string_view body);
// The message one event of an answer's event stream carries: a "message" event (or one without a name)
// whose data is JSON within the nesting limit; none otherwise.
std::optional<nlohmann::json> streamable_event_message(const SseEvent& event);

// What a streamable HTTP client keeps of its session between requests, and the messages it received.
struct StreamableHttpSession {
  std::mutex mutex;
  std::optional<std::string> session_id;        // guarded by mutex
  std::optional<std::string> protocol_version;  // guarded by mutex
  AsyncQueue<nlohmann::json> incoming;
};
// The next message received in the session; none once its queue is closed.
Task<std::optional<mcp::McpMessage>> next_session_message(StreamableHttpSession& session);

class StreamableHttpClientTransport final : public mcp::McpTransport {
 public:
  StreamableHttpClientTransport(CustomMcpHttpClient http, Executor executor);
  ~StreamableHttpClientTransport() override;

  // The next message from the server; nothing once the transport is closed.
  Task<std::optional<mcp::McpMessage>> receive() override;
  // Completes once the server accepted the message (its answer, if any, arrives through receive()).
  Task<Status> send(nlohmann::json message) override;
  // Ends the session on the server (best effort) and ends receive().
  Task<void> close() override;

 private:
  using Shared = StreamableHttpSession;
  static Task<void> read_answer(std::shared_ptr<Shared> shared, HttpBodyStream stream, bool events);
  static void deliver(Shared& shared, nlohmann::json message);

  CustomMcpHttpClient http_;
  Executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin::codex
