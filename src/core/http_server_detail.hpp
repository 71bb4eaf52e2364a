// Internal to the HTTP server (http_server*.cpp): the server's and its connections' state, and the steps that
// the files of the server share. Include it nowhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_server.hpp"
#include "core/http_stream_detail.hpp"

namespace tavrin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace http_server_impl {

inline constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

bool ascii_iequals(std::string_view a, std::string_view b);

enum class SegmentKind { literal, param, wildcard };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  HttpHandler handler;
};

// One accepted connection as the server tracks it.
struct Connection {
  Connection(net::any_io_executor e, std::uint64_t n, std::chrono::steady_clock::time_point at)
      : executor(std::move(e)), serial(n), accepted(at) {}

  // Constant. A lane's one thread keeps the connection's steps in order by itself; on a pool of threads this
  // is a strand.
  net::any_io_executor executor;
  std::uint64_t serial;  // accept order
  std::chrono::steady_clock::time_point accepted;
  // Guarded by the server's mutex.
  bool trusted = false;  // a request head has passed the gate: the connection keeps its place when the server is full
  bool spoke = false;    // the client has sent something
  bool evicted = false;  // closed to make room, on its way out
  // Kept alive and waiting for its next request: it may give its place to a newcomer after those not let in.
  bool between_requests = false;
  std::chrono::steady_clock::time_point idle_since{};
  // Touched on `executor` only.
  http_detail::CloseHook hook;
  bool idle = false;  // waiting for a request (or in the TLS handshake): may be closed at once on stop
  net::cancellation_signal cancel;
};

// Sets a connection's close hook for the lifetime of a scope.
class HookScope {
 public:
  HookScope(http_detail::CloseHook& hook, std::function<void()> close) : hook_(hook) { hook_.close = std::move(close); }
  ~HookScope() { hook_.close = nullptr; }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  http_detail::CloseHook& hook_;
};

struct Peer {
  std::string address;
  std::uint16_t port = 0;
};

}  // namespace http_server_impl

struct HttpServer::State {
  // Constant after start().
  net::any_io_executor executor;
  HttpServerOptions options;
  std::vector<http_server_impl::Route> routes;
  std::unique_ptr<net::ssl::context> ssl;
  std::optional<http_detail::Strand> accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;  // used on accept_strand
  std::uint16_t port = 0;
  bool started = false;

  std::mutex mutex;
  // State below is protected by mutex.
  bool stopping = false;
  bool accepting = false;
  std::set<std::shared_ptr<http_server_impl::Connection>> connections;
  std::size_t evicted = 0;  // connections closed to make room that have not finished yet
  std::size_t refused = 0;  // newcomers refused since the server last took one, for the limit
  std::uint64_t next_serial = 0;
  std::vector<std::move_only_function<void()>> drain_waiters;
  std::vector<std::shared_ptr<net::steady_timer>> grace_timers;
};

namespace http_server_impl {

using State = HttpServer::State;

// Routing (http_server_routing.cpp).
std::vector<Segment> parse_pattern(std::string_view pattern);
net::awaitable<HttpResponse> dispatch(State& st, HttpRequest& request);
std::string strip_line_breaks(std::string_view text);

// The connections the server holds (http_server_connections.cpp).
bool is_stopping(State& st);
void mark_trusted(State& st, Connection& conn);
void mark_spoke(State& st, Connection& conn);
void mark_between_requests(State& st, Connection& conn, bool between);
void when_drained(State& st, std::move_only_function<void()> waiter);
void begin_stop(const std::shared_ptr<State>& st, std::chrono::milliseconds grace);
// Closes every connection and cancels the handlers still waiting.
void force_close_all(const std::shared_ptr<State>& st);
net::awaitable<void> accept_loop(std::shared_ptr<State> st);

// One connection's requests, from its handshake to its close (http_server_session.cpp).
net::awaitable<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Connection> conn, tcp::socket socket);

}  // namespace http_server_impl
}  // namespace tavrin
