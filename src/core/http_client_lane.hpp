// Internal to the HTTP client (http_client*.cpp): HTTP/1.1, plain or over TLS, to a loopback address on the
// connection lane the request is made on, over that lane's own kept-alive connections, without curl. The
// lane's one thread connects, shakes hands, writes, reads and parses, so an answer goes from the socket to its
// reader with no hand-off between threads and no call into curl's machinery. TLS runs on OpenSSL through
// memory buffers, with the client's own trust and curl's checks of the certificate and the host. Everything
// else (proxies, names to resolve, redirects, HTTP/2, multipart or file bodies) stays on curl. Include it
// nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <openssl/ssl.h>

#include "core/http_client_detail.hpp"
#include "core/read_area.hpp"

namespace tavrin::http_client_impl {

using LaneClock = std::chrono::steady_clock;

// Idle connections one client keeps on one lane, all upstreams together.
constexpr std::size_t kMaxLaneIdleConnections = 256;

// The target of `request` when the client lets lanes carry it and it is HTTP or HTTPS to 127.0.0.0/8 or
// [::1] with an in-memory body, on a client with no proxy (none set, or, for a client that takes the
// system's, none the environment names for that host and port: see core/proxy_rules.hpp), no fixed address and
// no redirect to follow.
std::shared_ptr<const LaneTarget> lane_target(ClientState& client, const HttpClientRequest& request);

struct LaneExchange;
class LanePool;

// A connection's TLS session: OpenSSL reads what the upstream sent from `in` and writes what is to go out to
// `out`, both memory buffers, so the lane does every socket read and write itself and knows each byte that
// went out.
struct LaneTls {
  LaneTls() = default;
  LaneTls(const LaneTls&) = delete;
  LaneTls& operator=(const LaneTls&) = delete;
  ~LaneTls() {
    if (ssl == nullptr) return;
    // OpenSSL takes a session whose connection it sees freed unfinished for a broken one, and lets no one
    // resume it; a connection whose last answer came whole is no such one.
    if (clean) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);  // frees the buffers with it
    if (latest != nullptr) SSL_SESSION_free(latest);
  }
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  ReadArea incoming;  // one socket read's bytes, on their way into `in`
  bool clean = false;  // its last exchange read its answer whole, and no other has begun
  SSL_SESSION* latest = nullptr;  // the newest session the upstream gave it (a ticket), not yet the pool's
};

// One kept-alive connection to one upstream.
struct LaneConnection {
  explicit LaneConnection(const Executor& lane) : socket(lane), timer(lane) {}

  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<LaneTls> tls;      // none for plain HTTP
  boost::beast::flat_buffer buffer;  // bytes read (decrypted) and not yet parsed
  std::string key;                   // the upstream's endpoint, which the pool files it under
  // The exchange's one deadline: set once and moved only ever earlier, so that an exchange whose every
  // wait ends in time costs no timer operation of its own.
  boost::asio::steady_timer timer;
  std::optional<LaneClock::time_point> timer_at;
  std::uint64_t timer_generation = 0;
  std::weak_ptr<LaneExchange> exchange;  // the one it carries now
  LaneClock::time_point idle_since{};
  // How long the upstream keeps it while idle, less a margin, when its last answer said (Keep-Alive:
  // timeout=N): a request sent as the upstream closes it meets a reset.
  std::optional<LaneClock::duration> upstream_idle_limit;
  bool reused = false;  // it carried an earlier exchange
  bool holds_buffers = false;  // idle with the buffers its last exchange grew, given back by a sweep
};

// Gives back the buffers a connection's last exchange grew, as it goes idle.
void release_buffers(LaneConnection& connection);

// One client's connections on one lane, and the exchanges under way on them. Used on the lane's thread only,
// or where no handler of the lane can run (its context's shutdown).
class LanePool : public std::enable_shared_from_this<LanePool> {
 public:
  // `lane` runs on a lane's context, which is an io_context (runs_on_runtime_lane). An idle connection is
  // closed once it has idled for `idle_limit`, and gives back its buffers once it has idled for
  // `buffers_kept` (at once when zero).
  LanePool(Executor lane, LaneClock::duration idle_limit, LaneClock::duration buffers_kept = {})
      : lane_(std::move(lane)),
        context_(static_cast<boost::asio::io_context*>(&boost::asio::query(lane_, boost::asio::execution::context))),
        idle_limit_(idle_limit),
        buffers_kept_(buffers_kept),
        sweep_(lane_) {}
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  const Executor& lane() const { return lane_; }
  // The lane's context, whose one thread uses the pool.
  boost::asio::io_context* context() const { return context_; }
  bool closed() const { return closed_; }

  // A kept connection to `key` that the upstream has not closed meanwhile, or none.
  std::shared_ptr<LaneConnection> take(const std::string& key);
  // Keeps a connection whose last exchange ended cleanly for the next request to its upstream.
  void give(std::shared_ptr<LaneConnection> connection);

  void started(LaneExchange* exchange) { active_.insert(exchange); }
  void ended(LaneExchange* exchange) { active_.erase(exchange); }

  // Ends every exchange under way and closes every connection.
  void close();

  // The TLS settings and trust of the client's lane connections, made on first use.
  Result<SSL_CTX*> tls_context(ClientState& client);
  // The session of the last TLS connection to `key`, for a new one to resume; none yet.
  SSL_SESSION* session(const std::string& key) const;
  // Takes `session` as the one to resume next.
  void keep_session(const std::string& key, SSL_SESSION* session);

  // How many idle connections it holds (for tests through the client's statistics).
  std::size_t idle_count() const { return idle_count_; }

 private:
  void arm_sweep();
  void sweep();
  // When the sweep has work for `connection`: its buffers to give back, or its end.
  LaneClock::time_point next_sweep(const LaneConnection& connection) const;
  // How long `connection` may idle: the pool's limit, or the upstream's when it keeps it for less.
  LaneClock::duration limit_for(const LaneConnection& connection) const {
    return connection.upstream_idle_limit && *connection.upstream_idle_limit < idle_limit_
               ? *connection.upstream_idle_limit
               : idle_limit_;
  }

  Executor lane_;
  boost::asio::io_context* context_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<LaneConnection>>> idle_;
  std::size_t idle_count_ = 0;
  LaneClock::duration idle_limit_;
  LaneClock::duration buffers_kept_;
  // Wakes when the oldest idle connection reaches the limit, so that no connection outlives it waiting to
  // be taken, or when one has idled long enough to give back its buffers.
  boost::asio::steady_timer sweep_;
  bool sweeping_ = false;
  LaneClock::time_point sweep_at_{};  // when the armed sweep goes off
  std::uint64_t sweep_generation_ = 0;  // tells the armed sweep from one it replaced
  std::unordered_set<LaneExchange*> active_;
  bool closed_ = false;
  SSL_CTX* tls_context_ = nullptr;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;  // owned
};

// The pools made on one lane's context, closed as it shuts down: their sockets and timers are the context's,
// and go with it.
class LanePoolHost final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit LanePoolHost(boost::asio::execution_context& context) : service(context) {}

  // Tells this context apart from one made later at the same address.
  const std::shared_ptr<const void> token = std::make_shared<int>(0);

  // False once the context has shut down.
  bool add(const std::shared_ptr<LanePool>& pool);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<LanePool>> pools_;  // guarded by mutex_
  bool closed_ = false;                         // guarded by mutex_
};

// The client's pool on the lane `caller` runs on; none when `caller` runs on no lane or the lane has shut
// down.
std::shared_ptr<LanePool> lane_pool_for(ClientState& client, const Executor& caller);

// Sends the request over the lane's connections and completes once the response's head has arrived.
Task<Result<HttpBodyStream>> open_on_lane(std::shared_ptr<ClientState> client, HttpClientRequest request,
                                          std::shared_ptr<const LaneTarget> target, std::shared_ptr<LanePool> pool);

// The body side of a response carried by a lane (HttpBodyStream's, for a lane exchange).
int lane_status(const LaneExchange& exchange);
const HttpHeaders& lane_headers(const LaneExchange& exchange);
Task<Result<std::optional<std::string>>> lane_next(std::shared_ptr<LaneExchange> exchange,
                                                   std::optional<LaneClock::duration> limit);
Task<Result<std::string>> lane_read_all(std::shared_ptr<LaneExchange> exchange);
std::optional<Result<std::optional<std::string>>> lane_next_at_hand(LaneExchange& exchange);
Result<std::optional<std::string>> lane_next_blocking(const std::shared_ptr<LaneExchange>& exchange);
Result<std::string> lane_read_all_blocking(const std::shared_ptr<LaneExchange>& exchange);
// From any thread: ends an exchange still under way; its connection is closed, never kept.
void lane_cancel(const std::shared_ptr<LaneExchange>& exchange);
void lane_finish_in_background(std::shared_ptr<LaneExchange> exchange, std::chrono::milliseconds limit,
                               std::size_t max_bytes);

}  // namespace tavrin::http_client_impl
