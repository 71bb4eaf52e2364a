// Internal to the lane connections (http_client_lane*.cpp): the exchange record and the helpers the plain
// and the TLS halves share. Include it nowhere else.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "core/http_client_lane.hpp"

namespace tavrin::http_client_impl {

using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kLaneReadSize = 64 * 1024;

// One request and its answer on a lane. On the lane's thread only.
struct LaneExchange {
  std::shared_ptr<ClientState> client;
  std::shared_ptr<LanePool> pool;
  std::shared_ptr<LaneConnection> connection;  // none once it has ended
  std::string context;                         // "<METHOD> <origin>", for error texts
  bool head_request = false;
  std::size_t max_body = 0;
  LaneClock::time_point started{};
  // Its waits, of which the connection's one timer looks at the earliest.
  std::optional<LaneClock::time_point> total_deadline;
  std::optional<LaneClock::time_point> connect_deadline;
  std::optional<LaneClock::time_point> wait_until;  // the head's wait, or a reader's (next_within)
  bool handshaking = false;                         // the connect deadline covers the TLS handshake too
  std::optional<Parser> parser;
  int status = 0;
  HttpHeaders headers;
  std::size_t body_received = 0;
  bool done = false;           // nothing more to read: the body ended, or the exchange failed
  std::optional<Error> error;  // why it failed
  // The failure was the upstream resetting the connection: it closed it with what was sent still unread.
  bool reset_by_peer = false;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;

  ~LaneExchange() {
    on_cancel.reset();
    if (pool) pool->ended(this);
  }
};

bool iequals(std::string_view a, std::string_view b);

// Closes the connection's socket and cancels its deadline.
void close_connection(LaneConnection& connection);

// Ends the exchange with `error`: its connection is closed (a read or write still pending on it completes
// as aborted and finds the error), never kept.
void stop(LaneExchange& exchange, Error error);

Error transport_error(const LaneExchange& exchange, std::string text);

enum class ReadOutcome { data, end, failed };

// The socket read that failed with `ec`: the end of the upstream's sending, or the exchange ended.
ReadOutcome read_failed(LaneExchange& exchange, ErrorCode ec);

// Writes what the socket takes at once, without a turn through the reactor; `written` counts it.
template <class Buffers>
ErrorCode write_now(boost::asio::ip::tcp::socket& socket, Buffers& rest, std::size_t& written) {
  ErrorCode ec;
  while (boost::beast::buffer_bytes(rest) > 0) {
    const std::size_t n = socket.write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
    written += n;
  }
  return ec;
}

// ---- TLS (http_client_lane_tls.cpp) ----

// OpenSSL's first queued error as curl words it, and the queue cleared.
std::string openssl_error_text(unsigned long code);

// Seals the request's head and `body` into TLS records, appended to `sealed`. False when that failed, which
// has ended the exchange.
bool seal_request(LaneExchange& exchange, LaneTls& tls, std::string_view head, std::string_view body,
                  std::string& sealed);

// read_more on a TLS connection: what the upstream sent next, decrypted into the connection's buffer.
Task<ReadOutcome> read_more_tls(std::shared_ptr<LaneExchange> exchange, std::shared_ptr<LaneConnection> connection);

// Sets up TLS on a new connection and shakes hands, resuming the session of the pool's last connection to the
// same upstream when it has one; the certificate is checked as curl checks it. What the handshake leaves to
// send (its last message) goes out with the request. False when the exchange has ended.
Task<bool> shake_hands(std::shared_ptr<LaneExchange> exchange, std::shared_ptr<LaneConnection> connection,
                       const LaneTarget& target, SSL_CTX* context);

}  // namespace tavrin::http_client_impl
