#include "core/websocket.hpp"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/build_kind.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/http_stream_detail.hpp"
#include "core/runtime.hpp"

namespace tavrin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

namespace websocket_impl {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kMaxCloseReason = 123;  // what fits in a close frame

Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return Error(fmt::format("{}: {}", what, ec.message()), "websocket_error");
}

using http_detail::AnyStream;

class Connection final : public WebSocketConnection {
 public:
  Connection(AnyStream&& next, http_detail::Strand strand, std::shared_ptr<net::ssl::context> tls = {})
      : tls_(std::move(tls)), ws_(std::move(next)), strand_(std::move(strand)) {
    presence_->connection = this;
  }

  ws::stream<AnyStream>& stream() { return ws_; }

  net::awaitable<Result<WebSocketMessage>> receive() override { return on_strand(do_receive(false)); }

  net::awaitable<Result<std::string>> receive_text() override {
    auto op = do_receive(true);
    TAVRIN_CO_ASSIGN_OR_RETURN(WebSocketMessage message, co_await on_strand(std::move(op)));
    co_return std::move(message.data);
  }

  net::awaitable<Status> send_text(std::string text) override { return on_strand(do_send(std::move(text), false)); }

  net::awaitable<Status> send_binary(std::string data) override { return on_strand(do_send(std::move(data), true)); }

  net::awaitable<Status> close(std::uint16_t code, std::string reason) override {
    return on_strand(do_close(code, std::move(reason)));
  }

  // Closed on the strand, where it may run after the caller let the connection go (a caller off the strand
  // drops and then releases it): the close then finds it gone and leaves it be, its socket closed with it.
  void drop() override {
    net::dispatch(strand_, [presence = presence_] {
      std::lock_guard lock(presence->mutex);
      if (presence->connection != nullptr) presence->connection->ws_.next_layer().tcp().close();
    });
  }

  ~Connection() override {
    std::lock_guard lock(presence_->mutex);
    presence_->connection = nullptr;
  }

  void mark_trusted() override {
    if (on_trusted) on_trusted();
  }

  // Server side: tells the server that the connection keeps its place.
  std::function<void()> on_trusted;

  // Client side, without pings of our own: a receive fails once `limit` passes, from its start or from the
  // last frame the peer sent (a ping or a pong among them), whichever came later. Before the first receive.
  void end_when_quiet(std::chrono::milliseconds limit, std::shared_ptr<const Clock> clock,
                      std::function<net::awaitable<void>(std::chrono::steady_clock::duration)> wait) {
    quiet_limit_ = limit;
    clock_ = std::move(clock);
    quiet_wait_ = std::move(wait);
    ws_.control_callback([this](ws::frame_type, beast::string_view) { heard_ = clock_->monotonic_now(); });
  }

 private:
  // A queued turn to write (frames of two sends must not interleave). Lives on the strand.
  struct Waiter {
    explicit Waiter(const http_detail::Strand& strand) : timer(strand, net::steady_timer::time_point::max()) {}
    net::steady_timer timer;
    bool granted = false;
  };

  class WriteTurn {
   public:
    explicit WriteTurn(Connection* owner) : owner_(owner) {}
    WriteTurn(WriteTurn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn() {
      if (owner_) owner_->release_write();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    Connection* owner_;
  };

  // Every operation on the stream runs on its strand, whichever executor the caller runs on.
  template <class T>
  net::awaitable<T> on_strand(net::awaitable<T> op) {
    if (strand_.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await await_on(Executor(strand_), std::move(op));
  }

  net::awaitable<WriteTurn> acquire_write() {
    if (!writing_) {
      writing_ = true;
      co_return WriteTurn(this);
    }
    auto waiter = std::make_shared<Waiter>(strand_);
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(kUseTuple);
    if (waiter->granted) co_return WriteTurn(this);
    std::erase(waiters_, waiter);
    co_return WriteTurn(nullptr);
  }

  void release_write() {
    if (waiters_.empty()) {
      writing_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  net::awaitable<Result<WebSocketMessage>> do_receive(bool text_only) {
    if (reading_) co_return fail("a receive is already waiting on this connection", "websocket_error");
    reading_ = true;
    struct Reading {
      bool& flag;
      ~Reading() { flag = false; }
    } reading{reading_};
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      if (quiet_limit_) {
        using namespace boost::asio::experimental::awaitable_operators;
        heard_ = clock_->monotonic_now();
        auto read = co_await (ws_.async_read(buffer, kUseTuple) || until_quiet());
        if (read.index() == 1) co_return fail(io_error("receive", beast::error::timeout).what(), "timeout");
        ec = std::get<0>(std::get<0>(read));
      } else {
        auto [read_ec, n] = co_await ws_.async_read(buffer, kUseTuple);
        ec = read_ec;
      }
      if (ec == ws::error::closed) {
        const auto& reason = ws_.reason();
        std::string text = fmt::format("closed by peer: {}", static_cast<unsigned>(reason.code));
        if (!reason.reason.empty()) text += fmt::format(" {}", std::string_view(reason.reason.data(), reason.reason.size()));
        co_return fail(std::move(text), std::string(kWebSocketClosed));
      }
      if (ec == beast::error::timeout) co_return fail(io_error("receive", ec).what(), "timeout");
      if (ec) co_return fail(io_error("receive", ec));
      const bool binary = !ws_.got_text();
      if (binary && text_only) continue;
      co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), binary};
    }
  }

  // Ends once the quiet limit has passed since the peer's last frame; a read that ends first cancels it.
  net::awaitable<void> until_quiet() {
    net::steady_timer timer(strand_);
    for (;;) {
      const auto left = heard_ + *quiet_limit_ - clock_->monotonic_now();
      if (left <= MonotonicTime::duration::zero()) co_return;
      if (quiet_wait_) {
        // A cancelled wait that returns all the same ends this branch at its next co_await.
        co_await quiet_wait_(left);
        continue;
      }
      timer.expires_after(left);
      auto [ec] = co_await timer.async_wait(kUseTuple);
      if (ec) co_return;
    }
  }

  net::awaitable<Status> do_send(std::string data, bool binary) {
    WriteTurn turn = co_await acquire_write();
    if (!turn) co_return fail("send cancelled", "websocket_error");
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(net::buffer(data), kUseTuple);
    if (ec) co_return fail(io_error("send", ec));
    co_return Status{};
  }

  net::awaitable<Status> do_close(std::uint16_t code, std::string reason) {
    WriteTurn turn = co_await acquire_write();
    if (!turn) co_return fail("close cancelled", "websocket_error");
    if (!ws_.is_open()) co_return Status{};
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    auto [ec] = co_await ws_.async_close(ws::close_reason(static_cast<ws::close_code>(code), reason), kUseTuple);
    if (ec && ec != ws::error::closed && ec != net::error::operation_aborted) co_return fail(io_error("close", ec));
    co_return Status{};
  }

  // Constant after construction.
  std::shared_ptr<net::ssl::context> tls_;  // the client's TLS settings, which the stream refers to
  ws::stream<AnyStream> ws_;
  http_detail::Strand strand_;
  // State below is touched on strand_ only.
  bool reading_ = false;
  bool writing_ = false;
  std::optional<std::chrono::milliseconds> quiet_limit_;  // set by end_when_quiet
  std::shared_ptr<const Clock> clock_;
  std::function<net::awaitable<void>(std::chrono::steady_clock::duration)> quiet_wait_;  // set by end_when_quiet
  MonotonicTime heard_{};  // the start of the waiting receive, or the peer's last control frame since
  std::deque<std::shared_ptr<Waiter>> waiters_;
  // Whether the connection still lives, for a drop that runs after it went.
  struct Presence {
    std::mutex mutex;
    Connection* connection = nullptr;  // guarded by mutex; null once the connection is destroyed
  };
  std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
};

// Clears a connection's close hook when the WebSocket side is done with it.
struct ClearHook {
  http_detail::CloseHook& hook;
  ~ClearHook() { hook.close = nullptr; }
};

net::awaitable<void> serve_upgraded(AnyStream stream, http_detail::BeastRequest request, WebSocketHandler handler,
                                    http_detail::Strand strand, http_detail::CloseHook& hook) {
  stream.tcp().expires_never();
  Connection conn(std::move(stream), strand);
  auto& socket = conn.stream();
  hook.close = [&socket] { socket.next_layer().tcp().close(); };
  conn.on_trusted = hook.trusted;
  ClearHook clear{hook};
  socket.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
  socket.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
  socket.read_message_max(kWebSocketServerMaxMessage);
  auto [ec] = co_await socket.async_accept(request, kUseTuple);
  if (ec) co_return;
  bool failed = false;
  try {
    co_await handler(conn);
  } catch (...) {
    failed = true;
  }
  try {
    (void)co_await conn.close(failed ? 1011 : 1000, {});
  } catch (...) {
    // Cancelled while closing: the server is forcing the connection shut anyway.
  }
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

struct Target {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;
  std::string host_header;  // as the URL writes host and port
  std::string resource;     // path and query
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(fmt::format("invalid WebSocket address: {}", parsed.error().message()));
  Target out;
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::wss) {
    out.tls = true;
  } else if (scheme != boost::urls::scheme::ws) {
    return fail(fmt::format("unsupported WebSocket scheme: {}", std::string_view(parsed->scheme())));
  }
  out.host = parsed->host_address();
  if (out.host.empty()) return fail("invalid WebSocket address: no host");
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.host_header = std::string(parsed->encoded_host_and_port());
  out.resource = std::string(parsed->encoded_target());
  if (out.resource.empty()) out.resource = "/";
  return out;
}

Result<std::shared_ptr<net::ssl::context>> make_client_tls(const Target& target, const WebSocketClientOptions& options) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(net::ssl::verify_peer);
  boost::system::error_code ec;
  if (!options.ca_certificate_pem.empty()) {
    ctx->add_certificate_authority(net::buffer(options.ca_certificate_pem), ec);
    if (ec) return fail(fmt::format("read trusted authority: {}", ec.message()));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(fmt::format("load system trust store: {}", ec.message()));
    // The loopback stand-ins of outside services, trusted as the HTTP client trusts them: a literal loopback
    // address is a peer on this machine, so a release build reaches no other with them.
    const std::string extra = options.extra_ca_file ? *options.extra_ca_file : read_http_environment(nullptr).extra_ca_file;
    const bool reaches = http_client_impl::environment_ca_trust(compiled_build_kind(), target.host) ==
                             http_client_impl::EnvironmentTrust::everywhere ||
                         (is_ip_literal(target.host) && http_client_impl::is_loopback_host(target.host));
    if (!extra.empty() && reaches) {
      // Read once per change of the file, as the HTTP clients read it.
      Result<std::string> pem = http_client_impl::environment_ca_for_client(HttpEnvironment{.extra_ca_file = extra, .ca_files = options.ca_files});
      if (!pem) return fail(std::move(pem).error());
      ctx->add_certificate_authority(net::buffer(*pem), ec);
      if (ec) return fail(fmt::format("read TAVRIN_EXTRA_CA_FILE: {}", ec.message()));
    }
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->native_handle());
  const int set = is_ip_literal(target.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                             : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
  if (set != 1) return fail("set the expected certificate name");
  return ctx;
}

net::awaitable<Result<std::unique_ptr<WebSocketConnection>>> finish_handshake(
    AnyStream next, http_detail::Strand strand, std::shared_ptr<net::ssl::context> tls, const Target& target,
    const WebSocketClientOptions& options, std::chrono::steady_clock::time_point deadline) {
  next.tcp().expires_never();
  auto conn = std::make_unique<Connection>(std::move(next), strand, std::move(tls));
  auto& socket = conn->stream();
  auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - options.clock->monotonic_now(), std::chrono::milliseconds(1));
  socket.set_option(timeouts);
  socket.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  socket.read_message_max(options.max_message_size);
  ws::response_type response;
  auto [ec] = co_await socket.async_handshake(response, target.host_header, target.resource, kUseTuple);
  if (ec == ws::error::upgrade_declined) {
    co_return fail(fmt::format("WebSocket handshake declined with status {}", response.result_int()),
                   "websocket_error");
  }
  if (ec) co_return fail(io_error("WebSocket handshake", ec));
  // The handshake's own limit is spent; the close handshake gets the usual one.
  timeouts.handshake_timeout = std::chrono::seconds(30);
  if (options.idle_timeout > std::chrono::milliseconds::zero() && options.keep_alive_pings) {
    // A ping at half the limit; any frame from the peer (its pong among them) restarts the count.
    timeouts.idle_timeout = options.idle_timeout;
    timeouts.keep_alive_pings = true;
  } else if (options.idle_timeout > std::chrono::milliseconds::zero()) {
    conn->end_when_quiet(options.idle_timeout, options.clock, options.quiet_wait);
  }
  socket.set_option(timeouts);
  co_return std::unique_ptr<WebSocketConnection>(std::move(conn));
}

using Endpoints = std::vector<tcp::endpoint>;

// The system resolver's answer, as the asynchronous resolver would give it, on the calling thread.
Result<Endpoints> system_lookup(const std::string& host, const std::string& port) {
  net::io_context owner;  // holds the resolver; a synchronous lookup never runs it
  tcp::resolver resolver(owner);
  boost::system::error_code ec;
  const tcp::resolver::results_type results = resolver.resolve(host, port, ec);
  if (ec) return fail(io_error(fmt::format("resolve {}", host), ec));
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

Result<Endpoints> endpoints_of(const std::string& host, const std::string& port,
                               Result<std::vector<std::string>> addresses) {
  if (!addresses) return fail(fmt::format("resolve {}: {}", host, addresses.error().what()), "websocket_error");
  std::uint16_t number = 0;
  const auto [end, parse_ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (parse_ec != std::errc() || end != port.data() + port.size()) return fail("invalid port: " + port, "websocket_error");
  Endpoints endpoints;
  for (const std::string& address : *addresses) {
    boost::system::error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec) return fail("the resolver answered a malformed address: " + address, "websocket_error");
    endpoints.emplace_back(ip, number);
  }
  return endpoints;
}

std::chrono::steady_clock::duration left_until(std::chrono::steady_clock::time_point deadline, const Clock& clock) {
  return std::max<std::chrono::steady_clock::duration>(deadline - clock.monotonic_now(), std::chrono::milliseconds(1));
}

net::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect_on_strand(Target target,
                                                                               WebSocketClientOptions options,
                                                                               http_detail::Strand strand) {
  const auto deadline = options.clock->monotonic_now() + options.connect_timeout;
  const std::string where = fmt::format("{}:{}", target.host, target.port);

  // A lookup cannot be interrupted once it has started, so the deadline ends the wait for its answer
  // instead; a late answer is dropped.
  std::function<Result<Endpoints>()> lookup = [resolve = options.resolve, host = target.host, port = target.port] {
    return resolve ? endpoints_of(host, port, resolve(host, port)) : system_lookup(host, port);
  };
  Task<Result<Endpoints>> lookup_task = run_blocking_abandonable(std::move(lookup));
  Result<Endpoints> endpoints = co_await with_timeout(std::move(lookup_task), left_until(deadline, *options.clock));
  if (!endpoints && endpoints.error().code() == timeout_error().code()) {
    co_return fail(fmt::format("resolve {}: timed out", target.host), "websocket_error");
  }
  if (!endpoints) co_return fail(std::move(endpoints).error());

  http_detail::TcpStream tcp_stream(strand);
  tcp_stream.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(*endpoints, kUseTuple);
  if (connect_ec) co_return fail(io_error(fmt::format("connect {}", where), connect_ec));
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!target.tls) {
    std::shared_ptr<net::ssl::context> no_tls;
    co_return co_await finish_handshake(AnyStream::plain(std::move(tcp_stream)), strand, std::move(no_tls), target,
                                        options, deadline);
  }

  TAVRIN_CO_ASSIGN_OR_RETURN(auto ctx, make_client_tls(target, options), fmt::format("TLS to {}", where));
  AnyStream tls_stream = AnyStream::tls(http_detail::TlsStream(std::move(tcp_stream), *ctx));
  // Server name indication is for names only.
  if (!is_ip_literal(target.host)) SSL_set_tlsext_host_name(tls_stream.native_tls_handle(), target.host.c_str());
  tls_stream.tcp().expires_at(deadline);
  auto [tls_ec] = co_await tls_stream.async_handshake(net::ssl::stream_base::client, kUseTuple);
  if (tls_ec) co_return fail(io_error(fmt::format("TLS handshake with {}", where), tls_ec));
  co_return co_await finish_handshake(std::move(tls_stream), strand, std::move(ctx), target, options, deadline);
}

}  // namespace websocket_impl

namespace http_detail {

net::awaitable<void> serve_websocket(AnyStream stream, BeastRequest request, WebSocketHandler handler, Strand strand,
                                     CloseHook& hook) {
  return websocket_impl::serve_upgraded(std::move(stream), std::move(request), std::move(handler), std::move(strand),
                                        hook);
}

}  // namespace http_detail

namespace websocket_impl {

net::awaitable<Result<std::unique_ptr<WebSocketConnection>>> connect(std::string url, WebSocketClientOptions options) {
  TAVRIN_CO_ASSIGN_OR_RETURN(auto target, parse_target(url));
  http_detail::Strand strand = net::make_strand(pool_executor(co_await net::this_coro::executor));
  co_return co_await await_on(Executor(strand), connect_on_strand(std::move(target), std::move(options), strand));
}

}  // namespace websocket_impl

net::awaitable<Result<std::unique_ptr<WebSocketConnection>>> websocket_connect(std::string url,
                                                                               WebSocketClientOptions options) {
  return websocket_impl::connect(std::move(url), std::move(options));
}

}  // namespace tavrin
