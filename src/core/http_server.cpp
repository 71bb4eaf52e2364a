#include "core/http_server.hpp"

#include <array>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "core/encoding.hpp"
#include "core/http_deadline.hpp"
#include "core/http_stream_detail.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tavrin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace http_server_impl {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// After refusing a request whose body is still arriving, read and drop this much (or for this long) before closing:
// closing with unread data makes the kernel reset the connection, and the client may lose the refusal.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr auto kTlsShutdownTime = std::chrono::seconds(2);

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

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

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (!pattern.starts_with('/')) throw std::invalid_argument(fmt::format("route pattern without leading '/': {}", pattern));
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.starts_with(':') && part.size() > 1) {
      out.push_back({SegmentKind::param, std::string(part.substr(1))});
    } else if (part.starts_with('*')) {
      if (slash != std::string_view::npos) {
        throw std::invalid_argument(fmt::format("route wildcard before the last segment: {}", pattern));
      }
      out.push_back({SegmentKind::wildcard, part.size() == 1 ? std::string("*") : std::string(part.substr(1))});
    } else {
      out.push_back({SegmentKind::literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

std::string decode_path_component(std::string_view raw) {
  auto decoded = url_decode(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

// Matches a raw request path against a route; on success fills `params` and answers the route's specificity, one
// rank per segment (literal 2, parameter 1, wildcard 0), compared lexicographically.
std::optional<std::vector<int>> match_route(const Route& route, std::string_view path,
                                            std::map<std::string, std::string, std::less<>>& params) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<int> score;
  std::size_t pos = 1;
  for (const Segment& segment : route.segments) {
    if (pos > path.size()) return std::nullopt;
    if (segment.kind == SegmentKind::wildcard) {
      params[segment.text] = decode_path_component(path.substr(pos));
      score.push_back(0);
      return score;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (segment.kind == SegmentKind::literal) {
      if (part != segment.text) return std::nullopt;
      score.push_back(2);
    } else {
      if (part.empty()) return std::nullopt;
      params[segment.text] = decode_path_component(part);
      score.push_back(1);
    }
    pos = end + 1;
  }
  if (pos != path.size() + 1) return std::nullopt;
  return score;
}

// One accepted connection as the server tracks it.
struct Connection {
  Connection(http_detail::Strand s, std::uint64_t n) : strand(std::move(s)), serial(n) {}

  // Constant.
  http_detail::Strand strand;
  std::uint64_t serial;  // accept order
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  // Guarded by the server's mutex.
  bool trusted = false;  // a request head has passed the gate: the connection keeps its place when the server is full
  bool spoke = false;    // the client has sent something
  bool evicted = false;  // closed to make room, on its way out
  // Kept alive and waiting for its next request: it may give its place to a newcomer after those not let in.
  bool between_requests = false;
  std::chrono::steady_clock::time_point idle_since{};
  // Touched on `strand` only.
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
  std::uint64_t next_serial = 0;
  std::vector<std::move_only_function<void()>> drain_waiters;
  std::vector<std::shared_ptr<net::steady_timer>> grace_timers;
};

namespace http_server_impl {

using State = HttpServer::State;

bool is_stopping(State& st) {
  std::lock_guard lock(st.mutex);
  return st.stopping;
}

bool drained_locked(const State& st) { return st.stopping && !st.accepting && st.connections.empty(); }

// Closes a connection from outside its task: its socket at once (no TLS or WebSocket closing handshake), then
// whatever its handler still waits for.
void close_now(const std::shared_ptr<Connection>& conn) {
  net::post(conn->strand, [conn] {
    if (conn->hook.close) conn->hook.close();
    conn->cancel.emit(net::cancellation_type::terminal);
  });
}

// Null when the server stops; `full` tells a connection refused for the connection limit. When the server is
// full, `evict` is the connection that gives its place: the oldest not yet trusted, one silent past its grace
// before any other. Otherwise a client on its way in (in its TLS handshake, or between its upgrade and its token)
// loses its place to silent holders accepted after it; the grace keeps a newcomer that had no time to speak yet
// from going before holders that have spoken. With every place trusted, the connection kept alive longest
// without a request goes: a client holding spare connections open must not lock a newcomer out.
std::shared_ptr<Connection> add_connection(State& st, http_detail::Strand strand, bool spoke, bool& full,
                                           std::shared_ptr<Connection>& evict) {
  std::lock_guard lock(st.mutex);
  full = false;
  if (st.stopping) return nullptr;
  if (st.options.max_connections != 0 && st.connections.size() - st.evicted >= st.options.max_connections) {
    const auto silent_since = std::chrono::steady_clock::now() - st.options.silent_grace;
    auto order = [&](const Connection& c) { return std::pair(c.spoke || c.accepted > silent_since, c.serial); };
    for (const auto& candidate : st.connections) {
      if (candidate->trusted || candidate->evicted) continue;
      if (!evict || order(*candidate) < order(*evict)) evict = candidate;
    }
    if (!evict) {
      for (const auto& candidate : st.connections) {
        if (!candidate->between_requests || candidate->evicted) continue;
        if (!evict || candidate->idle_since < evict->idle_since) evict = candidate;
      }
    }
    if (!evict) {
      full = true;
      return nullptr;
    }
    evict->evicted = true;
    ++st.evicted;
  }
  auto conn = std::make_shared<Connection>(std::move(strand), st.next_serial++);
  conn->spoke = spoke;
  st.connections.insert(conn);
  return conn;
}

void mark_trusted(State& st, Connection& conn) {
  std::lock_guard lock(st.mutex);
  conn.trusted = true;
}

void mark_spoke(State& st, Connection& conn) {
  std::lock_guard lock(st.mutex);
  conn.spoke = true;
}

void mark_between_requests(State& st, Connection& conn, bool between) {
  std::lock_guard lock(st.mutex);
  conn.between_requests = between;
  if (between) conn.idle_since = std::chrono::steady_clock::now();
}

using http_detail::ConnectionDeadline;

// Waits until the client's first bytes (or its end) can be read; false when `at` passes first (the deadline then
// closes the connection) or the connection is closed meanwhile.
net::awaitable<bool> first_bytes(tcp::socket& socket, ConnectionDeadline& deadline,
                                 std::chrono::steady_clock::time_point at) {
  deadline.at(at);
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
  co_return !ec && !deadline.expired();
}

// Called with the lock released: wakes whoever waits for the server to drain.
void notify_drained(std::vector<std::move_only_function<void()>> waiters,
                    std::vector<std::shared_ptr<net::steady_timer>> timers) {
  for (auto& timer : timers) net::post(timer->get_executor(), [timer] { timer->cancel(); });
  for (auto& waiter : waiters) waiter();
}

void finish_connection(State& st, const std::shared_ptr<Connection>& conn) {
  std::vector<std::move_only_function<void()>> waiters;
  std::vector<std::shared_ptr<net::steady_timer>> timers;
  {
    std::lock_guard lock(st.mutex);
    if (conn->evicted) --st.evicted;
    st.connections.erase(conn);
    if (drained_locked(st)) {
      waiters.swap(st.drain_waiters);
      timers.swap(st.grace_timers);
    }
  }
  notify_drained(std::move(waiters), std::move(timers));
}

void finish_accepting(State& st) {
  std::vector<std::move_only_function<void()>> waiters;
  std::vector<std::shared_ptr<net::steady_timer>> timers;
  {
    std::lock_guard lock(st.mutex);
    st.accepting = false;
    if (drained_locked(st)) {
      waiters.swap(st.drain_waiters);
      timers.swap(st.grace_timers);
    }
  }
  notify_drained(std::move(waiters), std::move(timers));
}

void when_drained(State& st, std::move_only_function<void()> waiter) {
  {
    std::lock_guard lock(st.mutex);
    if (!drained_locked(st)) {
      st.drain_waiters.push_back(std::move(waiter));
      return;
    }
  }
  waiter();
}

// Closes every connection and cancels the handlers still waiting.
void force_close_all(const std::shared_ptr<State>& st) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(st->mutex);
    open.assign(st->connections.begin(), st->connections.end());
  }
  for (auto& conn : open) close_now(conn);
}

void begin_stop(const std::shared_ptr<State>& st, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Connection>> open;
  bool first = false;
  {
    std::lock_guard lock(st->mutex);
    first = !st->stopping;
    st->stopping = true;
    open.assign(st->connections.begin(), st->connections.end());
  }
  if (first && st->started) {
    net::post(*st->accept_strand, [st] {
      boost::system::error_code ignored;
      st->acceptor->close(ignored);
    });
  }
  if (open.empty()) return;
  for (auto& conn : open) {
    net::post(conn->strand, [conn] {
      if (conn->idle && conn->hook.close) conn->hook.close();
    });
  }
  if (grace <= std::chrono::milliseconds::zero()) {
    force_close_all(st);
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(net::make_strand(st->executor), grace);
  timer->async_wait([st, timer](boost::system::error_code ec) {
    if (!ec) force_close_all(st);
  });
  bool drained = false;
  {
    std::lock_guard lock(st->mutex);
    drained = drained_locked(*st);
    if (!drained) st->grace_timers.push_back(timer);
  }
  if (drained) net::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::string join_methods(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

net::awaitable<HttpResponse> dispatch(State& st, HttpRequest& request) {
  const Route* best = nullptr;
  std::vector<int> best_score;
  std::map<std::string, std::string, std::less<>> best_params;
  std::vector<std::string> other_methods;
  for (const Route& route : st.routes) {
    std::map<std::string, std::string, std::less<>> params;
    auto score = match_route(route, request.path, params);
    if (!score) continue;
    // A route registered for the method "*" takes every method; one for the request's own method wins
    // over it at the same score.
    const bool any_method = route.method == "*";
    if (route.method != request.method && !any_method) {
      if (std::find(other_methods.begin(), other_methods.end(), route.method) == other_methods.end()) {
        other_methods.push_back(route.method);
      }
      continue;
    }
    if (!best || *score > best_score || (*score == best_score && best->method == "*" && !any_method)) {
      best = &route;
      best_score = std::move(*score);
      best_params = std::move(params);
    }
  }
  if (!best) {
    if (other_methods.empty()) co_return HttpResponse::empty(404);
    HttpResponse refused = HttpResponse::empty(405);
    refused.headers.set("Allow", join_methods(other_methods));
    co_return refused;
  }
  request.params = std::move(best_params);
  // A handler that throws has broken its own contract; the client still gets an answer, and the log why.
  std::string thrown;
  try {
    co_return co_await best->handler(request);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "an exception of unknown type";
  }
  // A client that reset its stream or went away cancels its handler: nothing went wrong on our side.
  if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) {
    log_debug("http", "{} {} ended: the client went away ({})", request.method, request.path, thrown);
  } else {
    log_error("http", "{} {} failed: {}", request.method, request.path, thrown);
  }
  co_return HttpResponse::empty(500);
}

template <class Request>
HttpRequest make_request_head(const Request& req, const Peer& peer) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto question = out.target.find('?');
  out.path = out.target.substr(0, question);
  if (question != std::string::npos) out.query = out.target.substr(question + 1);
  for (const auto& field : req) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  out.peer_address = peer.address;
  out.peer_port = peer.port;
  return out;
}

HttpRequest make_request(http_detail::BeastRequest& req, const Peer& peer) {
  HttpRequest out = make_request_head(req, peer);
  out.body = std::move(req.body());
  return out;
}

bool is_token_char(unsigned char c) {
  return c > 32 && c < 127 && std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Handlers may put outside text into a header; a line break there would let it write headers (or a whole response)
// of its own. Fields with a malformed name are dropped, line breaks and NULs in values removed.
template <class Fields>
void copy_headers(const HttpHeaders& from, http::header<false, Fields>& to) {
  for (const auto& field : from.fields()) {
    if (field.name.empty() ||
        !std::all_of(field.name.begin(), field.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      continue;
    }
    std::string value = field.value;
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    to.insert(field.name, value);
  }
}

unsigned valid_status(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500U; }

using http_detail::AnyStream;

class ChunkWriter final : public HttpStreamWriter {
 public:
  ChunkWriter(AnyStream& stream, ConnectionDeadline& deadline, bool chunked, std::chrono::milliseconds timeout)
      : stream_(stream), deadline_(deadline), chunked_(chunked), timeout_(timeout) {}

  net::awaitable<Status> write(std::string_view data) override {
    if (failed_) co_return fail("the response stream is closed");
    if (ended_) co_return fail("the response body has ended");
    if (data.empty()) co_return Status{};
    deadline_.after(timeout_);
    boost::system::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) =
          co_await net::async_write(stream_, http::make_chunk(net::buffer(data.data(), data.size())), kUseTuple);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(data.data(), data.size()), kUseTuple);
    }
    // Between writes the answer waits on its producer, which keeps its own limits.
    deadline_.clear();
    ec = deadline_.explain(ec);
    if (ec) {
      failed_ = true;
      co_return fail(fmt::format("write response stream: {}", ec.message()));
    }
    co_return Status{};
  }

  net::awaitable<Status> write_last(std::string_view data) override {
    if (!chunked_) co_return co_await write(data);
    if (failed_) co_return fail("the response stream is closed");
    if (ended_) co_return fail("the response body has ended");
    deadline_.after(timeout_);
    boost::system::error_code ec;
    // Named before the await: GCC 12 mishandles temporaries made inside a co_await expression.
    const auto chunk = http::make_chunk(net::buffer(data.data(), data.size()));
    const auto last = http::make_chunk_last();
    if (data.empty()) {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, last, kUseTuple);
    } else {
      const auto both = beast::buffers_cat(chunk, last);
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, both, kUseTuple);
    }
    deadline_.clear();
    ec = deadline_.explain(ec);
    if (ec) {
      failed_ = true;
      co_return fail(fmt::format("write response stream: {}", ec.message()));
    }
    ended_ = true;
    co_return Status{};
  }

  bool failed() const { return failed_; }
  // The body's end has gone out with its last chunk.
  bool ended() const { return ended_; }

 private:
  AnyStream& stream_;
  ConnectionDeadline& deadline_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
  bool ended_ = false;
};

// How often a streamed answer looks at the connection's state while the client has sent bytes it does not read.
constexpr auto kClientGoneRecheck = std::chrono::milliseconds(250);

bool peer_has_closed(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_LAST_ACK;
}

// Completes once the client has closed its end or the connection broke, so that a streamed answer waiting on
// something slow (a backend that has not spoken yet) is cancelled then, not when its own limit passes. Bytes
// the client sends meanwhile (a pipelined request, a TLS record) stay unread for the next request; the state
// is then looked at again now and then.
net::awaitable<void> until_client_gone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
    if (ec == net::error::operation_aborted) {
      // Cancelled because the answer ended first: nothing to tell.
      co_return;
    }
    if (ec || peer_has_closed(socket.native_handle())) co_return;
    net::steady_timer pause(co_await net::this_coro::executor, kClientGoneRecheck);
    auto [ec_pause] = co_await pause.async_wait(kUseTuple);
    if (ec_pause) co_return;
  }
}

// Answers whether the connection may serve another request.
net::awaitable<bool> write_streamed(State& st, AnyStream& stream, ConnectionDeadline& deadline, HttpResponse& response,
                                    unsigned version, bool keep_alive) {
  // HTTP/1.0 has no chunked coding: the body then ends with the connection.
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  http::response<http::empty_body> head{static_cast<http::status>(valid_status(response.status)), version};
  copy_headers(response.headers, head.base());
  head.erase(http::field::content_length);
  if (chunked) head.chunked(true);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{head};
  deadline.after(st.options.io_timeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kUseTuple);
  deadline.clear();
  if (ec) co_return false;

  ChunkWriter writer(stream, deadline, chunked, st.options.io_timeout);
  // The race below ends at the first branch that completes without throwing: a producer's exception is
  // turned into its failure here so that it ends the race at once.
  auto produce = [&response, &writer]() -> net::awaitable<Status> {
    try {
      co_return co_await response.stream(writer);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("the producer threw: {}", e.what()));
    } catch (...) {
      co_return fail("the producer threw an exception of unknown type");
    }
  };
  using namespace net::experimental::awaitable_operators;
  auto ended = co_await (produce() || until_client_gone(stream.tcp().socket()));
  const bool client_gone = ended.index() == 1;
  Status produced = client_gone ? Status{} : std::get<0>(std::move(ended));
  if (client_gone) co_return false;
  // A client that went away is no fault of ours; anything else ending a stream early is.
  if (!produced && !writer.failed()) log_warn("http", "response stream cut short: {}", produced.error().what());
  // A failed producer leaves the body without its last chunk, so the client sees the stream cut, not complete.
  if (!produced || writer.failed()) co_return false;
  if (chunked && !writer.ended()) {
    deadline.after(st.options.io_timeout);
    auto [ec_last, n_last] = co_await net::async_write(stream, http::make_chunk_last(), kUseTuple);
    if (ec_last) co_return false;
  }
  co_return keep_alive;
}

// Sends a refusal with "Connection: close", half-closes and drains what the client still sends.
net::awaitable<void> refuse_and_linger(State& st, AnyStream& stream, ConnectionDeadline& deadline, unsigned version,
                                       int status, HttpResponse* answer = nullptr) {
  http::response<http::string_body> res{static_cast<http::status>(valid_status(status)), version};
  if (answer != nullptr) {
    copy_headers(answer->headers, res.base());
    res.body() = std::move(answer->body);
  }
  res.keep_alive(false);
  res.prepare_payload();
  auto& lowest = stream.tcp();
  deadline.after(st.options.io_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  deadline.after(kLingerTime);
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [read_ec, read] = co_await lowest.async_read_some(net::buffer(sink), kUseTuple);
    if (read_ec) break;
    drained += read;
  }
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::chrono::milliseconds head_limit(const HttpServerOptions& options) {
  return options.head_timeout > std::chrono::milliseconds::zero() ? options.head_timeout : options.idle_timeout;
}

// The first request's head deadline is set by the caller; `buffer` may hold bytes of it already.
net::awaitable<void> run_session(std::shared_ptr<State> st, std::shared_ptr<Connection> conn, AnyStream& stream,
                                 ConnectionDeadline& deadline, const Peer& peer, beast::flat_buffer& buffer,
                                 bool& handed_over) {
  for (bool first = true;; first = false) {
    conn->idle = true;
    if (is_stopping(*st)) co_return;
    if (!first) {
      // A kept-alive connection may idle; once a request begins, its head has the head deadline.
      if (buffer.size() == 0) {
        deadline.after(st->options.idle_timeout);
        mark_between_requests(*st, *conn, true);
        auto [ec_idle, n_idle] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
        mark_between_requests(*st, *conn, false);
        if (ec_idle) co_return;
        buffer.commit(n_idle);
      }
      deadline.after(head_limit(st->options));
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit applies once the gate has seen the head, so that its refusal comes before the body limit's.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    conn->idle = false;
    const unsigned version = parser.get().version() == 10 ? 10 : 11;
    if (ec == http::error::header_limit) {
      co_await refuse_and_linger(*st, stream, deadline, version, 431);
      co_return;
    }
    if (ec) {
      if (is_parse_error(ec)) co_await refuse_and_linger(*st, stream, deadline, version, 400);
      co_return;
    }
    if (st->options.gate) {
      HttpRequest head = make_request_head(parser.get(), peer);
      std::optional<HttpResponse> refusal = st->options.gate(head);
      if (refusal) {
        co_await refuse_and_linger(*st, stream, deadline, version, refusal->status, &*refusal);
        co_return;
      }
    }
    // An upgrade is trusted by its WebSocket handler, once the client shows what that asks.
    if (!beast::websocket::is_upgrade(parser.get())) mark_trusted(*st, *conn);
    if (parser.content_length() && *parser.content_length() > st->options.body_limit) {
      co_await refuse_and_linger(*st, stream, deadline, version, st->options.body_limit_status);
      co_return;
    }
    parser.body_limit(st->options.body_limit);

    if (!parser.is_done()) {
      if (version == 11 && ascii_iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline.after(st->options.io_timeout);
        auto [ec_continue, n_continue] =
            co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), kUseTuple);
        if (ec_continue) co_return;
      }
      deadline.after(st->options.body_timeout > std::chrono::milliseconds::zero() ? st->options.body_timeout
                                                                                  : st->options.io_timeout);
      auto [ec_body, n_body] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (ec_body == http::error::body_limit) {
        co_await refuse_and_linger(*st, stream, deadline, version, st->options.body_limit_status);
        co_return;
      }
      if (ec_body) {
        if (is_parse_error(ec_body)) co_await refuse_and_linger(*st, stream, deadline, version, 400);
        co_return;
      }
    }

    http_detail::BeastRequest req = parser.release();
    const bool upgrade = beast::websocket::is_upgrade(req);
    HttpRequest request = make_request(req, peer);
    deadline.clear();
    HttpResponse response = co_await dispatch(*st, request);

    if (response.websocket) {
      if (upgrade && !is_stopping(*st)) {
        handed_over = true;
        co_await http_detail::serve_websocket(std::move(stream), std::move(req), std::move(response.websocket),
                                              conn->strand, conn->hook);
        co_return;
      }
      response = HttpResponse::empty(upgrade ? 503 : 426);
      if (!upgrade) response.headers.set("Upgrade", "websocket");
    }

    // A refused upgrade leaves the client expecting a switch of protocols; start afresh on a new connection.
    const bool keep_alive = req.keep_alive() && !upgrade && !is_stopping(*st);
    if (response.stream) {
      if (!co_await write_streamed(*st, stream, deadline, response, req.version(), keep_alive)) co_return;
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(valid_status(response.status)), req.version()};
    copy_headers(response.headers, res.base());
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    deadline.after(st->options.io_timeout);
    if (req.method() == http::verb::head) {
      // The length the GET would have, without the body.
      http::response<http::empty_body> bare{std::move(res.base())};
      auto [ec_write, n_write] = co_await http::async_write(stream, bare, kUseTuple);
      if (ec_write || !keep_alive) co_return;
      continue;
    }
    auto [ec_write, n_write] = co_await http::async_write(stream, res, kUseTuple);
    if (ec_write || !keep_alive) co_return;
  }
}

class HandedConnection final : public HttpHandedConnection {
 public:
  HandedConnection(std::shared_ptr<State> st, Connection& conn, AnyStream& stream, Peer peer,
                   std::chrono::steady_clock::time_point first_head_deadline)
      : st_(std::move(st)), conn_(conn), stream_(stream), peer_(std::move(peer)), deadline_(first_head_deadline) {}

  net::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(into.data(), into.size()), kUseTuple);
    if (ec) co_return fail(ec.message());
    co_return n;
  }
  net::awaitable<Status> write(std::string_view data) override {
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(data.data(), data.size()), kUseTuple);
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }
  void close() override { stream_.tcp().close(); }
  void set_idle(bool idle) override { conn_.idle = idle; }
  void mark_trusted() override { http_server_impl::mark_trusted(*st_, conn_); }
  std::chrono::steady_clock::time_point first_head_deadline() const override { return deadline_; }
  const HttpServerOptions& options() const override { return st_->options; }
  net::awaitable<HttpResponse> dispatch(HttpRequest& request) override {
    request.peer_address = peer_.address;
    request.peer_port = peer_.port;
    co_return co_await http_server_impl::dispatch(*st_, request);
  }

 private:
  std::shared_ptr<State> st_;
  Connection& conn_;
  AnyStream& stream_;
  Peer peer_;
  std::chrono::steady_clock::time_point deadline_;
};

Peer peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  return {endpoint.address().to_string(), endpoint.port()};
}

net::awaitable<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Connection> conn,
                                      tcp::socket socket) {
  const Peer peer = peer_of(socket);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  AnyStream stream = st->ssl ? AnyStream::tls(http_detail::TlsStream(std::move(socket), *st->ssl))
                             : AnyStream::plain(http_detail::TcpStream(std::move(socket)));
  HookScope scope(conn->hook, [&stream] { stream.tcp().close(); });
  // Every wait of the connection, from the handshake to the last write, is bounded by this one deadline; a
  // deadline that passes closes the socket, which ends the wait.
  ConnectionDeadline deadline(stream.get_executor(), [&stream] { stream.tcp().close(); });
  // A stop that began before the hook was set could not close this connection: it ends here instead.
  if (is_stopping(*st)) co_return;
  conn->hook.trusted = [st = st.get(), c = conn.get()] { mark_trusted(*st, *c); };
  conn->idle = true;
  if (stream.is_tls()) {
    const auto handshake_limit = st->options.handshake_timeout > std::chrono::milliseconds::zero()
                                     ? st->options.handshake_timeout
                                     : st->options.io_timeout;
    const auto handshake_deadline = std::chrono::steady_clock::now() + handshake_limit;
    if (!co_await first_bytes(stream.tcp().socket(), deadline, handshake_deadline)) co_return;
    mark_spoke(*st, *conn);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
  }
  const auto head_deadline = std::chrono::steady_clock::now() + head_limit(st->options);
  if (!stream.is_tls()) {
    if (!co_await first_bytes(stream.tcp().socket(), deadline, head_deadline)) co_return;
    mark_spoke(*st, *conn);
  }
  deadline.at(head_deadline);
  beast::flat_buffer buffer;
  if (st->options.alternate) {
    const std::string_view preface = st->options.alternate->preface;
    while (buffer.size() < preface.size()) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(preface.size() - buffer.size()), kUseTuple);
      if (ec) co_return;
      buffer.commit(n);
      if (!preface.starts_with(beast::buffers_to_string(buffer.data()))) break;
    }
    if (beast::buffers_to_string(buffer.data()) == preface) {
      deadline.clear();
      HandedConnection handed(st, *conn, stream, peer, head_deadline);
      co_await st->options.alternate->serve(handed, std::string(preface));
      deadline.after(std::min<std::chrono::milliseconds>(st->options.io_timeout, kTlsShutdownTime));
      co_await stream.async_shutdown(kUseTuple);
      stream.tcp().close();
      co_return;
    }
  }
  bool handed_over = false;
  co_await run_session(st, conn, stream, deadline, peer, buffer, handed_over);
  if (!handed_over) {
    deadline.after(std::min<std::chrono::milliseconds>(st->options.io_timeout, kTlsShutdownTime));
    co_await stream.async_shutdown(kUseTuple);
    stream.tcp().close();
  }
}

// Only the user's own programs may talk to a loopback service; other accounts on the machine are turned away
// before they can cost a TLS handshake or a read.
bool from_own_account(const State& st, tcp::socket& socket) {
  if (!st.options.peer_uid) return true;
  Result<std::uint32_t> uid = st.options.peer_uid(socket.native_handle());
  if (uid && *uid == static_cast<std::uint32_t>(::geteuid())) return true;
  log_debug("http", "closed a connection from {}", uid ? fmt::format("user {}", *uid) : uid.error().what());
  return false;
}

net::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    // Each connection on a lane of its own choosing, so that its work stays on one thread. Handed out in
    // turn: lanes that each accept for themselves keep a newcomer off a lane that is held, but every
    // newcomer then wakes all of them, and on a loaded machine new connections were answered slower so.
    http_detail::Strand strand = net::make_strand(Runtime::connection_executor(st->executor));
    tcp::socket socket(strand);
    auto [ec] = co_await st->acceptor->async_accept(socket, kUseTuple);
    if (ec) {
      if (!st->acceptor->is_open() || ec == net::error::operation_aborted) break;
      // The client gave up before the connection was taken: nothing is wrong with the listener.
      if (ec == net::error::connection_refused || ec == net::error::connection_reset ||
          ec == net::error::connection_aborted) {
        continue;
      }
      if (st->options.on_accept_error) st->options.on_accept_error(ec.message());
      // Out of descriptors and the like: pause instead of spinning.
      net::steady_timer pause(co_await net::this_coro::executor, st->options.accept_error_pause);
      co_await pause.async_wait(kUseTuple);
      if (!st->acceptor->is_open()) break;
      continue;
    }
    if (!from_own_account(*st, socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A client's first bytes usually arrive with its connection: seen now, they keep the newcomer from being
    // taken for a silent holder before its own task has looked.
    char first = 0;
    const bool spoke = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    bool full = false;
    std::shared_ptr<Connection> evict;
    auto conn = add_connection(*st, strand, spoke, full, evict);
    if (evict) close_now(evict);
    if (!conn) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (full) continue;
      break;
    }
    // Posted, so that the connection starts on its own strand and thread while this loop takes the next one.
    net::post(conn->strand, [st, conn, serving = serve_connection(st, conn, std::move(socket))]() mutable {
      net::co_spawn(conn->strand, std::move(serving),
                    net::bind_cancellation_slot(conn->cancel.slot(),
                                                [st, conn](std::exception_ptr) { finish_connection(*st, conn); }));
    });
  }
  finish_accepting(*st);
}

Result<std::unique_ptr<net::ssl::context>> make_server_tls(const TlsServerIdentity& identity) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::single_dh_use);
  // Key exchange on OpenSSL's fast paths whatever the system's configuration puts first (a P-384 exchange costs
  // twenty times an X25519 one): a client whose first key share is another group is asked again for one of
  // these, which every TLS 1.3 client offers.
  if (SSL_CTX_set1_groups_list(ctx->native_handle(), "X25519:P-256") != 1) return fail("set TLS key exchange groups");
  boost::system::error_code ec;
  ctx->use_certificate_chain(net::buffer(identity.certificate_chain_pem), ec);
  if (ec) return fail(fmt::format("read certificate chain: {}", ec.message()));
  ctx->use_private_key(net::buffer(identity.private_key_pem), net::ssl::context::pem, ec);
  if (ec) return fail(fmt::format("read private key: {}", ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return fail("the private key does not belong to the certificate");
  }
  return ctx;
}

std::string strip_line_breaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace http_server_impl

// HttpHeaders

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (http_server_impl::ascii_iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void HttpHeaders::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return http_server_impl::ascii_iequals(f.name, name); });
}

// HttpRequest

std::optional<std::string_view> HttpRequest::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = field.find('=');
    auto key = form_decode(field.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = form_decode(field.substr(eq + 1));
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

Result<nlohmann::json> HttpRequest::json_body() const {
  auto parsed = parse_json(body);
  if (!parsed) return fail(std::move(parsed).error().add_context("invalid JSON body").set_code("invalid_json"));
  return std::move(*parsed);
}

// HttpResponse

HttpResponse HttpResponse::empty(int status) {
  HttpResponse out;
  out.status = status;
  return out;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string_view content_type) {
  HttpResponse out;
  out.status = status;
  out.headers.set("Content-Type", std::string(content_type));
  out.body = std::move(body);
  return out;
}

HttpResponse HttpResponse::json(int status, const nlohmann::json& body) {
  return text(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& body) {
  return text(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
              "application/json");
}

HttpResponse HttpResponse::chunked(int status, std::string_view content_type, HttpStreamProducer producer) {
  HttpResponse out;
  out.status = status;
  out.headers.set("Content-Type", std::string(content_type));
  out.stream = std::move(producer);
  return out;
}

HttpResponse HttpResponse::event_stream(HttpStreamProducer producer) {
  HttpResponse out = chunked(200, "text/event-stream", std::move(producer));
  out.headers.set("Cache-Control", "no-cache");
  return out;
}

HttpResponse HttpResponse::accept_websocket(WebSocketHandler handler) {
  HttpResponse out;
  out.status = 101;
  out.websocket = std::move(handler);
  return out;
}

// HttpStreamWriter

net::awaitable<Status> HttpStreamWriter::write_event(std::string_view data, std::string_view event,
                                                     std::string_view id) {
  std::string out;
  // A line break in a name or id would start a field of its own.
  if (!event.empty()) out += fmt::format("event: {}\n", http_server_impl::strip_line_breaks(event));
  if (!id.empty()) out += fmt::format("id: {}\n", http_server_impl::strip_line_breaks(id));
  std::size_t pos = 0;
  for (;;) {
    const auto end = data.find_first_of("\r\n", pos);
    out += "data: ";
    out += data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    out += '\n';
    if (end == std::string_view::npos) break;
    pos = end + (data.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  out += '\n';
  co_return co_await write(out);
}

net::awaitable<Status> HttpStreamWriter::write_last(std::string_view data) { co_return co_await write(data); }

net::awaitable<Status> HttpStreamWriter::write_comment(std::string_view text) {
  co_return co_await write(fmt::format(": {}\n\n", http_server_impl::strip_line_breaks(text)));
}

// HttpServer

HttpServer::HttpServer(net::any_io_executor executor, HttpServerOptions options) : state_(std::make_shared<State>()) {
  state_->executor = pool_executor(executor);
  state_->options = std::move(options);
}

HttpServer::~HttpServer() {
  http_server_impl::begin_stop(state_, std::chrono::milliseconds::zero());
  if (state_->options.listen_fd >= 0) ::close(state_->options.listen_fd);  // never adopted
}

void HttpServer::route(std::string_view method, std::string_view pattern, HttpHandler handler) {
  http_server_impl::Route route{std::string(method), std::string(pattern), http_server_impl::parse_pattern(pattern),
                                std::move(handler)};
  for (auto& existing : state_->routes) {
    if (existing.method == route.method && existing.pattern == route.pattern) {
      existing = std::move(route);
      return;
    }
  }
  state_->routes.push_back(std::move(route));
}

void HttpServer::websocket(std::string_view pattern, WebSocketHandler handler) {
  route("GET", pattern, [handler = std::move(handler)](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::accept_websocket(handler);
  });
}

Status HttpServer::start() {
  State& st = *state_;
  if (st.started) return fail("the server is already started");
  boost::system::error_code ec;
  const auto address = net::ip::make_address(st.options.address, ec);
  if (ec) return fail(fmt::format("invalid listen address {}: {}", st.options.address, ec.message()));
  if (st.options.tls) {
    TAVRIN_ASSIGN_OR_RETURN(st.ssl, http_server_impl::make_server_tls(*st.options.tls), "load TLS identity");
  }
  const tcp::endpoint endpoint(address, st.options.port);
  const std::string where = address.is_v6() ? fmt::format("[{}]:{}", st.options.address, st.options.port)
                                            : fmt::format("{}:{}", st.options.address, st.options.port);
  http_detail::Strand strand = net::make_strand(st.executor);
  auto acceptor = std::make_unique<tcp::acceptor>(strand);
  if (st.options.listen_fd >= 0) {
    acceptor->assign(endpoint.protocol(), std::exchange(st.options.listen_fd, -1), ec);
    if (ec) return fail(fmt::format("adopt listener for {}: {}", where, ec.message()));
  } else {
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return fail(fmt::format("open {}: {}", where, ec.message()));
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fail(fmt::format("bind {}: {}", where, ec.message()));
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen {}: {}", where, ec.message()));
  }
  st.port = acceptor->local_endpoint(ec).port();
  {
    std::lock_guard lock(st.mutex);
    if (st.stopping) return fail("the server is stopped");
    st.accepting = true;
  }
  st.accept_strand.emplace(std::move(strand));
  st.acceptor = std::move(acceptor);
  st.started = true;
  net::co_spawn(*st.accept_strand, http_server_impl::accept_loop(state_), net::detached);
  return {};
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::base_url() const {
  const auto& address = state_->options.address;
  const bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", state_->options.tls ? "https" : "http", v6 ? "[" : "", address, v6 ? "]" : "",
                     state_->port);
}

net::awaitable<void> HttpServer::stop(std::chrono::milliseconds grace) {
  auto st = state_;
  http_server_impl::begin_stop(st, grace);
  // Named, not a temporary in the co_await expression: GCC 12 destroys such a closure twice.
  auto wait_for_drain = [st](auto handler) {
    auto executor = net::get_associated_executor(handler, st->executor);
    http_server_impl::when_drained(*st, [handler = std::move(handler), executor]() mutable {
      net::post(executor, std::move(handler));
    });
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(wait_for_drain, net::use_awaitable);
}

void HttpServer::stop_blocking(std::chrono::milliseconds grace) {
  http_server_impl::begin_stop(state_, grace);
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  http_server_impl::when_drained(*state_, [done] { done->set_value(); });
  future.wait();
}

}  // namespace tavrin
