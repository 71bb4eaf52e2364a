// HTTP/1.1 server for the loopback services. It binds 127.0.0.1 (port 0 lets the system choose), routes by method
// and path to coroutine handlers, refuses oversized bodies with 413, streams chunked and server-sent-event
// responses as they are written, serves TLS from PEM text held in memory and stops gracefully.
//
//   HttpServer server(executor, {.body_limit = 80 << 20});
//   server.route("GET", "/v1/models/*id", [](const HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
//     co_return HttpResponse::text(200, std::string(*req.param("id")));
//   });
//   TAVRIN_RETURN_IF_ERROR(server.start(), "start model server");
//   ... server.port() ...
//   co_await server.stop(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin {

class WebSocketConnection;  // core/websocket.hpp

// Header fields in the order they were added; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target up to '?' (of "http://host/p" the "/p"; "/" when none), still percent-encoded
  std::string query;   // after '?', without it; empty when there is none
  HttpHeaders headers;
  std::string body;
  std::string peer_address;  // "127.0.0.1"
  std::uint16_t peer_port = 0;
  // Set by routing, percent-decoded: ":name" segments under their name, a trailing "*name" under its name and a
  // bare trailing "*" under "*".
  std::map<std::string, std::string, std::less<>> params;

  std::optional<std::string_view> param(std::string_view name) const;
  // The first query parameter of that name, percent-decoded ('+' as space).
  std::optional<std::string> query_param(std::string_view name) const;
  // The body parsed as JSON (the content type is not checked).
  [[nodiscard]] Result<nlohmann::json> json_body() const;
};

class HttpStreamWriter;
// Writes a streamed body; the response ends when the coroutine returns. A failure cuts the body short, so
// the client sees no proper end, and its reason goes to the log (unless the client itself went away).
using HttpStreamProducer = std::function<boost::asio::awaitable<Status>(HttpStreamWriter&)>;
// Serves one upgraded connection; the connection is closed when the coroutine returns.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketConnection&)>;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, this writes the body chunk by chunk; the body above, when not empty, is its first chunk and goes
  // out with the head.
  HttpStreamProducer stream;
  // When set on the answer to a WebSocket upgrade request, the upgrade is accepted and this serves it.
  WebSocketHandler websocket;

  static HttpResponse empty(int status);
  static HttpResponse text(int status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  // Compact JSON, "application/json"; invalid UTF-8 in strings is replaced, never thrown.
  static HttpResponse json(int status, const nlohmann::json& body);
  static HttpResponse json(int status, const nlohmann::ordered_json& body);
  static HttpResponse chunked(int status, std::string_view content_type, HttpStreamProducer producer);
  // 200 "text/event-stream" with caching off; the producer writes events with write_event().
  static HttpResponse event_stream(HttpStreamProducer producer);
  static HttpResponse accept_websocket(WebSocketHandler handler);
};

// Handed to a stream producer. Every write goes out at once, never held back to fill a buffer.
class HttpStreamWriter {
 public:
  virtual ~HttpStreamWriter() = default;
  // One chunk of the body. Fails once the client has gone or the server has closed the connection on stop; an
  // empty chunk is skipped.
  virtual boost::asio::awaitable<Status> write(std::string_view data) = 0;
  // The body's last chunk, sent together with the body's end where the protocol has one to send, so that the
  // client has the whole answer from one write; nothing may be written after it. By default a write().
  virtual boost::asio::awaitable<Status> write_last(std::string_view data);
  // One server-sent event: "event:" (when given), "id:" (when given), one "data:" line per line of `data`, then a
  // blank line.
  boost::asio::awaitable<Status> write_event(std::string_view data, std::string_view event = {},
                                             std::string_view id = {});
  // A comment line (": text"), which keeps an idle event stream alive.
  boost::asio::awaitable<Status> write_comment(std::string_view text);
};

// A route's handler. The request stays valid until the response, streamed body included, is finished.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

struct TlsServerIdentity {
  std::string certificate_chain_pem;  // the server certificate first, then any intermediates
  std::string private_key_pem;
  // The process's own loopback identity: a refused protocol set-up or certificate stops the process with
  // "local TLS protocols" / "local TLS certificate" instead of failing start().
  bool stop_process_on_failure = false;
};

class HttpHandedConnection;

// Another protocol served on the same port: a connection that begins with `preface` (read after the TLS handshake,
// within the head deadline) is handed to `serve`, which gets the preface's bytes as `received`.
struct HttpAlternateProtocol {
  std::string preface;
  std::function<boost::asio::awaitable<void>(HttpHandedConnection& connection, std::string received)> serve;
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system, see HttpServer::port()
  std::size_t body_limit = 8 * 1024 * 1024;
  std::optional<TlsServerIdentity> tls{};
  // How long a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // How long a kept-alive connection keeps, while it waits for its next request, the buffers its last one
  // grew, so that a request that follows soon makes none again; it then waits holding none. Zero: it gives
  // them back as it begins to wait.
  std::chrono::milliseconds idle_buffers_kept{std::chrono::seconds(1)};
  // How long a request's head may take to arrive whole: for a connection's first request counted from the end of
  // the TLS handshake, for later ones from their first byte. Zero: `idle_timeout`.
  std::chrono::milliseconds head_timeout{0};
  // How long one read of a request body, one write or a TLS handshake may take.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // The TLS handshake's own limit; zero: `io_timeout`.
  std::chrono::milliseconds handshake_timeout{0};
  // How long the whole body of one request may take to arrive; zero: `io_timeout`. A body late past it ends the
  // connection without an answer.
  std::chrono::milliseconds body_timeout{0};
  // The answer to a body over `body_limit`.
  int body_limit_status = 413;
  // The answer to a body late past `body_timeout`; none: the request is cut without one (on HTTP/2 its stream).
  std::optional<int> body_timeout_status{};
  // Sees each request's head (method, target, path, headers; the body not read yet) before routing and before the
  // body limit applies. An answer it gives is sent in place of routing and the connection is then closed, the body
  // never read.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> gate{};
  // A socket already bound and listening (of the family of `address`) that start() adopts instead of binding
  // `address`:`port`; the server then owns it. -1: none.
  int listen_fd = -1;
  // At most this many connections at once. When all are taken, a connection that has sent nothing for
  // `silent_grace` since it was accepted (the oldest first) gives its place to the newcomer with a plain TCP
  // close, else the one kept alive longest without a request. A connection at work keeps its place (in its TLS
  // handshake, sending or awaiting an answer, an upgraded WebSocket before its handler calls mark_trusted()):
  // with no other the newcomer is closed as soon as it is accepted, and the log says once that the server
  // began refusing and once that it takes newcomers again. Zero: no limit.
  std::size_t max_connections = 0;
  // The time a newcomer has to say its first bytes before it counts as silent; it covers the moment between the
  // accept and the connection's own task looking at its socket.
  std::chrono::milliseconds silent_grace{20};
  // Told of accept failures other than a connection refused, reset or aborted before it was taken (those are
  // skipped silently); accepting resumes after `accept_error_pause`.
  std::function<void(std::string_view error)> on_accept_error{};
  std::chrono::milliseconds accept_error_pause{50};
  // After a blocking stop's grace: how long the connections it closed then may take to end. One that has not
  // (a handler waiting on what no close or cancellation reaches, a thread of the pool held) is left to end
  // with the process, and the log says so: a program's quit must always end.
  std::chrono::milliseconds stop_close_limit{std::chrono::seconds(2)};
  std::optional<HttpAlternateProtocol> alternate{};
  // Tells which account owns the peer's end of an accepted connection (platform::peer_uid in the program). When
  // set, a connection from another account than this process's, or whose account cannot be told, is closed as
  // soon as it is accepted, before TLS or any read, and takes no place.
  std::function<Result<std::uint32_t>(int socket)> peer_uid{};
  // What the connections' deadlines, ages and idle times are read from.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// A connection handed to an alternate protocol's server. Used on the connection's strand only; the HTTP server still
// counts it against `max_connections` and closes it when it stops.
class HttpHandedConnection {
 public:
  virtual ~HttpHandedConnection() = default;
  // Some bytes (at most `into.size()`); fails at the end of the connection or once it is closed.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) = 0;
  // All of `data`. One write at a time, which may run alongside one read.
  virtual boost::asio::awaitable<Status> write(std::string_view data) = 0;
  // Ends the connection at once: the read and write in progress fail.
  virtual void close() = 0;
  // Whether no request is in progress, so that a stopping server may close the connection at once.
  virtual void set_idle(bool idle) = 0;
  // A request head has passed the gate: the connection keeps its place when the server is full.
  virtual void mark_trusted() = 0;
  // When the connection's first request head must have arrived whole.
  virtual std::chrono::steady_clock::time_point first_head_deadline() const = 0;
  virtual const HttpServerOptions& options() const = 0;
  // Routes a whole request (its body read) as the server routes its own: 404, 405 or the route's answer. The gate
  // and the body limit of options() are the caller's to apply first; the peer is filled in here.
  virtual boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& request) = 0;
};

class HttpServer {
 public:
  // The accept loop and each connection run on strands of their own made from `executor`'s pool (a strand
  // given here is looked through, never nested on), so connections are served on every thread of the pool.
  explicit HttpServer(boost::asio::any_io_executor executor, HttpServerOptions options = {});
  // Stops at once without waiting; handlers still running see their connection closed.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are registered before start(). A pattern is an exact path ("/healthz"), may hold ":name" segments
  // matching one path segment ("/internal/completion/:operation"), and may end in a wildcard segment ("*" or
  // "*name") matching the rest of the path, '/' included, possibly empty ("/v1/files/*"). Literal segments win over
  // ":name", which wins over the wildcard. A path that matches no route gets 404; a path that matches only routes of
  // other methods gets 405 with "Allow". Registering the same method and pattern again replaces the handler.
  void route(std::string_view method, std::string_view pattern, HttpHandler handler);
  // A GET route whose upgrade requests are accepted and served by `handler`; other requests to it get 426. To check
  // a request before accepting, register a route that returns HttpResponse::accept_websocket() or a refusal. The
  // handler calls WebSocketConnection::mark_trusted() once its client has shown its token.
  void websocket(std::string_view pattern, WebSocketHandler handler);

  // Binds and starts accepting; errors name the address ("bind 127.0.0.1:41100: Address already in use").
  [[nodiscard]] Status start();
  // The bound port (after start()).
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://...".
  std::string base_url() const;

  // Stops accepting and closes connections that wait for a request; requests in flight get up to `grace` to finish
  // (their responses say "Connection: close"), then every connection is closed and the handlers still waiting are
  // cancelled. Completes when all connections are gone. Never await it from a handler of this server.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);
  // The same, blocking; call it from a thread that does not run the executor. Returns at the latest
  // `stop_close_limit` after the grace, with what is still open closed once more and named in the log.
  void stop_blocking(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
