// WebSocket connections, both sides. Server side: an HttpServer route accepts the upgrade and hands the connection
// to a handler coroutine (HttpServer::websocket, HttpResponse::accept_websocket). Client side: websocket_connect()
// opens ws:// or wss:// addresses. Either side answers pings by itself while a receive is waiting.
//
// One task may wait in receive while other tasks send: sends (and close) are queued in call order, so a reader and a
// heartbeat writer can share a connection. Only one receive may wait at a time. Cancelling a waiting receive ends
// the connection.
//
//   server.websocket("/bridge", [](WebSocketConnection& ws) -> boost::asio::awaitable<void> {
//     while (auto text = co_await ws.receive_text()) {
//       if (!co_await ws.send_text(*text)) break;
//     }
//   });
//
//   WebSocketClientOptions options;
//   options.ca_certificate_pem = ca_pem;
//   auto ws = co_await websocket_connect("wss://127.0.0.1:41100/bridge", std::move(options));
//   if (!ws) co_return fail(ws.error());
//   co_await (*ws)->send_text("hello");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_environment.hpp"

namespace tavrin {

// Error code of a receive that ended because the peer closed the connection; the message carries the peer's close
// code and reason ("closed by peer: 1000 bye").
inline constexpr std::string_view kWebSocketClosed = "websocket_closed";

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The next message, text or binary.
  virtual boost::asio::awaitable<Result<WebSocketMessage>> receive() = 0;
  // The next text message; binary messages are skipped.
  virtual boost::asio::awaitable<Result<std::string>> receive_text() = 0;
  virtual boost::asio::awaitable<Status> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Status> send_binary(std::string data) = 0;
  // Sends a close frame, waits for the peer's (bounded by a time-out) and closes the socket. Closing a connection
  // that is already closed succeeds.
  virtual boost::asio::awaitable<Status> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Ends the connection at once with a plain TCP close, no closing handshake to wait on: for a peer refused. Call
  // it from the task that serves the connection.
  virtual void drop() = 0;
  // Server side: the peer has shown what the handler asks of it (its token), so the connection keeps its place
  // when the server is full; until then a full server may close it to admit a newcomer. Nothing on the client side.
  virtual void mark_trusted() = 0;
};

// Not an aggregate on purpose: GCC 12 miscompiles a braced aggregate temporary inside a co_await expression
// ("co_await websocket_connect(url, {.headers = ...})" frees its members twice). Fill a named variable instead.
// The largest message our WebSocket server takes: the desktop commands' arguments arrive as one message, and
// the largest of them, a 10 MiB file as a JSON array of byte values, comes to some 40 MiB.
inline constexpr std::size_t kWebSocketServerMaxMessage = 64 * 1024 * 1024;

struct WebSocketClientOptions {
  WebSocketClientOptions() = default;

  // For wss://: the only authority trusted, in PEM (the loopback services' own). Empty: the system's trust store,
  // with the certificates of `extra_ca_file` as far as the HTTP client lets them reach (a loopback address in a
  // release build).
  std::string ca_certificate_pem{};
  // The HTTP environment's extra CA file; none: TAVRIN_EXTRA_CA_FILE's, read as the connection is made.
  std::optional<std::string> extra_ca_file{};
  // Where that file's certificates are kept between connections; none: read for this connection alone.
  std::shared_ptr<ExtraCaFiles> ca_files{};
  // Extra fields of the upgrade request (an "Authorization", an "Origin", ...).
  std::vector<std::pair<std::string, std::string>> headers{};
  // Name resolution, TCP connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Looks a host and port up, blocking, and answers the IP addresses to try in order; empty: the system
  // resolver. The connect time-out ends the wait for it, though the call itself runs on to its end.
  std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)> resolve{};
  std::size_t max_message_size = 16 * 1024 * 1024;
  // When not zero, the connection ends once nothing at all (no message, ping or pong) has arrived for this long,
  // a ping being sent at half of it; the waiting receive then fails with the code "timeout".
  std::chrono::milliseconds idle_timeout{0};
  // Off: the client sends no pings of its own, so only what the peer sends by itself (a message, a ping, a
  // pong, a close) keeps the idle limit from passing: a peer that goes quiet is dropped although it would
  // answer pings. The limit then counts from the start of each receive.
  bool keep_alive_pings = true;
  // What the connect deadline, and the idle limit without pings, are counted on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Without pings: what the idle limit waits on before it reads `clock` again (it may wake early); empty, a timer
  // of the connection's own.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> quiet_wait{};
};

// Connects to a ws:// or wss:// address (host name or IP literal; the certificate is checked against it) on the
// executor of the awaiting coroutine.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> websocket_connect(
    std::string url, WebSocketClientOptions options = {});

}  // namespace tavrin
