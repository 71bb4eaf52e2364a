// The MCP client's streamable-HTTP connection: ProbeHttpClient posts one client message and classifies
// the answer (bounded, no redirects, failure texts that say what to check, the reason of the last failed
// post kept in the probe's note, at once given up when the probe stops), and StreamableHttpTransport runs
// the session over it: the session id the server assigns, the standing event stream opened once and never
// reopened, a 404 under the session read as "MCP session expired", and the session deleted when the
// transport closes.
//
// The connection test runs it as it is: one POST at a time, the server's notifications dropped as they are
// read (the probe acts on none, and a flood of them must not pile up). The custom-MCP relay runs it in
// pass-through mode (`open_pass_through_transport`): every message of the server, from an answer's stream
// or the standing one, reaches receive(), and POSTs overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/bearer_source.hpp"
#include "core/cancellation.hpp"
#include "core/channels.hpp"
#include "core/http_client.hpp"
#include "core/sse.hpp"
#include "mcp/http_server_client.hpp"
#include "mcp/server_transport.hpp"

namespace tavrin::mcp::client {

inline constexpr std::size_t kMaxHttpAnswerBytes = 1'048'576;

// The reason of the probe's latest failed POST; emptied by a successful one.
struct HttpProbeNote {
  std::mutex mutex;
  std::optional<std::string> text;  // guarded by mutex
};
std::optional<std::string> take_note(HttpProbeNote& note);

enum class HttpFailureKind {
  response,         // the answer was unusable; the text says why
  expired_session,  // 404 to a request under a session id
  no_event_stream,  // 405 to the GET of the standing stream
  event_stream,     // the event stream was malformed or broke off
};
struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::response;
  std::string text = {};
  int status = 0;                            // the unexpected HTTP status, 0 when the failure had none
  std::optional<std::string> retry_after = {};  // its Retry-After header
};

// A send that ended on an unexpected HTTP status carries it in its error code, so that callers above the
// transport can word it: "http_status:<code>" then, when the answer had one, " retry-after:<value>".
std::string http_status_error_code(int status, const std::optional<std::string>& retry_after);
struct HttpStatusInError {
  int status = 0;
  std::optional<std::string> retry_after = {};
};
std::optional<HttpStatusInError> http_status_in_error(const Error& error);
template <class T>
using HttpOutcome = std::expected<T, HttpFailure>;

// "404 Not Found"; an unknown code gets "<unknown status code>".
std::string http_status_text(int status);

// An answer body read as server-sent events.
class McpEventStream {
 public:
  explicit McpEventStream(HttpBodyStream body) : body_(std::move(body)) {}
  // The next event; nothing at the end of the body.
  Task<HttpOutcome<std::optional<SseEvent>>> next();

 private:
  HttpBodyStream body_;
  SseParser parser_;
  std::deque<SseEvent> ready_;
  bool ended_ = false;
};

struct PostAnswer {
  enum class Kind { accepted, message, stream };
  Kind kind = Kind::accepted;
  nlohmann::json message = {};  // Kind::message
  std::optional<std::string> session_id = {};
  std::shared_ptr<McpEventStream> stream = {};  // Kind::stream
};

using ExtraHeaders = std::map<std::string, std::string>;

class ProbeHttpClient {
 public:
  // `answer_limit`: the largest body of a JSON answer.
  ProbeHttpClient(McpHttpClient http, CancellationSignal stop, std::shared_ptr<HttpProbeNote> note,
                  std::chrono::milliseconds delete_limit = std::chrono::milliseconds(250),
                  std::size_t answer_limit = kMaxHttpAnswerBytes);

  Task<HttpOutcome<PostAnswer>> post_client_message(std::string endpoint, nlohmann::json message,
                                                    std::optional<std::string> session_id,
                                                    std::optional<std::string> auth_token, ExtraHeaders extra) const;
  Task<HttpOutcome<std::shared_ptr<McpEventStream>>> open_server_stream(std::string endpoint, std::string session_id,
                                                                        std::optional<std::string> last_event_id,
                                                                        std::optional<std::string> auth_token,
                                                                        ExtraHeaders extra) const;
  Task<HttpOutcome<void>> delete_server_session(std::string endpoint, std::string session_id,
                                                std::optional<std::string> auth_token, ExtraHeaders extra) const;

 private:
  HttpClientRequest base_request(std::string method, const std::string& endpoint,
                                 const std::optional<std::string>& session_id,
                                 const std::optional<std::string>& auth_token, const ExtraHeaders& extra) const;
  Task<HttpOutcome<PostAnswer>> post_inner(std::string endpoint, nlohmann::json message,
                                           std::optional<std::string> session_id,
                                           std::optional<std::string> auth_token, ExtraHeaders extra) const;

  // Shared by copies.
  std::shared_ptr<const McpHttpClient> http_;
  CancellationSignal stop_;
  std::shared_ptr<HttpProbeNote> note_;
  std::chrono::milliseconds delete_limit_;
  std::size_t answer_limit_;
};

struct HttpTransportSettings {
  std::string endpoint = {};
  // Every message of the server reaches receive(), POSTs overlap instead of waiting for each other, and a
  // request met by the end of the session is answered with the error "MCP session expired", after which
  // the transport ends: a relay passes the session on unchanged and cannot start it again.
  bool pass_through = false;
  // A POST that carries an answer to a server request, or `notifications/cancelled`; none: the HTTP
  // client's own limit.
  std::optional<std::chrono::milliseconds> control_post_limit = std::chrono::milliseconds(250);
  // How long close() waits for the DELETE of the session.
  std::chrono::milliseconds delete_wait{5000};
  // The bearer of every request; none: the client's own headers alone.
  std::shared_ptr<BearerSource> bearer = {};
};

class StreamableHttpTransport final : public mcp::McpTransport {
 public:
  StreamableHttpTransport(ProbeHttpClient client, HttpTransportSettings settings, Executor executor);
  ~StreamableHttpTransport() override;
  Task<std::optional<mcp::McpMessage>> receive() override;
  // Completes once the POST is answered; the answer's messages then arrive through receive().
  Task<Status> send(nlohmann::json message) override;
  Task<void> close() override;

 private:
  struct Shared {
    explicit Shared(bool pass_through) : pass_through(pass_through) {}
    const bool pass_through;
    std::mutex mutex;
    std::optional<std::string> session_id;        // guarded by mutex
    std::optional<std::string> protocol_version;  // guarded by mutex
    bool standing_stream_opened = false;          // guarded by mutex
    AsyncQueue<nlohmann::json> incoming;
    CancellationSignal closed;
  };
  // Hands on a message of the server, unless the probe drops it.
  static void hand_on(Shared& shared, nlohmann::json message);
  Status end_expired_session(const nlohmann::json& sent);
  static Task<void> read_stream(std::shared_ptr<Shared> shared, std::shared_ptr<McpEventStream> stream);
  static Task<void> open_standing_stream(std::shared_ptr<Shared> shared, ProbeHttpClient client, std::string endpoint,
                                         std::string session_id, std::optional<std::string> bearer, ExtraHeaders extra);
  // The POST with the bearer, renewed once after a 401.
  Task<std::expected<PostAnswer, Error>> post_with_bearer(const nlohmann::json& message,
                                                          std::optional<std::string> session_id, bool control);
  Task<std::optional<std::string>> current_bearer();
  void deliver(const nlohmann::json& sent, nlohmann::json message, const std::optional<std::string>& session_id);
  ExtraHeaders extra_headers(const nlohmann::json& message) const;

  ProbeHttpClient client_;
  HttpTransportSettings settings_;
  Executor executor_;
  AsyncMutex post_lock_;  // one POST in flight, unless passing through
  std::shared_ptr<Shared> shared_;
};

// The relay's upstream: the transport in pass-through mode over the server's client, with no stop signal,
// no cap on an answer's size and a note nobody reads.
std::shared_ptr<mcp::McpTransport> open_pass_through_transport(McpHttpClient http, Executor executor);

}  // namespace tavrin::mcp::client
