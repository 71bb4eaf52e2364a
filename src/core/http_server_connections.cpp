// The connections an HTTP server holds: accepted in turn onto lanes, limited in number, and closed when it stops.
#include "core/http_server_detail.hpp"

#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/runtime_lane.hpp"

namespace tavrin {
namespace http_server_impl {
namespace {

// How the server's refusals for the connection limit changed with one newcomer.
struct RefusalChange {
  bool began = false;       // the first newcomer refused since the server last took one
  std::size_t refused = 0;  // when it takes one again: how many it refused meanwhile
  std::size_t held = 0;     // the connections it held then
};

}  // namespace

bool is_stopping(State& st) {
  std::lock_guard lock(st.mutex);
  return st.stopping;
}

bool drained_locked(const State& st) { return st.stopping && !st.accepting && st.connections.empty(); }

// Closes a connection from outside its task: its socket at once (no TLS or WebSocket closing handshake), then
// whatever its handler still waits for.
void close_now(const std::shared_ptr<Connection>& conn) {
  net::post(conn->executor, [conn] {
    if (conn->hook.close) conn->hook.close();
    conn->cancel.emit(net::cancellation_type::terminal);
  });
}

// Null when the server stops; `full` tells a connection refused for the connection limit. When the server is
// full, `evict` is the connection that gives its place: the oldest that has sent nothing past its grace (a
// silent holder), else the one kept alive longest without a request (a client holding spare connections open
// must not lock a newcomer out). A connection at work keeps its place: one in its TLS handshake or sending a
// request head, one being answered, an upgrade on its way to its token; the newcomer is refused instead. The
// grace keeps a newcomer that had no time to speak yet from counting as silent.
std::shared_ptr<Connection> add_connection(State& st, net::any_io_executor executor, bool spoke, bool& full,
                                           std::shared_ptr<Connection>& evict, RefusalChange& change) {
  std::lock_guard lock(st.mutex);
  full = false;
  if (st.stopping) return nullptr;
  if (st.options.max_connections != 0 && st.connections.size() - st.evicted >= st.options.max_connections) {
    const auto silent_since = st.options.clock->monotonic_now() - st.options.silent_grace;
    for (const auto& candidate : st.connections) {
      if (candidate->trusted || candidate->evicted || candidate->spoke || candidate->accepted > silent_since) continue;
      if (!evict || candidate->serial < evict->serial) evict = candidate;
    }
    if (!evict) {
      for (const auto& candidate : st.connections) {
        if (!candidate->between_requests || candidate->evicted) continue;
        if (!evict || candidate->idle_since < evict->idle_since) evict = candidate;
      }
    }
    if (!evict) {
      full = true;
      if (st.refused++ == 0) change = RefusalChange{.began = true, .refused = 0, .held = st.connections.size()};
      return nullptr;
    }
    evict->evicted = true;
    ++st.evicted;
  }
  if (st.refused > 0) {
    change = RefusalChange{.began = false, .refused = st.refused, .held = st.connections.size()};
    st.refused = 0;
  }
  auto conn = std::make_shared<Connection>(std::move(executor), st.next_serial++, st.options.clock->monotonic_now());
  conn->spoke = spoke;
  st.connections.insert(conn);
  return conn;
}

// Says, once per change, that a full server began refusing newcomers or takes them again.
void tell_refusal_change(const State& st, const RefusalChange& change) {
  if (change.began) {
    log_warn("http", "{}:{} holds {} connections, all at work: refusing new connections until one ends",
             st.options.address, st.port, change.held);
  } else if (change.refused > 0) {
    log_info("http", "{}:{} takes new connections again; refused {} while full", st.options.address, st.port,
             change.refused);
  }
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
  if (between) conn.idle_since = st.options.clock->monotonic_now();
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
    net::post(conn->executor, [conn] {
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
    // A lane has one thread, which keeps the connection's steps in order with no strand's lock and posts.
    net::any_io_executor executor = Runtime::connection_executor(st->executor);
    if (!runs_on_runtime_lane(executor)) executor = net::make_strand(executor);
    tcp::socket socket(executor);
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
    RefusalChange change;
    auto conn = add_connection(*st, executor, spoke, full, evict, change);
    tell_refusal_change(*st, change);
    if (evict) close_now(evict);
    if (!conn) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (full) continue;
      break;
    }
    // Posted, so that the connection starts on its own strand and thread while this loop takes the next one.
    net::post(conn->executor, [st, conn, serving = serve_connection(st, conn, std::move(socket))]() mutable {
      net::co_spawn(conn->executor, std::move(serving),
                    net::bind_cancellation_slot(conn->cancel.slot(),
                                                [st, conn](std::exception_ptr) { finish_connection(*st, conn); }));
    });
  }
  finish_accepting(*st);
}

}  // namespace http_server_impl
}  // namespace tavrin
