// The HTTP client's lane connections: HTTP/1.1, plain or over TLS, to loopback upstreams, written, read and
// parsed on the lane the request was made on, over connections the lane keeps alive (see
// http_client_lane.hpp).
#include "core/http_client_lane.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <charconv>
#include <strings.h>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "core/http_client_lane_detail.hpp"
#include "core/runtime_lane.hpp"

namespace tavrin::http_client_impl {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// curl's own limit for one response's header block.
constexpr std::size_t kLaneHeaderLimit = 100 * 1024;

bool on_lane_thread(const LanePool& pool) {
  return pool.context() != nullptr && pool.context()->get_executor().running_in_this_thread();
}

long long elapsed_ms(const LaneExchange& exchange) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(LaneClock::now() - exchange.started).count();
}

}  // namespace

void close_connection(LaneConnection& connection) {
  ErrorCode ignored;
  connection.socket.close(ignored);
  connection.timer.cancel();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Ends the exchange with `error`: its connection is closed (a read or write still pending on it completes
// as aborted and finds the error), never kept.
void stop(LaneExchange& exchange, Error error) {
  if (exchange.done) return;
  exchange.done = true;
  exchange.error = std::move(error);
  if (auto connection = std::move(exchange.connection)) {
    connection->exchange.reset();
    close_connection(*connection);
  }
}

Error transport_error(const LaneExchange& exchange, std::string text) {
  return Error(std::move(text), "transport").add_context(exchange.context);
}

// The socket read that failed with `ec`: the end of the upstream's sending, or the exchange ended.
ReadOutcome read_failed(LaneExchange& exchange, ErrorCode ec) {
  if (ec == asio::error::eof) return ReadOutcome::end;
  if (ec == asio::error::operation_aborted) {
    stop(exchange, cancelled_error().add_context(exchange.context));
  } else if (ec == asio::error::connection_reset) {
    stop(exchange, transport_error(exchange, "Recv failure: Connection reset by peer"));
    exchange.reset_by_peer = true;
  } else {
    stop(exchange, transport_error(exchange, "Recv failure: " + ec.message()));
    // A reset that came after the upstream's own end (its socket was closed as the request reached it).
    exchange.reset_by_peer = ec == asio::error::broken_pipe;
  }
  return ReadOutcome::failed;
}

namespace {

// What a kept connection may idle by the upstream's Keep-Alive header ("timeout=5, max=100"): its timeout
// less a second, so that the request that follows is on its way well before the upstream closes it.
std::optional<LaneClock::duration> upstream_idle_limit(const HttpHeaders& headers) {
  const std::optional<std::string_view> value = headers.get("keep-alive");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() < 8 || !iequals(item.substr(0, 8), "timeout=")) continue;
    unsigned seconds = 0;
    const std::string_view digits = item.substr(8);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return std::chrono::seconds(seconds) - std::chrono::seconds(1);
  }
  return std::nullopt;
}

// The body has ended: the connection goes back to the pool when the answer left it clean and open.
void complete(LaneExchange& exchange, bool kept) {
  if (exchange.done) return;
  exchange.done = true;
  exchange.wait_until.reset();
  auto connection = std::move(exchange.connection);
  if (!connection) return;
  connection->exchange.reset();
  if (connection->tls) connection->tls->clean = true;
  const bool tls_clean = !connection->tls || (BIO_ctrl_pending(connection->tls->in) == 0 &&
                                              SSL_pending(connection->tls->ssl) == 0);
  if (kept && exchange.parser && exchange.parser->keep_alive() && connection->buffer.size() == 0 && tls_clean &&
      !exchange.pool->closed()) {
    if (connection->tls && connection->tls->latest != nullptr) {
      exchange.pool->keep_session(connection->key, std::exchange(connection->tls->latest, nullptr));
    }
    connection->reused = true;
    connection->idle_since = LaneClock::now();
    connection->upstream_idle_limit = upstream_idle_limit(exchange.headers);
    if (connection->upstream_idle_limit && *connection->upstream_idle_limit <= LaneClock::duration::zero()) {
      close_connection(*connection);
      return;
    }
    exchange.pool->give(std::move(connection));
  } else {
    close_connection(*connection);
  }
}

std::optional<LaneClock::time_point> earliest_wait(const LaneExchange& exchange) {
  std::optional<LaneClock::time_point> at;
  for (const auto& wait : {exchange.total_deadline, exchange.connect_deadline, exchange.wait_until}) {
    if (wait && (!at || *wait < *at)) at = wait;
  }
  return at;
}

void arm_deadline(LaneExchange& exchange);

// The connection's timer went off: the exchange it carries fails if one of its waits has run out, else the
// timer waits again for the earliest left.
void on_deadline(const std::weak_ptr<LaneConnection>& weak, std::uint64_t generation, ErrorCode ec) {
  const std::shared_ptr<LaneConnection> connection = weak.lock();
  if (!connection || generation != connection->timer_generation) return;  // replaced by an earlier one
  connection->timer_at.reset();
  if (ec) return;
  const std::shared_ptr<LaneExchange> exchange = connection->exchange.lock();
  if (!exchange || exchange->connection != connection) return;
  const auto now = LaneClock::now();
  if (exchange->wait_until && now >= *exchange->wait_until) {
    stop(*exchange, timeout_error());
  } else if (exchange->connect_deadline && now >= *exchange->connect_deadline) {
    stop(*exchange, Error(exchange->handshaking
                              ? std::string("SSL connection timeout")
                              : fmt::format("Connection timed out after {} milliseconds", elapsed_ms(*exchange)),
                          "connect_timeout")
                        .add_context(exchange->context));
  } else if (exchange->total_deadline && now >= *exchange->total_deadline) {
    stop(*exchange, Error(fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                      elapsed_ms(*exchange), exchange->body_received),
                          "timeout")
                        .add_context(exchange->context));
  } else {
    arm_deadline(*exchange);
  }
}

void arm_deadline(LaneExchange& exchange) {
  LaneConnection* connection = exchange.connection.get();
  if (!connection) return;
  const std::optional<LaneClock::time_point> at = earliest_wait(exchange);
  if (!at || (connection->timer_at && *connection->timer_at <= *at)) return;
  connection->timer_at = at;
  connection->timer.expires_at(*at);
  connection->timer.async_wait([weak = std::weak_ptr(exchange.connection), generation = ++connection->timer_generation](
                                   ErrorCode ec) { on_deadline(weak, generation, ec); });
}

// Reads what the upstream has sent next into the connection's buffer, decrypted on a TLS connection. A
// failed read ends the exchange; an await cancelled by its caller ends it as cancelled.
Task<ReadOutcome> read_more(std::shared_ptr<LaneExchange> exchange) {
  std::shared_ptr<LaneConnection> connection = exchange->connection;
  if (!connection) co_return ReadOutcome::failed;
  arm_deadline(*exchange);
  if (connection->tls) co_return co_await read_more_tls(exchange, connection);
  // A read first, then a wait: a bare wait would have the reactor registered afresh (a system call) and,
  // with the connection's old wait for writing, woken once for nothing.
  auto [ec, n] = co_await connection->socket.async_read_some(connection->buffer.prepare(kLaneReadSize),
                                                             asio::as_tuple(asio::use_awaitable));
  if (exchange->error) co_return ReadOutcome::failed;  // stopped meanwhile (a wait ran out, a cancel)
  if (!ec) {
    connection->buffer.commit(n);
    co_return ReadOutcome::data;
  }
  co_return read_failed(*exchange, ec);
}

void new_parser(LaneExchange& exchange) {
  exchange.parser.emplace();
  exchange.parser->header_limit(kLaneHeaderLimit);
  exchange.parser->body_limit(boost::none);  // a whole body's reader bounds it (max_body)
  if (exchange.head_request) exchange.parser->skip(true);
}

// Parses the next part of the body out of the connection's buffer: what it decoded, which is empty when the
// buffer held only framing (or nothing).
std::string decode_some(LaneExchange& exchange, ErrorCode& ec) {
  LaneConnection& connection = *exchange.connection;
  Parser& parser = *exchange.parser;
  std::string piece;
  // The decoded body is never longer than the bytes it comes from.
  piece.resize_and_overwrite(connection.buffer.size(), [](char*, std::size_t size) { return size; });
  auto& body = parser.get().body();
  body.data = piece.data();
  body.size = piece.size();
  while (connection.buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(connection.buffer.data(), ec);
    connection.buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  piece.resize(piece.size() - body.size);
  body.data = nullptr;
  body.size = 0;
  exchange.body_received += piece.size();
  return piece;
}

// `unanswered`: the exchange failed before a byte of the answer arrived, its connection reset or closed.
enum class HeadOutcome { ready, failed, unanswered };

Task<HeadOutcome> read_head(std::shared_ptr<LaneExchange> exchange) {
  bool any_byte = false;
  for (;;) {
    LaneConnection& connection = *exchange->connection;
    if (connection.buffer.size() > 0) {
      any_byte = true;
      ErrorCode ec;
      const std::size_t used = exchange->parser->put(connection.buffer.data(), ec);
      connection.buffer.consume(used);
      if (exchange->parser->is_header_done()) {
        const auto& message = exchange->parser->get();
        const int status = static_cast<int>(message.result_int());
        // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
        if (status >= 100 && status < 200 && status != 101) {
          new_parser(*exchange);
          continue;
        }
        exchange->status = status;
        for (const auto& field : message) {
          exchange->headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        exchange->wait_until.reset();  // the head's wait, if it had one, is over
        co_return HeadOutcome::ready;
      }
      if (ec && ec != http::error::need_more) {
        stop(*exchange, transport_error(*exchange, "Weird server reply"));
        co_return HeadOutcome::failed;
      }
    }
    switch (co_await read_more(exchange)) {
      case ReadOutcome::data:
        break;
      case ReadOutcome::end:
        stop(*exchange, transport_error(*exchange, any_byte ? "Weird server reply" : "Empty reply from server"));
        co_return any_byte ? HeadOutcome::failed : HeadOutcome::unanswered;
      case ReadOutcome::failed:
        co_return !any_byte && exchange->reset_by_peer ? HeadOutcome::unanswered : HeadOutcome::failed;
    }
  }
}

// Methods whose request may be sent again without changing what it does.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE" ||
         method == "TRACE";
}

// Whether a request a kept connection failed to get any answer to goes again on a new connection. A
// connection the upstream reset had what was sent still unread (a closed socket the request reached, as when
// the upstream's keep-alive limit ran out as the request went): it never saw the request, whatever its
// method. A connection that just closed may have been read from, so only a request that may be repeated goes
// again then.
bool send_again(const LaneExchange& exchange, std::string_view method) {
  return exchange.reset_by_peer || idempotent(method);
}

bool is_header_value(std::string_view value) {
  // One pass: find_first_of would search the three bytes once for every byte of the value.
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The request line and headers as curl would send them for this request: the caller's headers, then Host,
// User-Agent, Accept and Content-Length unless the caller gave them.
Result<std::string> request_head(const LaneExchange& exchange, const HttpClientRequest& request,
                                 const LaneTarget& target, const HttpClientConfig& config) {
  std::string head;
  // Room for every line, so that the text never moves and leaves a credential's copy behind.
  std::size_t room = 256 + target.target.size() + target.host_header.size() + config.user_agent.size();
  for (const auto& header : request.headers) room += header.name.size() + header.value.size() + 4;
  head.reserve(room);
  head.append(request.method).append(" ").append(target.target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_agent = false, has_accept = false, has_length = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(Error("invalid header name", "invalid_request").add_context(exchange.context));
    }
    if (!is_header_value(header.value)) {
      // The value is never echoed: it may be a credential.
      return std::unexpected(Error(fmt::format("header {} has an invalid value", header.name), "invalid_request")
                                 .add_context(exchange.context));
    }
    has_host = has_host || iequals(header.name, "host");
    has_agent = has_agent || iequals(header.name, "user-agent");
    has_accept = has_accept || iequals(header.name, "accept");
    has_length = has_length || iequals(header.name, "content-length");
    head.append(header.name).append(header.value.empty() ? ":" : ": ").append(header.value).append("\r\n");
  }
  if (!has_host) head.append("Host: ").append(target.host_header).append("\r\n");
  if (!has_agent && !config.user_agent.empty()) head.append("User-Agent: ").append(config.user_agent).append("\r\n");
  if (!has_accept) head.append("Accept: */*\r\n");
  const bool sends_body = request.method != "HEAD" && (!request.body.empty() || request.method == "POST" ||
                                                       request.method == "PUT" || request.method == "PATCH");
  if (sends_body && !has_length) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// Aborts the exchange if the opening frame goes away before the stream takes it over.
struct StopUnlessReleased {
  std::shared_ptr<LaneExchange> exchange;
  ~StopUnlessReleased() {
    if (exchange) stop(*exchange, cancelled_error().add_context(exchange->context));
  }
};

// Connects a new connection to the upstream and, on TLS, shakes hands. False when the exchange has ended.
Task<bool> connect_upstream(std::shared_ptr<LaneExchange> exchange, std::shared_ptr<LaneConnection> connection,
                            const LaneTarget& target, const HttpClientConfig& config, SSL_CTX* tls_context) {
  exchange->connect_deadline = LaneClock::now() + config.connect_timeout;
  arm_deadline(*exchange);
  auto [ec] = co_await connection->socket.async_connect(target.endpoint, asio::as_tuple(asio::use_awaitable));
  if (!target.tls) exchange->connect_deadline.reset();  // on TLS it covers the handshake too, as curl's does
  if (exchange->error) co_return false;
  if (ec == asio::error::operation_aborted) {
    stop(*exchange, cancelled_error().add_context(exchange->context));
    co_return false;
  }
  if (ec) {
    stop(*exchange, Error(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                      target.endpoint.address().to_string(), target.endpoint.port(),
                                      elapsed_ms(*exchange)),
                          "connect")
                        .add_context(exchange->context));
    co_return false;
  }
  ErrorCode ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);
  // Registered afresh without the connect's wait for writing, after which the reactor would wake the
  // lane at every acknowledgement of the connection's sends for as long as it lives.
  const auto protocol = target.endpoint.protocol();
  const int fd = connection->socket.release(ignored);
  if (!ignored) {
    connection->socket.assign(protocol, fd, ignored);
    if (ignored) ::close(fd);
  }
  if (ignored) {
    stop(*exchange, transport_error(*exchange, "could not watch the connection: " + ignored.message()));
    co_return false;
  }
  // Its reads and writes are tried at once and never block the lane.
  connection->socket.non_blocking(true, ignored);
  if (target.tls) {
    const bool ready = co_await shake_hands(exchange, connection, target, tls_context);
    exchange->connect_deadline.reset();
    if (!ready) co_return false;
  }
  co_return true;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Where `url` goes on a lane for this client, decided by the URL alone; none for curl's road.
std::shared_ptr<const LaneTarget> parse_lane_target(const ClientState& client, std::string_view url) {
  const HttpClientConfig& config = client.config;
  bool tls = false;
  if (url.starts_with("https://")) {
    tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://") && !config.https_only) {
    url.remove_prefix(7);
  } else {
    return nullptr;
  }
  const std::size_t authority_end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  if (rest.find_first_of("# \t\r\n") != std::string_view::npos || authority.find('@') != std::string_view::npos) {
    return nullptr;
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return nullptr;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return nullptr;
      port_text = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  std::uint16_t port = tls ? 443 : 80;
  if (!port_text.empty() && !parse_port(port_text, port)) return nullptr;
  ErrorCode ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return nullptr;
  // Only the plain forms: curl would write another spelling (an IPv4-mapped or zero-padded one) its own way.
  if (address.to_string() != host) return nullptr;
  // A proxy the environment names for this host takes the request (curl then carries it); an upstream the
  // exceptions name stays on the lane.
  if (config.proxy == ProxyMode::system && environment_proxy(tls ? "https" : "http", host, port, client.proxy_variables)) {
    return nullptr;
  }
  auto target = std::make_shared<LaneTarget>();
  target->endpoint = tcp::endpoint(address, port);
  target->tls = tls;
  target->address = std::string(host);
  target->host_header = std::string(authority);
  target->origin = (tls ? "https://" : "http://") + target->host_header;
  if (rest.empty()) {
    target->target = "/";
  } else if (rest.starts_with("?")) {
    target->target = "/" + std::string(rest);
  } else {
    target->target = std::string(rest);
  }
  // The address's own spelling (none other is taken above).
  target->key = (tls ? "https|" : "http|") + target->address + "|" + std::to_string(port);
  return target;
}

}  // namespace

// ---- the pools ----

std::shared_ptr<const LaneTarget> lane_target(ClientState& client, const HttpClientRequest& request) {
  const HttpClientConfig& config = client.config;
  if (!config.loopback_lanes || config.proxy == ProxyMode::explicit_url || config.follow_redirects) {
    return nullptr;
  }
  if (client.fixed_addresses || client.connect_to || !request.multipart.empty() || request.body_file) {
    return nullptr;
  }
  // A client sends to a few URLs over and over, and the proxy variables it weighs are fixed when it is made,
  // so the answer for a URL holds for the client's life; one that may carry a credential is not kept.
  if (may_carry_credential(request.url)) return parse_lane_target(client, request.url);
  {
    std::lock_guard lock(client.lane_targets_mutex);
    if (auto it = client.lane_targets.find(request.url); it != client.lane_targets.end()) return it->second;
  }
  std::shared_ptr<const LaneTarget> target = parse_lane_target(client, request.url);
  std::lock_guard lock(client.lane_targets_mutex);
  if (client.lane_targets.size() >= kRememberedUrls) client.lane_targets.clear();
  client.lane_targets.emplace(request.url, target);
  return target;
}

// ---- one exchange ----

namespace {

// Why the exchange failed at `step`. Every way it fails records a cause; should one ever end without,
// the failure still says where it stopped rather than nothing.
Error failure_of(const LaneExchange& exchange, std::string_view step) {
  if (exchange.error) return *exchange.error;
  return transport_error(exchange, fmt::format("{} failed with no cause given", step));
}

}  // namespace

Task<Result<HttpBodyStream>> open_on_lane(std::shared_ptr<ClientState> client, HttpClientRequest request,
                                          std::shared_ptr<const LaneTarget> target_of, std::shared_ptr<LanePool> pool) {
  const LaneTarget& target = *target_of;
  if (!is_token(request.method)) co_return fail("invalid HTTP method", "invalid_request");
  auto exchange = std::make_shared<LaneExchange>();
  exchange->client = client;
  exchange->pool = pool;
  exchange->context = request.method + " " + target.origin;
  exchange->head_request = request.method == "HEAD";
  exchange->max_body = request.max_body;
  exchange->started = LaneClock::now();
  const HttpClientConfig& config = client->config;
  Result<std::string> head = request_head(*exchange, request, target, config);
  if (!head) co_return std::unexpected(std::move(head).error());
  // The head holds the request's credentials; the request wipes its own copies.
  struct WipedHead {
    std::string& text;
    ~WipedHead() { wipe_string(text); }
  } wiped_head{*head};

  pool->started(exchange.get());
  const auto total = request.timeout ? request.timeout : config.total_timeout;
  if (total && total->count() > 0) exchange->total_deadline = exchange->started + *total;
  if (request.head_wait) exchange->wait_until = exchange->started + *request.head_wait;
  if (request.cancel) {
    if (request.cancel->cancelled()) co_return std::unexpected(cancelled_error().add_context(exchange->context));
    std::function<void()> abort = [weak = std::weak_ptr(exchange)] {
      if (auto exchange = weak.lock()) lane_cancel(exchange);
    };
    exchange->on_cancel.emplace(request.cancel->stop_token(), std::move(abort));
  }
  StopUnlessReleased guard{exchange};
  SSL_CTX* tls_context = nullptr;
  if (target.tls) {
    Result<SSL_CTX*> made = pool->tls_context(*client);
    if (!made) co_return std::unexpected(std::move(made).error().add_context(exchange->context));
    tls_context = *made;
  }
  const std::string& key = target.key;
  const std::array<asio::const_buffer, 2> payload{asio::buffer(*head), asio::buffer(request.body)};
  const bool sends_body = request.method != "HEAD" && !request.body.empty();
  for (int attempt = 0;; ++attempt) {
    if (exchange->error) co_return std::unexpected(*exchange->error);  // cancelled as it began
    std::shared_ptr<LaneConnection> connection = attempt == 0 ? pool->take(key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      connection = std::make_shared<LaneConnection>(pool->lane());
      connection->key = key;
    }
    exchange->connection = connection;
    connection->exchange = exchange;
    if (connection->tls) connection->tls->clean = false;
    if (!reused) {
      if (!co_await connect_upstream(exchange, connection, target, config, tls_context)) {
        co_return std::unexpected(failure_of(*exchange, "Connect"));
      }
    }
    new_parser(*exchange);
    std::array<asio::const_buffer, 2> to_send = sends_body ? payload : std::array{payload[0], asio::const_buffer()};
    // On TLS the request goes out as records, after what the handshake left to send.
    std::string sealed;
    if (LaneTls* tls = connection->tls.get()) {
      if (!seal_request(*exchange, *tls, *head, sends_body ? std::string_view(request.body) : std::string_view(), sealed)) {
        co_return std::unexpected(failure_of(*exchange, "Send"));
      }
      to_send = {asio::buffer(sealed), asio::const_buffer()};
    }
    // What the socket takes at once goes without a turn through the reactor (a request to a loopback
    // upstream nearly always fits); the rest, if any, is written when the socket can take it.
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(to_send);
    std::size_t written = 0;
    ErrorCode ec = write_now(connection->socket, rest, written);
    if (ec == asio::error::would_block) {
      auto [failed, more] = co_await asio::async_write(connection->socket, rest, asio::as_tuple(asio::use_awaitable));
      if (exchange->error) co_return std::unexpected(*exchange->error);
      ec = failed;
      written += more;
    }
    if (!ec) {
      const HeadOutcome outcome = co_await read_head(exchange);
      if (outcome == HeadOutcome::ready) break;
      if (outcome == HeadOutcome::unanswered && reused && attempt == 0 && send_again(*exchange, request.method)) {
        exchange->done = false;
        exchange->error.reset();
        exchange->reset_by_peer = false;
        continue;
      }
      co_return std::unexpected(failure_of(*exchange, "Recv"));
    }
    if (ec == asio::error::operation_aborted) {
      stop(*exchange, cancelled_error().add_context(exchange->context));
      co_return std::unexpected(failure_of(*exchange, "Send"));
    }
    // A kept connection that broke before it took a byte of the request, or that the upstream reset, is tried
    // again on a new one: the upstream cannot have seen the request (whole).
    const bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    if (reused && attempt == 0 && (written == 0 || reset)) {
      connection->exchange.reset();
      close_connection(*connection);
      exchange->connection.reset();
      continue;
    }
    stop(*exchange, transport_error(*exchange, "Send failure: " + ec.message()));
    co_return std::unexpected(failure_of(*exchange, "Send"));
  }
  if (exchange->parser->is_done()) complete(*exchange, true);
  guard.exchange = nullptr;
  co_return HttpBodyStream(std::move(exchange));
}

int lane_status(const LaneExchange& exchange) { return exchange.status; }

const HttpHeaders& lane_headers(const LaneExchange& exchange) { return exchange.headers; }

namespace {

// The next piece, the end or the failure from what the connection has read already; nothing when more has to
// be read. On the lane's thread.
std::optional<Result<std::optional<std::string>>> take_at_hand(LaneExchange& exchange) {
  for (;;) {
    if (exchange.error) return Result<std::optional<std::string>>(std::unexpected(*exchange.error));
    if (exchange.done) return Result<std::optional<std::string>>(std::optional<std::string>());
    LaneConnection& connection = *exchange.connection;
    if (connection.buffer.size() > 0) {
      ErrorCode ec;
      std::string piece = decode_some(exchange, ec);
      if (ec) {
        stop(exchange, transport_error(exchange, "Invalid response body: " + ec.message()));
        continue;
      }
      if (exchange.parser->is_done()) complete(exchange, true);
      if (!piece.empty()) return Result<std::optional<std::string>>(std::optional<std::string>(std::move(piece)));
      if (exchange.done) continue;
    } else if (exchange.parser->is_done()) {
      complete(exchange, true);
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace

std::optional<Result<std::optional<std::string>>> lane_next_at_hand(LaneExchange& exchange) {
  if (!on_lane_thread(*exchange.pool)) return std::nullopt;
  return take_at_hand(exchange);
}

Task<Result<std::optional<std::string>>> lane_next(std::shared_ptr<LaneExchange> exchange,
                                                   std::optional<LaneClock::duration> limit) {
  const Executor lane = exchange->pool->lane();
  if (!on_lane_thread(*exchange->pool)) {
    // A reader elsewhere has the lane do the reading, and goes on where it was.
    co_return co_await asio::co_spawn(lane, lane_next(std::move(exchange), limit), asio::use_awaitable);
  }
  for (;;) {
    if (std::optional<Result<std::optional<std::string>>> ready = take_at_hand(*exchange)) co_return std::move(*ready);
    if (limit) exchange->wait_until = LaneClock::now() + *limit;
    const ReadOutcome outcome = co_await read_more(exchange);
    exchange->wait_until.reset();
    if (outcome == ReadOutcome::end && !exchange->done) {
      if (exchange->parser->need_eof()) {
        ErrorCode ec;
        exchange->parser->put_eof(ec);
        complete(*exchange, false);  // a body that ends with its connection leaves none to keep
      } else {
        stop(*exchange, transport_error(*exchange, "transfer closed with outstanding read data remaining"));
      }
    }
  }
}

namespace {

Error lane_too_large(const LaneExchange& exchange) {
  return Error(fmt::format("the answer is larger than {} bytes", exchange.max_body), "too_large")
      .add_context(exchange.context);
}

bool lane_body_fits(const LaneExchange& exchange, std::size_t kept, std::size_t more) {
  return body_fits(exchange.max_body, exchange.headers, exchange.head_request, kept, more);
}

void stop_on_lane(const std::shared_ptr<LaneExchange>& exchange, Error error) {
  const Executor lane = exchange->pool->lane();
  if (on_lane_thread(*exchange->pool)) {
    stop(*exchange, std::move(error));
    return;
  }
  post_from_outside(lane, [exchange, error = std::move(error)]() mutable { stop(*exchange, std::move(error)); });
}

Task<void> drain_lane_body(std::shared_ptr<LaneExchange> exchange, std::chrono::milliseconds limit,
                           std::size_t max_bytes) {
  const auto until = LaneClock::now() + limit;
  std::size_t seen = 0;
  for (;;) {
    const auto left = until - LaneClock::now();
    if (left <= LaneClock::duration::zero()) break;
    Result<std::optional<std::string>> piece = co_await lane_next(exchange, left);
    if (!piece || !*piece) co_return;
    seen += (*piece)->size();
    if (seen > max_bytes) break;
  }
  stop(*exchange, cancelled_error().add_context(exchange->context));
}

}  // namespace

Task<Result<std::string>> lane_read_all(std::shared_ptr<LaneExchange> exchange) {
  std::string body;
  if (!lane_body_fits(*exchange, 0, 0)) {
    stop_on_lane(exchange, lane_too_large(*exchange));
    co_return std::unexpected(lane_too_large(*exchange));
  }
  for (;;) {
    Result<std::optional<std::string>> piece = co_await lane_next(exchange, std::nullopt);
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return body;
    if (!lane_body_fits(*exchange, body.size(), (*piece)->size())) {
      stop_on_lane(exchange, lane_too_large(*exchange));
      co_return std::unexpected(lane_too_large(*exchange));
    }
    if (body.empty()) {
      body = std::move(**piece);
    } else {
      body.append(**piece);
    }
  }
}

Result<std::optional<std::string>> lane_next_blocking(const std::shared_ptr<LaneExchange>& exchange) {
  return asio::co_spawn(exchange->pool->lane(), lane_next(exchange, std::nullopt), asio::use_future).get();
}

Result<std::string> lane_read_all_blocking(const std::shared_ptr<LaneExchange>& exchange) {
  return asio::co_spawn(exchange->pool->lane(), lane_read_all(exchange), asio::use_future).get();
}

void lane_cancel(const std::shared_ptr<LaneExchange>& exchange) {
  // A stream dropped after its end (the usual case) costs nothing.
  if (on_lane_thread(*exchange->pool) && exchange->done) return;
  stop_on_lane(exchange, cancelled_error().add_context(exchange->context));
}

void lane_finish_in_background(std::shared_ptr<LaneExchange> exchange, std::chrono::milliseconds limit,
                               std::size_t max_bytes) {
  if (on_lane_thread(*exchange->pool) && exchange->done) return;  // its connection is back in the pool already
  const Executor lane = exchange->pool->lane();
  spawn(lane, drain_lane_body(std::move(exchange), limit, max_bytes), "http body drain");
}

}  // namespace tavrin::http_client_impl
