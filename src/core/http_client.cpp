#include "core/http_client.hpp"

#include "core/event_continuation.hpp"
#include "core/files.hpp"
#include "core/http_trust.hpp"
#include "core/runtime.hpp"
#include "core/runtime_lane.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tavrin {

namespace http_client_impl {

namespace asio = boost::asio;

// TAVRIN_EXTRA_CA_FILE holds a few certificates; a system bundle is a few hundred KiB.
constexpr std::size_t kMaxEnvironmentCaBytes = 4 << 20;
// A reader that falls behind pauses the transfer once this much body is waiting for it.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
// Connections one client keeps for reuse, idle ones included.
constexpr long kMaxPooledConnections = 256;
// Finished transfers' handles an engine keeps for the next requests.
constexpr std::size_t kMaxIdleHandles = 64;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

class Engine;

bool is_loopback_ipv6(const unsigned char (&bytes)[16]) {
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(bytes, bytes + 16, kLoopback) ||
         (std::equal(bytes, bytes + 12, kMappedPrefix) && bytes[12] == 127);
}

// curl's address record holds `addrlen` bytes from `addr` on, more than sockaddr's own size for IPv6.
bool is_loopback_peer(const curl_sockaddr& address) {
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    return is_loopback_ipv6(in6.sin6_addr.s6_addr);
  }
  return false;
}

struct UrlParts {
  std::string origin;  // "<scheme>://<host>[:<port>]"
  std::string host;    // as curl connects to it, IPv6 in brackets
};

// URLs whose parts a client remembers: its callers send to a few endpoints over and over, and parsing a
// URL costs as much as setting up the rest of the request.
constexpr std::size_t kRememberedUrls = 64;

// What every request of one client shares.
struct ClientState {
  HttpClientConfig config;
  CurlSlist fixed_addresses;
  CurlSlist connect_to;
  // TAVRIN_EXTRA_CA_FILE's certificates, and the configuration's extra certificates with them: the trust of a
  // request that environment_ca_trust() lets them reach.
  std::string environment_ca_pem;
  std::string extra_ca_pem_with_environment;
  // The certificates its connections trust, without and with the environment's, parsed on their first use
  // (trust_anchors_for); guarded by trust_mutex.
  std::mutex trust_mutex;
  std::shared_ptr<const TrustAnchors> trust_anchors, trust_anchors_with_environment;
  // The client's transfers, connection pool and DNS cache, so that its fixed addresses and connections
  // never serve another client: one engine per context that has sent a request (a runtime's pool, each of
  // its lanes, a run_current_thread), so that a request is transferred on the threads of the one that made
  // it (a request made on a lane on the lane's own thread) and nothing of it outlives that context.
  std::mutex engines_mutex;
  // By the context's EngineHost token; guarded by engines_mutex.
  std::vector<std::pair<std::weak_ptr<const void>, std::shared_ptr<Engine>>> engines;
  // The parts of valid URLs requested so far, by URL text (none with a query or user information); guarded
  // by parts_mutex.
  std::mutex parts_mutex;
  std::unordered_map<std::string, UrlParts> url_parts;
};

// One request in flight.
struct Transfer {
  // Constant after start.
  std::shared_ptr<ClientState> client;
  std::shared_ptr<Engine> engine;  // the client's engine that runs it
  HttpClientRequest request;
  std::string context;  // "<METHOD> <origin>", for error texts
  // It trusts TAVRIN_EXTRA_CA_FILE's certificates for loopback peers only: a connection anywhere else (a
  // redirect, a proxy, a name that resolves elsewhere) is refused before it is made.
  bool loopback_peers_only = false;

  // On the engine's strand only (after start).
  CURL* easy = nullptr;
  CurlSlist header_list;
  curl_mime* mime = nullptr;
  int body_fd = -1;  // the request's body file, read by curl while sending
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool refused_peer = false;  // a connection was refused as `loopback_peers_only` says
  std::vector<HttpHeaders::Field> pending_fields;  // the headers of the response being read
  bool head_sent = false;                          // the head has been published

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  bool head_ready = false;  // once true, status and headers never change
  int status = 0;
  HttpHeaders headers;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  std::optional<Error> error;
  // The end of the reader's wait for the head or the next piece (HttpClientRequest::head_wait,
  // HttpBodyStream::next_within): the transfer fails with timeout_error() if nothing arrives before it.
  std::optional<std::chrono::steady_clock::time_point> wait_until;
  // When the engine's timer is to look at the wait above: set once and moved only ever earlier, so that a
  // request whose every wait ends in time costs no timer of its own.
  std::optional<std::chrono::steady_clock::time_point> wait_timer_at;

  AsyncEvent changed;  // set after every change above
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;

  Transfer(std::shared_ptr<ClientState> client, HttpClientRequest request)
      : client(std::move(client)), request(std::move(request)) {}
  // Normally the engine has released the handle already; this covers a transfer that never started.
  ~Transfer();
};

void finish_with(Transfer& transfer, std::optional<Error> error);
Error shutting_down_error() { return Error("the HTTP client is shutting down", "cancelled"); }
void complete_transfer(Transfer& transfer, CURLcode result);

// One of curl's sockets as the runtime's reactor watches it. The descriptor stays curl's: it is released,
// never closed, before curl closes it.
struct SocketWatch {
  SocketWatch(const Executor& strand, curl_socket_t fd, std::uint64_t id) : descriptor(strand), fd(fd), id(id) {}
  ~SocketWatch() { descriptor.release(); }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  std::uint64_t id;  // tells this watch from a later one on a reused descriptor number
  // A connection socket opened through the engine is watched until curl closes it; any other socket (the
  // resolver's) only until curl lets go of it.
  bool owned = false;
  int wanted = CURL_POLL_NONE;
  bool reading = false;  // a wait for it is pending
  bool writing = false;
  // The reactor has been asked to wait for writing, so it reports every change of the socket's send
  // buffer (each acknowledgement) from then on, until the descriptor is registered afresh.
  bool write_registered = false;
};

// Whether `fd` can take data at once.
bool writable_now(curl_socket_t fd) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

// Drives one client's transfers with one curl multi handle on the runtime: curl's sockets are watched by
// the runtime's reactor, its timer is a runtime timer, and every call into the multi handle runs on one
// strand (on a lane, the lane's one thread). A transfer's data thus reaches its reader through the
// runtime's own threads, with no thread of its own and no polling.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // A strand of the base; or, on a lane, the lane itself, whose one thread keeps the order: its sockets'
  // and timers' completions then skip a strand's queue, and copies of its executor allocate nothing.
  using Strand = Executor;

  // An engine whose calls into curl run on a strand of `base` (the lane itself for a lane).
  static Result<std::shared_ptr<Engine>> create(const Executor& base);
  Engine(CURLM* multi, CURLSH* share, Strand strand, bool on_lane)
      : strand_(std::move(strand)), multi_(multi), share_(share), on_lane_(on_lane) {
    timer_.emplace(*strand_);
  }
  // The last owner may be any thread; no handler of the engine can run any more then.
  ~Engine() { close(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void start(const std::shared_ptr<Transfer>& transfer) {
    if (!run_on_strand([transfer](Engine& engine) mutable { engine.add(std::move(transfer)); })) {
      finish_with(*transfer, shutting_down_error());
    }
  }

  void abort(const std::shared_ptr<Transfer>& transfer, Error error) {
    run_on_strand([weak = std::weak_ptr(transfer), error = std::move(error)](Engine& engine) mutable {
      if (auto transfer = weak.lock()) engine.abort_now(*transfer, std::move(error));
    });
  }

  // Sets the wait timer of `transfer` to go off at `at` (see Transfer::wait_until).
  void arm_wait(const std::shared_ptr<Transfer>& transfer, std::chrono::steady_clock::time_point at) {
    run_on_strand([weak = std::weak_ptr(transfer), at](Engine& engine) {
      if (auto transfer = weak.lock(); transfer && engine.owns(*transfer)) engine.set_wait_timer(transfer, at);
    });
  }

  void resume(const std::shared_ptr<Transfer>& transfer) {
    run_on_strand([weak = std::weak_ptr(transfer)](Engine& engine) {
      auto transfer = weak.lock();
      if (!transfer || !engine.owns(*transfer)) return;
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
      engine.settle();
    });
  }

  // Ends every transfer and frees curl's handles and the runtime objects. Runs on the strand, or where no
  // handler of the engine can run (the destructor, its context's shutdown).
  void close();
  // A handle for a new transfer: a finished one's, reset (its buffers kept), or a new one. Any thread.
  CURL* take_handle() {
    {
      std::lock_guard lock(handles_mutex_);
      if (!idle_handles_.empty()) {
        CURL* easy = idle_handles_.back();
        idle_handles_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Takes back the handle of a finished transfer for the next one, on the strand (or from any thread, the
  // handle of a transfer never added). Reset, it keeps no option, header list or callback of the last
  // request; the connections it used stay in the multi handle's pool.
  void recycle(CURL* easy) {
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    curl_easy_reset(easy);
    {
      std::lock_guard lock(handles_mutex_);
      if (!handles_closed_ && idle_handles_.size() < kMaxIdleHandles) {
        idle_handles_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // The executor under the engine's strand; none once closed.
  std::optional<Executor> pool() const {
    std::lock_guard lock(mutex_);
    if (!strand_) return std::nullopt;
    return pool_executor(*strand_);
  }

  // curl's callbacks; curl calls them from inside the engine's own calls into it, so on the strand.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* engine, void*) {
    static_cast<Engine*>(engine)->watch(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* engine) {
    static_cast<Engine*>(engine)->set_timer(timeout_ms);
    return 0;
  }
  // Called while the transfer is in the multi handle, so while the engine holds it.
  static curl_socket_t on_open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(data);
    if (transfer->loopback_peers_only && !is_loopback_peer(*address)) {
      transfer->refused_peer = true;
      return CURL_SOCKET_BAD;
    }
    return transfer->engine->open_socket(*address);
  }
  static int on_close_socket(void* engine, curl_socket_t fd) {
    static_cast<Engine*>(engine)->sockets_.erase(fd);
    return ::close(fd);
  }

 private:
  // Runs `fn` on the strand: at once when the calling thread is one of the runtime's and the strand is free,
  // so that a request starts without a hop to another thread. False once the engine is closed; `fn` itself
  // may find it closed meanwhile.
  template <class Fn>
  bool run_on_strand(Fn fn) {
    std::optional<Strand> strand;
    {
      std::lock_guard lock(mutex_);
      if (!strand_) return false;
      strand = strand_;
    }
    asio::dispatch(*strand, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      SetEventsAsContinuation readers_follow;
      fn(*self);
    });
    return true;
  }

  void abort_now(Transfer& transfer, Error error) {
    if (!owns(transfer)) return;  // finished already
    active_.erase(transfer.easy);
    release(transfer, true);
    finish_with(transfer, std::move(error));
    settle();
  }

  // The transfers' waits share the engine's one timer with curl's deadline: `at` (the transfer's
  // wait_timer_at, set by the caller) only ever moves it earlier.
  void set_wait_timer(const std::shared_ptr<Transfer>&, std::chrono::steady_clock::time_point at) {
    if (!timer_armed_ || at < timer_->expiry()) arm_timer(at);
  }

  // A transfer's wait may have run out: it fails if the reader's wait has, else the timer looks again when
  // the wait now running ends.
  void on_wait_timer(const std::shared_ptr<Transfer>& transfer) {
    if (!owns(*transfer)) return;
    std::optional<std::chrono::steady_clock::time_point> again;
    {
      std::lock_guard lock(transfer->mutex);
      transfer->wait_timer_at.reset();
      if (!transfer->wait_until) return;
      if (std::chrono::steady_clock::now() < *transfer->wait_until) {
        again = transfer->wait_until;
        transfer->wait_timer_at = again;
      } else {
        transfer->wait_until.reset();
      }
    }
    if (again) {
      set_wait_timer(transfer, *again);
      return;
    }
    abort_now(*transfer, timeout_error());
  }

  // The timer went off: the waits that have come due, then curl's deadline when it has; it goes off again
  // at the earliest of what is left.
  void on_engine_timer() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    auto note = [&next](std::chrono::steady_clock::time_point at) {
      if (!next || at < *next) next = at;
    };
    std::vector<std::shared_ptr<Transfer>> due;
    for (const auto& [easy, transfer] : active_) {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->wait_timer_at) continue;
      if (*transfer->wait_timer_at <= now) {
        due.push_back(transfer);
      } else {
        note(*transfer->wait_timer_at);
      }
    }
    for (const auto& transfer : due) on_wait_timer(transfer);
    if (deadline_ && now >= *deadline_) {
      deadline_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    if (deadline_) note(*deadline_);
    if (next && multi_ && (!timer_armed_ || *next < timer_->expiry())) arm_timer(*next);
  }

  bool owns(const Transfer& transfer) const {
    auto it = active_.find(transfer.easy);
    return it != active_.end() && it->second.get() == &transfer;
  }

  void add(std::shared_ptr<Transfer> transfer) {
    if (!multi_) {
      finish_with(*transfer, shutting_down_error());
      return;
    }
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      release(*transfer, false);
      finish_with(*transfer, Error("could not start the transfer", "transport"));
      return;
    }
    if (transfer->request.head_wait) {
      const auto at = std::chrono::steady_clock::now() + *transfer->request.head_wait;
      {
        std::lock_guard lock(transfer->mutex);
        transfer->wait_until = at;
        transfer->wait_timer_at = at;
      }
      set_wait_timer(transfer, at);
    }
    active_.emplace(easy, std::move(transfer));
    settle();
  }

  // On the strand, because an added handle is tied to the engine's share until it is let go of here.
  void release(Transfer& transfer, bool added) {
    if (added) curl_multi_remove_handle(multi_, transfer.easy);
    recycle(std::exchange(transfer.easy, nullptr));
    if (transfer.mime) curl_mime_free(transfer.mime);
    transfer.mime = nullptr;
    // With nothing left to run and no deadline of curl's, the wait set for an earlier one (a connect
    // time-out, say) would hold a context that ends when idle (run_current_thread) until it goes off. A
    // lane runs as long as its runtime: there the wait stays, and the next request's later deadlines cost
    // no new one.
    if (active_.empty() && !deadline_ && timer_armed_ && timer_ && !on_lane_) {
      timer_armed_ = false;
      ++timer_generation_;
      timer_->cancel();
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto transfer = std::move(it->second);
      active_.erase(it);
      complete_transfer(*transfer, result);
      release(*transfer, true);
    }
  }

  // Readers woken by what curl delivers here resume on this thread after the handler (see
  // SetEventsAsContinuation): a chunk goes from the socket to its reader without crossing threads.
  void act(curl_socket_t fd, int events) {
    SetEventsAsContinuation readers_follow;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    settle();
  }

  // After every call into curl: hands finished transfers to their readers and runs what curl asked to run
  // at once (a new transfer, a read it broke off), here rather than through the timer, a few rounds at most
  // before leaving the rest to a later turn so that other work gets its share.
  void settle() {
    constexpr int kRoundsAtOnce = 8;
    for (int round = 0;; ++round) {
      collect_finished();
      if (!run_now_) return;
      if (round == kRoundsAtOnce) {
        asio::post(*strand_, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (self && self->multi_ && self->run_now_) {
            self->run_now_ = false;
            self->act(CURL_SOCKET_TIMEOUT, 0);
          }
        });
        return;
      }
      run_now_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }

  curl_socket_t open_socket(const curl_sockaddr& address) {
    const curl_socket_t fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    SocketWatch* watch = make_watch(fd);
    if (!watch) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    watch->owned = true;
    return fd;
  }

  SocketWatch* make_watch(curl_socket_t fd) {
    // A watch left on a descriptor number curl closed without telling goes first: its release would
    // otherwise drop the new one's registration with the reactor.
    sockets_.erase(fd);
    auto watch = std::make_unique<SocketWatch>(*strand_, fd, ++last_watch_id_);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) return nullptr;
    SocketWatch* raw = watch.get();
    sockets_.emplace(fd, std::move(watch));
    return raw;
  }

  void watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == sockets_.end()) return;
      if (it->second->owned) {
        it->second->wanted = CURL_POLL_NONE;  // a wait still pending is ignored when it ends
      } else {
        sockets_.erase(it);  // curl may close it next, without telling
      }
      return;
    }
    SocketWatch* watch = it != sockets_.end() ? it->second.get() : make_watch(fd);
    // A socket the reactor refuses cannot be watched; its transfer ends at its time-out.
    if (!watch) return;
    watch->wanted = what;
    arm(*watch);
  }

  auto ready_handler(const SocketWatch& watch, bool in) {
    return [weak = weak_from_this(), fd = watch.fd, id = watch.id, in](boost::system::error_code ec) {
      if (auto self = weak.lock()) self->on_ready(fd, id, in, ec);
    };
  }

  void arm(SocketWatch& watch) {
    if ((watch.wanted & CURL_POLL_IN) && !watch.reading) {
      watch.reading = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read, ready_handler(watch, true));
    }
    if ((watch.wanted & CURL_POLL_OUT) && !watch.writing) {
      watch.writing = true;
      // A socket that can take data now (a connection kept from an earlier request, say) is told so without
      // the reactor, which once asked to wait for writing would wake this thread at every acknowledgement.
      if (writable_now(watch.fd)) {
        asio::post(*strand_, [ready = ready_handler(watch, false)]() mutable { ready(boost::system::error_code()); });
      } else {
        watch.write_registered = true;
        watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write, ready_handler(watch, false));
      }
    }
  }

  // Registers a socket afresh once its wait for writing (a connect, a full send buffer) is over, so that
  // its acknowledgements no longer wake the reactor.
  void register_afresh(SocketWatch& watch) {
    const curl_socket_t fd = watch.fd;
    const bool owned = watch.owned;
    const int wanted = watch.wanted;
    SocketWatch* fresh = make_watch(fd);  // lets go of `watch`
    if (!fresh) return;                    // its transfer ends at its time-out
    fresh->owned = owned;
    fresh->wanted = wanted;
    arm(*fresh);
  }

  void on_ready(curl_socket_t fd, std::uint64_t id, bool in, boost::system::error_code ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->id != id) return;  // released meanwhile
    SocketWatch& watch = *it->second;
    (in ? watch.reading : watch.writing) = false;
    if (ec == asio::error::operation_aborted) return;
    if (!(watch.wanted & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    act(fd, ec ? CURL_CSELECT_ERR : in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    // A socket the reactor reports broken is not waited on again (it would report it at once, forever);
    // curl ends its transfer or asks for it anew.
    if (ec) return;
    // curl may have let go of the socket, or closed it and opened another under the same number.
    it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->id != id) return;
    SocketWatch& current = *it->second;
    if (current.write_registered && !(current.wanted & CURL_POLL_OUT) && !current.writing) {
      register_afresh(current);
      return;
    }
    arm(current);
  }

  // curl's one timer. A zero delay is run by settle(). The runtime timer is only moved earlier, never later:
  // curl moves its deadline often (each transfer's time-out), and every moved wait would cost a handler of
  // its own; a wait that ends before the current deadline just waits again.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      deadline_.reset();
      return;
    }
    if (timeout_ms == 0) {
      deadline_.reset();
      run_now_ = true;
      return;
    }
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_armed_ || *deadline_ < timer_->expiry()) arm_timer(*deadline_);
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_armed_ = true;
    timer_->expires_at(at);
    timer_->async_wait([weak = weak_from_this(), generation = ++timer_generation_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || !self->multi_ || generation != self->timer_generation_) return;  // replaced by an earlier one
      self->timer_armed_ = false;
      if (ec) return;
      self->on_engine_timer();
    });
  }

  mutable std::mutex mutex_;  // guards strand_, which close() empties while other threads may start transfers
  std::optional<Strand> strand_;  // empty once closed

  // On the strand only.
  CURLM* multi_;
  CURLSH* share_;
  const bool on_lane_;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's, when it wants one
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  bool run_now_ = false;  // curl asked for its timer to run at once
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::uint64_t last_watch_id_ = 0;

  std::mutex handles_mutex_;
  std::vector<CURL*> idle_handles_;  // guarded by handles_mutex_; none is attached to the share
  bool handles_closed_ = false;      // guarded by handles_mutex_
};

// The engines made on one context, closed as it shuts down: their strands, timers and sockets are the
// context's, and go with it.
class EngineHost final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit EngineHost(asio::execution_context& context) : service(context) {}

  // Tells this context apart from one made later at the same address.
  const std::shared_ptr<const void> token = std::make_shared<int>(0);

  // False once the context has shut down.
  bool add(const std::shared_ptr<Engine>& engine) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::erase_if(engines_, [](const std::weak_ptr<Engine>& entry) { return entry.expired(); });
    engines_.push_back(engine);
    return true;
  }

 private:
  // No thread runs the context any more.
  void shutdown() override {
    std::vector<std::weak_ptr<Engine>> open;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      open.swap(engines_);
    }
    for (const auto& entry : open) {
      if (auto engine = entry.lock()) engine->close();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Engine>> engines_;  // guarded by mutex_
  bool closed_ = false;                         // guarded by mutex_
};

Transfer::~Transfer() {
  if (easy && engine) {
    engine->recycle(std::exchange(easy, nullptr));
  } else if (easy) {
    curl_easy_cleanup(easy);
  }
  if (mime) curl_mime_free(mime);
  if (body_fd >= 0) ::close(body_fd);
}

size_t read_body_file(char* buffer, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int seek_body_file(void* user, curl_off_t offset, int origin) {
  const int fd = *static_cast<int*>(user);
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
}

// Once, before any other use of curl.
Status init_curl() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return fail("could not initialise curl");
  return {};
}

Result<std::shared_ptr<Engine>> Engine::create(const Executor& base) {
  // A share of the engine's own, which needs no locks. One shared by all of a client's engines would let a
  // lane resume another's TLS sessions, but curl takes its locks at every request's start and end, from
  // every lane, and the gateway answered slower with it than with a share per engine.
  CURLSH* share = curl_share_init();
  if (!share) return fail("out of memory");
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  CURLM* multi = curl_multi_init();
  if (!multi) {
    curl_share_cleanup(share);
    return fail("out of memory");
  }
  const bool on_lane = runs_on_runtime_lane(base);
  Executor serial = on_lane ? base : Executor(asio::make_strand(base));
  auto engine = std::make_shared<Engine>(multi, share, std::move(serial), on_lane);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, engine.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, engine.get());
  // The pool keeps up to this many connections. curl's default, four per transfer running at that moment,
  // shrinks whenever a burst of requests ends together and then closes connections that the next burst
  // has to open again.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  return engine;
}

void Engine::close() {
  if (!multi_) return;
  for (auto& [easy, transfer] : active_) {
    release(*transfer, true);
    finish_with(*transfer, shutting_down_error());
  }
  active_.clear();
  {
    std::lock_guard lock(handles_mutex_);
    handles_closed_ = true;
    for (CURL* easy : idle_handles_) curl_easy_cleanup(easy);
    idle_handles_.clear();
  }
  // Closes the pooled connections, which lets go of their watches through on_close_socket.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  curl_share_cleanup(share_);
  share_ = nullptr;
  sockets_.clear();
  timer_.reset();
  std::lock_guard lock(mutex_);
  strand_.reset();
}

std::string curl_error_code(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "protocol";
    case CURLE_URL_MALFORMAT:
      return "invalid_request";
    case CURLE_TOO_MANY_REDIRECTS:
      return "redirects";
    default:
      return "transport";
  }
}

void publish_head(Transfer& transfer, int status) {
  transfer.head_sent = true;
  HttpHeaders headers;
  for (auto& field : transfer.pending_fields) headers.add(std::move(field.name), std::move(field.value));
  transfer.pending_fields.clear();
  {
    std::lock_guard lock(transfer.mutex);
    transfer.status = status;
    transfer.headers = std::move(headers);
    transfer.head_ready = true;
    transfer.wait_until.reset();  // the head's wait, if it had one, is over
  }
  transfer.changed.set();
}

int response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

// Publishes the end of a transfer curl has finished; its handle is still there to ask.
void complete_transfer(Transfer& transfer, CURLcode result) {
  if (result == CURLE_OK) {
    if (!transfer.head_sent) publish_head(transfer, response_code(transfer.easy));
    finish_with(transfer, std::nullopt);
    return;
  }
  std::string detail = transfer.error_buffer;
  if (detail.empty()) detail = curl_easy_strerror(result);
  if (transfer.refused_peer && result == CURLE_COULDNT_CONNECT) {
    detail = "TAVRIN_EXTRA_CA_FILE is trusted for loopback peers only; the connection went elsewhere";
  }
  finish_with(transfer, Error(std::move(detail), curl_error_code(result)).add_context(transfer.context));
}

void finish_with(Transfer& transfer, std::optional<Error> error) {
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.done) return;
    transfer.done = true;
    transfer.error = std::move(error);
  }
  transfer.changed.set();
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_followed_redirect(const Transfer& transfer, int status) {
  if (!transfer.client->config.follow_redirects) return false;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return std::any_of(transfer.pending_fields.begin(), transfer.pending_fields.end(), [](const HttpHeaders::Field& f) {
    return f.name.size() == 8 && strncasecmp(f.name.c_str(), "location", 8) == 0;
  });
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.head_sent) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    transfer.pending_fields.clear();  // a new response (after 1xx or a followed redirect)
  } else if (line.empty()) {
    const int status = response_code(transfer.easy);
    if (status >= 200 && !is_followed_redirect(transfer, status)) publish_head(transfer, status);
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.pending_fields.empty()) {
    auto& value = transfer.pending_fields.back().value;
    value.push_back(' ');
    value.append(trim_http_space(line));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer.pending_fields.push_back(
        {std::string(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1)))});
  }
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.head_sent) publish_head(transfer, response_code(transfer.easy));
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.buffered >= kMaxBufferedBody) {
      // curl hands the same bytes again once resumed.
      transfer.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer.chunks.emplace_back(data, length);
    transfer.buffered += length;
  }
  transfer.changed.set();
  return length;
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool is_header_value(std::string_view value) {
  // Line breaks or NUL would let a value smuggle in headers of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The origin and host of a valid URL; paths and queries may carry secrets, so they never reach an error
// text.
Result<UrlParts> parse_url_parts(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return fail("out of memory", "transport");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owner(handle, curl_url_cleanup);
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail("invalid URL", "invalid_request");
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle, CURLUPART_HOST, &host, 0);
  curl_url_get(handle, CURLUPART_PORT, &port, 0);
  UrlParts parts;
  parts.host = host ? host : "";
  parts.origin = fmt::format("{}://{}", scheme ? scheme : "", parts.host);
  if (port) parts.origin += fmt::format(":{}", port);
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return parts;
}

// The same, remembered by the client for the next request to that URL. A URL that may carry a credential
// (a user name or password, a query) is not kept beyond its request.
Result<UrlParts> url_parts(ClientState& client, const std::string& url) {
  if (url.find_first_of("@?#") != std::string::npos) return parse_url_parts(url);
  {
    std::lock_guard lock(client.parts_mutex);
    if (auto it = client.url_parts.find(url); it != client.url_parts.end()) return it->second;
  }
  TAVRIN_ASSIGN_OR_RETURN(UrlParts parts, parse_url_parts(url));
  std::lock_guard lock(client.parts_mutex);
  if (client.url_parts.size() >= kRememberedUrls) client.url_parts.clear();
  client.url_parts.emplace(url, parts);
  return parts;
}

Status check_pem_certificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("out of memory");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  if (count == 0) return fail("extra CA: no certificate in the PEM text");
  return {};
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string address(host);
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  return inet_pton(AF_INET6, address.c_str(), bytes) == 1 && is_loopback_ipv6(bytes);
}

EnvironmentTrust environment_ca_trust(BuildKind build, std::string_view host) {
  if (build == BuildKind::development) return EnvironmentTrust::everywhere;
  return is_loopback_host(host) ? EnvironmentTrust::loopback_peers : EnvironmentTrust::nowhere;
}

// The error texts name the variables, which is where the program's values come from.
Result<std::string> read_environment_ca(const HttpEnvironment& environment) {
  if (environment.extra_ca_file.empty()) return std::string();
  Result<std::string> pem = read_file(environment.extra_ca_file, kMaxEnvironmentCaBytes);
  if (!pem) return fail("TAVRIN_EXTRA_CA_FILE cannot be read: " + std::string(pem.error().what()));
  TAVRIN_RETURN_IF_ERROR(check_pem_certificates(*pem), "TAVRIN_EXTRA_CA_FILE");
  return pem;
}

Status apply_environment(HttpClientConfig& config, const HttpEnvironment& environment) {
  if (config.environment_addresses && !environment.resolve.empty()) {
    std::string_view rest(environment.resolve);
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(", ");
      const std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (entry.empty()) continue;
      const std::size_t first = entry.find(':');
      const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
      unsigned port = 0;
      const std::string_view port_text =
          second == std::string_view::npos ? std::string_view() : entry.substr(first + 1, second - first - 1);
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (second == std::string_view::npos || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
          port == 0 || port > 65535) {
        return fail("TAVRIN_RESOLVE: invalid entry");
      }
      std::string_view address = entry.substr(second + 1);
      // The connect-to form names a port after the address: "host:443:127.0.0.1:8443", "host:443:[::1]:8443".
      unsigned connect_port = 0;
      std::optional<std::string_view> connect_text;
      if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':')
          connect_text = address.substr(close + 2);
        if (close != std::string_view::npos) address = address.substr(1, close - 1);
      } else if (const std::size_t colon = address.find(':');
                 colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
        connect_text = address.substr(colon + 1);
        address = address.substr(0, colon);
      }
      if (connect_text) {
        auto [end, failed] = std::from_chars(connect_text->data(), connect_text->data() + connect_text->size(), connect_port);
        if (failed != std::errc() || end != connect_text->data() + connect_text->size() || connect_port == 0 ||
            connect_port > 65535)
          return fail("TAVRIN_RESOLVE: invalid entry");
      }
      config.fixed_addresses.push_back({std::string(entry.substr(0, first)), static_cast<std::uint16_t>(port),
                                        std::string(address), static_cast<std::uint16_t>(connect_port)});
    }
  }
  return {};
}

// The client's parsed trust, with or without the environment's certificates, made on first use: the extra
// certificates and, unless the configuration leaves them out, the system's roots from curl's CA file.
Result<const TrustAnchors*> trust_anchors_for(ClientState& client, CURL* easy, bool with_environment) {
  std::lock_guard lock(client.trust_mutex);
  std::shared_ptr<const TrustAnchors>& anchors =
      with_environment ? client.trust_anchors_with_environment : client.trust_anchors;
  if (!anchors) {
    std::string system_file;
    if (client.config.system_roots) {
      char* path = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) system_file = path;
    }
    TAVRIN_ASSIGN_OR_RETURN(anchors, make_trust_anchors(with_environment ? client.extra_ca_pem_with_environment
                                                                         : client.config.extra_ca_pem,
                                                        system_file));
  }
  return anchors.get();
}

// Builds the curl handle of one transfer; the transfer and its request stay alive as long as it.
Status prepare_transfer(Transfer& transfer) {
  const HttpClientConfig& config = transfer.client->config;
  HttpClientRequest& request = transfer.request;

  if (!is_token(request.method)) return fail("invalid HTTP method", "invalid_request");
  TAVRIN_ASSIGN_OR_RETURN(UrlParts url, url_parts(*transfer.client, request.url), request.method);
  const std::string& origin = url.origin;
  transfer.context = fmt::format("{} {}", request.method, origin);

  CurlSlist headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(Error("invalid header name", "invalid_request").add_context(transfer.context));
    }
    if (!is_header_value(header.value)) {
      // The value is never echoed: it may be a credential.
      return std::unexpected(
          Error(fmt::format("header {} has an invalid value", header.name), "invalid_request").add_context(transfer.context));
    }
    if (strncasecmp(header.name.c_str(), "content-type", 13) == 0) has_content_type = true;
    // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(line)) return fail("out of memory", "transport");
  }
  // No "Expect: 100-continue" round trip, and no invented form content type for raw bodies.
  if (!append("Expect:")) return fail("out of memory", "transport");
  if (!has_content_type && request.multipart.empty() && !append("Content-Type:")) {
    return fail("out of memory", "transport");
  }
  transfer.header_list = std::move(headers);

  CURL* easy = transfer.engine ? transfer.engine->take_handle() : curl_easy_init();
  if (!easy) return fail("out of memory", "transport");
  transfer.easy = easy;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Only HTTP(S): a URL from outside must never reach file://, ftp:// or the like.
  const char* protocols = config.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(config.max_redirects));

  const auto total = request.timeout ? request.timeout : config.total_timeout;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total ? static_cast<long>(total->count()) : 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));

  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   config.min_tls == TlsVersion::v1_3 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The key share a client sends is for the first group: one on OpenSSL's fast paths, whatever the system's
  // configuration puts first; the others still answer a server that asks for them.
  curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
  bool with_environment = false;
  if (!transfer.client->environment_ca_pem.empty()) {
    const EnvironmentTrust trust = environment_ca_trust(compiled_build_kind(), url.host);
    with_environment = trust != EnvironmentTrust::nowhere;
    transfer.loopback_peers_only = trust == EnvironmentTrust::loopback_peers;
  }
  const std::string& extra_ca = with_environment ? transfer.client->extra_ca_pem_with_environment : config.extra_ca_pem;
  if (!extra_ca.empty() || config.system_roots) {
    // The certificates parsed once for all the client's connections instead of curl's CA file parsed again for
    // each; the system's folder of roots stays curl's.
    Result<const TrustAnchors*> anchors = trust_anchors_for(*transfer.client, easy, with_environment);
    if (!anchors) return std::unexpected(std::move(anchors).error().add_context(transfer.context));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_anchors);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, *anchors);
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  }
  if (!config.system_roots) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }

  switch (config.proxy) {
    case ProxyMode::none:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
      break;
    case ProxyMode::system:
      break;  // curl reads the environment
    case ProxyMode::explicit_url:
      curl_easy_setopt(easy, CURLOPT_PROXY, config.proxy_url.c_str());
      break;
  }
  if (transfer.client->fixed_addresses) {
    curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer.client->fixed_addresses.get());
  }
  if (transfer.client->connect_to) {
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.client->connect_to.get());
  }
  if (!config.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());

  if (!request.multipart.empty()) {
    transfer.mime = curl_mime_init(easy);
    for (const auto& part : request.multipart) {
      curl_mimepart* field = curl_mime_addpart(transfer.mime);
      if (!part.name.empty()) curl_mime_name(field, part.name.c_str());
      if (part.file_path) {
        if (curl_mime_filedata(field, part.file_path->c_str()) != CURLE_OK) {
          return std::unexpected(Error("multipart file cannot be read", "invalid_request").add_context(transfer.context));
        }
      } else {
        curl_mime_data(field, part.data.data(), part.data.size());
      }
      if (part.filename) {
        curl_mime_filename(field, part.filename->c_str());
      } else if (part.name.empty()) {
        curl_mime_filename(field, nullptr);  // curl names a file part after its file otherwise
      }
      if (!part.content_type.empty()) curl_mime_type(field, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, transfer.mime);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body_file) {
    // Non-blocking open: a FIFO or a device would otherwise hang the send, or never end.
    const int fd = ::open(request.body_file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0) transfer.body_fd = fd;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(Error("request body file cannot be read", "invalid_request").add_context(transfer.context));
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body_file);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer.body_fd);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_body_file);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer.body_fd);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
    if (sends_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return {};
}

void abort_transfer(const std::shared_ptr<Transfer>& transfer) {
  transfer->engine->abort(transfer, cancelled_error().add_context(transfer->context));
}

// The client's engine for a request made on `caller`: the one on the context `caller` runs on.
Result<std::shared_ptr<Engine>> engine_for(ClientState& client, const Executor& caller) {
  const Executor base = pool_executor(caller);
  EngineHost& host = asio::use_service<EngineHost>(asio::query(base, asio::execution::context));
  std::lock_guard lock(client.engines_mutex);
  // Those of contexts that have ended were closed with them.
  std::erase_if(client.engines, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [context, engine] : client.engines) {
    if (!context.owner_before(host.token) && !host.token.owner_before(context)) return engine;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<Engine> engine, Engine::create(base));
  if (!host.add(engine)) return std::unexpected(shutting_down_error());
  client.engines.emplace_back(host.token, engine);
  return engine;
}

Result<std::shared_ptr<Transfer>> start_transfer(const std::shared_ptr<ClientState>& client,
                                                 HttpClientRequest request, std::shared_ptr<Engine> engine) {
  auto transfer = std::make_shared<Transfer>(client, std::move(request));
  transfer->engine = std::move(engine);
  TAVRIN_RETURN_IF_ERROR(prepare_transfer(*transfer));
  if (transfer->request.cancel) {
    if (transfer->request.cancel->cancelled()) {
      return std::unexpected(cancelled_error().add_context(transfer->context));
    }
    std::function<void()> abort = [weak = std::weak_ptr(transfer)] {
      if (auto transfer = weak.lock()) abort_transfer(transfer);
    };
    transfer->on_cancel.emplace(transfer->request.cancel->stop_token(), std::move(abort));
  }
  transfer->engine->start(transfer);
  return transfer;
}

// Aborts the transfer if the awaiting frame goes away before the stream takes it over.
struct AbortUnlessReleased {
  std::shared_ptr<Transfer> transfer;
  ~AbortUnlessReleased() {
    if (transfer) abort_transfer(transfer);
  }
};

enum class HeadState { waiting, ready, failed };

HeadState head_state(Transfer& transfer, Error* error) {
  std::lock_guard lock(transfer.mutex);
  if (transfer.head_ready) return HeadState::ready;
  if (transfer.done) {
    *error = transfer.error.value_or(Error("the response ended before its headers", "transport"));
    return HeadState::failed;
  }
  return HeadState::waiting;
}

enum class ChunkState { chunk, end, failed, waiting };

// Takes the next chunk if there is one, resuming a paused transfer once its backlog has drained. With a
// `limit`, a reader left waiting waits until then at most (see Transfer::wait_until); one that need not
// wait ends its last wait.
ChunkState take_chunk(const std::shared_ptr<Transfer>& transfer, std::string* chunk, Error* error,
                      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  bool resume = false;
  std::optional<std::chrono::steady_clock::time_point> arm_at;
  ChunkState state;
  {
    std::lock_guard lock(transfer->mutex);
    if (!transfer->chunks.empty()) {
      *chunk = std::move(transfer->chunks.front());
      transfer->chunks.pop_front();
      transfer->buffered -= chunk->size();
      if (transfer->paused && transfer->buffered < kMaxBufferedBody / 2) {
        transfer->paused = false;
        resume = true;
      }
      state = ChunkState::chunk;
    } else if (transfer->error) {
      *error = *transfer->error;
      state = ChunkState::failed;
    } else if (transfer->done) {
      state = ChunkState::end;
    } else {
      state = ChunkState::waiting;
    }
    if (state != ChunkState::waiting) {
      transfer->wait_until.reset();
    } else if (limit) {
      // A wait that began earlier (and was woken by nothing for this reader) keeps its end.
      if (!transfer->wait_until) transfer->wait_until = std::chrono::steady_clock::now() + *limit;
      if (!transfer->wait_timer_at || *transfer->wait_timer_at > *transfer->wait_until) {
        transfer->wait_timer_at = transfer->wait_until;
        arm_at = transfer->wait_until;
      }
    }
  }
  if (resume) transfer->engine->resume(transfer);
  if (arm_at) transfer->engine->arm_wait(transfer, *arm_at);
  return state;
}

// The response once its head has arrived (the guard lets go of the transfer then) or the failure;
// nothing while the transfer is still waiting.
std::optional<Result<HttpBodyStream>> poll_head(AbortUnlessReleased& guard) {
  Error error;
  switch (head_state(*guard.transfer, &error)) {
    case HeadState::ready:
      return Result<HttpBodyStream>(HttpBodyStream(std::exchange(guard.transfer, nullptr)));
    case HeadState::failed:
      return Result<HttpBodyStream>(std::unexpected(std::move(error)));
    case HeadState::waiting:
      break;
  }
  return std::nullopt;
}

Task<Result<HttpBodyStream>> await_head(std::shared_ptr<Transfer> transfer) {
  AbortUnlessReleased guard{transfer};
  for (;;) {
    if (std::optional<Result<HttpBodyStream>> ready = poll_head(guard)) co_return std::move(*ready);
    Status woken = co_await transfer->changed.wait();
    if (!woken) co_return std::unexpected(cancelled_error().add_context(transfer->context));
  }
}

using ChunkResult = Result<std::optional<std::string>>;

// The next chunk, the end of the body (nothing inside) or the failure; nothing at all while the
// transfer is still waiting for data.
std::optional<ChunkResult> poll_chunk(const std::shared_ptr<Transfer>& transfer,
                                      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  std::string chunk;
  Error error;
  switch (take_chunk(transfer, &chunk, &error, limit)) {
    case ChunkState::chunk:
      return ChunkResult(std::move(chunk));
    case ChunkState::end:
      return ChunkResult(std::nullopt);
    case ChunkState::failed:
      return ChunkResult(std::unexpected(std::move(error)));
    case ChunkState::waiting:
      break;
  }
  return std::nullopt;
}

Task<ChunkResult> await_chunk(std::shared_ptr<Transfer> transfer,
                              std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  for (;;) {
    if (std::optional<ChunkResult> ready = poll_chunk(transfer, limit)) co_return std::move(*ready);
    Status woken = co_await transfer->changed.wait();
    if (!woken) {
      abort_transfer(transfer);
      co_return std::unexpected(cancelled_error().add_context(transfer->context));
    }
  }
}

Error too_large_error(const Transfer& transfer) {
  return Error(fmt::format("the answer is larger than {} bytes", transfer.request.max_body), "too_large")
      .add_context(transfer.context);
}

// Whether a whole body may still grow by `more` bytes; the Content-Length it announced is judged before
// any byte is kept.
bool body_fits(const Transfer& transfer, std::size_t kept, std::size_t more) {
  const std::size_t cap = transfer.request.max_body;
  if (cap == 0) return true;
  // A HEAD answer announces the length of a body it does not carry.
  if (kept == 0 && more == 0 && transfer.request.method != "HEAD") {
    const std::optional<std::string_view> announced = transfer.headers.get("content-length");
    std::size_t length = 0;
    if (announced && !announced->empty() &&
        std::from_chars(announced->data(), announced->data() + announced->size(), length).ec == std::errc{} &&
        length > cap) {
      return false;
    }
  }
  return more <= cap && kept <= cap - more;
}

Task<Result<std::string>> await_all(std::shared_ptr<Transfer> transfer) {
  std::string body;
  if (!body_fits(*transfer, 0, 0)) {
    abort_transfer(transfer);
    co_return std::unexpected(too_large_error(*transfer));
  }
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await await_chunk(transfer);
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) co_return body;
    if (!body_fits(*transfer, body.size(), (*chunk)->size())) {
      abort_transfer(transfer);
      co_return std::unexpected(too_large_error(*transfer));
    }
    body.append(**chunk);
  }
}

Task<Result<HttpClientResponse>> await_response(Task<Result<HttpBodyStream>> opening) {
  Result<HttpBodyStream> stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  Result<std::string> body = co_await stream->read_all();
  if (!body) co_return std::unexpected(std::move(body).error());
  HttpClientResponse response;
  response.status = stream->status();
  response.headers = stream->headers();
  response.body = std::move(*body);
  co_return response;
}

template <class T>
Task<Result<T>> ready_error(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace http_client_impl

using namespace http_client_impl;

// ---- HttpClientRequest ----

HttpClientRequest::HttpClientRequest(std::string method, std::string url)
    : method(std::move(method)), url(std::move(url)) {}

HttpClientRequest& HttpClientRequest::set_header(std::string name, std::string value, HeaderValue kind) {
  headers.push_back({std::move(name), std::move(value), kind == HeaderValue::sensitive});
  return *this;
}

std::string HttpClientRequest::describe_headers() const {
  std::string text;
  for (const auto& header : headers) {
    text += fmt::format("{}: {}\n", header.name, header.sensitive ? "[redacted]" : header.value);
  }
  return text;
}

// ---- HttpBodyStream ----

HttpBodyStream::HttpBodyStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

HttpBodyStream::~HttpBodyStream() { cancel(); }

HttpBodyStream::HttpBodyStream(HttpBodyStream&&) noexcept = default;

HttpBodyStream& HttpBodyStream::operator=(HttpBodyStream&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

int HttpBodyStream::status() const { return transfer_->status; }

const HttpHeaders& HttpBodyStream::headers() const { return transfer_->headers; }

Task<Result<std::optional<std::string>>> HttpBodyStream::next() { return await_chunk(transfer_); }

Task<Result<std::optional<std::string>>> HttpBodyStream::next_within(std::chrono::steady_clock::duration limit) {
  return await_chunk(transfer_, limit);
}

Result<std::optional<std::string>> HttpBodyStream::next_blocking() {
  for (;;) {
    if (std::optional<ChunkResult> ready = poll_chunk(transfer_)) return std::move(*ready);
    transfer_->changed.wait_blocking();
  }
}

Task<Result<std::string>> HttpBodyStream::read_all() { return await_all(transfer_); }

Result<std::string> HttpBodyStream::read_all_blocking() {
  std::string body;
  if (!body_fits(*transfer_, 0, 0)) {
    abort_transfer(transfer_);
    return std::unexpected(too_large_error(*transfer_));
  }
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> chunk, next_blocking());
    if (!chunk) return body;
    if (!body_fits(*transfer_, body.size(), chunk->size())) {
      abort_transfer(transfer_);
      return std::unexpected(too_large_error(*transfer_));
    }
    body.append(*chunk);
  }
}

void HttpBodyStream::cancel() {
  if (!transfer_) return;
  bool done;
  {
    std::lock_guard lock(transfer_->mutex);
    done = transfer_->done;
  }
  if (!done) abort_transfer(transfer_);
}

namespace {

Task<Status> read_rest_of_body(HttpBodyStream& stream, std::size_t max_bytes) {
  std::size_t seen = 0;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error());
    if (!*chunk) co_return Status{};
    seen += (*chunk)->size();
    if (seen > max_bytes) co_return fail("the rest of the body is too large", "cancelled");
  }
}

Task<void> drain_body(HttpBodyStream stream, std::chrono::milliseconds limit, std::size_t max_bytes) {
  Task<Status> reading = read_rest_of_body(stream, max_bytes);
  (void)co_await with_timeout(std::move(reading), limit);
  // Whatever is still unfinished is cut as the stream goes.
}

}  // namespace

void HttpBodyStream::finish_in_background(std::chrono::milliseconds limit, std::size_t max_bytes) && {
  if (!transfer_) return;
  {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->done) return;
  }
  // On the context that runs the transfer, whose end cuts what is left.
  const std::optional<Executor> pool = transfer_->engine ? transfer_->engine->pool() : std::nullopt;
  if (!pool) return;
  spawn(*pool, drain_body(std::move(*this), limit, max_bytes), "http body drain");
}

// ---- HttpClient ----

HttpEnvironment read_http_environment() {
  auto value = [](const char* name) {
    const char* set = std::getenv(name);
    return std::string(set ? set : "");
  };
  return {.extra_ca_file = value("TAVRIN_EXTRA_CA_FILE"), .resolve = value("TAVRIN_RESOLVE")};
}

std::optional<std::string> extra_ca_file_problem(const HttpEnvironment& environment) {
  Result<std::string> pem = http_client_impl::read_environment_ca(environment);
  if (pem) return std::nullopt;
  std::string reason = pem.error().what();
  if (reason.starts_with("TAVRIN_EXTRA_CA_FILE")) reason.erase(0, std::string_view("TAVRIN_EXTRA_CA_FILE").size());
  while (!reason.empty() && (reason.front() == ' ' || reason.front() == ':')) reason.erase(0, 1);
  return fmt::format(
      "TAVRIN_EXTRA_CA_FILE names {}, which cannot be used ({}); going on with the system's certificates only. "
      "Point TAVRIN_EXTRA_CA_FILE at a readable PEM file of certificates, or unset it.",
      environment.extra_ca_file, reason);
}

HttpClient::HttpClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

Result<HttpClient> HttpClient::create(HttpClientConfig config) {
  TAVRIN_RETURN_IF_ERROR(init_curl());
  auto state = std::make_shared<ClientState>();
  const HttpEnvironment environment = config.environment ? *config.environment : read_http_environment();
  TAVRIN_RETURN_IF_ERROR(http_client_impl::apply_environment(config, environment));
  TAVRIN_ASSIGN_OR_RETURN(state->environment_ca_pem, http_client_impl::read_environment_ca(environment));

  CurlSlist fixed;
  CurlSlist connect_to;
  for (const auto& entry : config.fixed_addresses) {
    const bool host_ok = is_token(entry.host) && entry.host.find(':') == std::string::npos;
    const bool address_ok = !entry.address.empty() &&
                            entry.address.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
    if (!host_ok || !address_ok || entry.port == 0) return fail("invalid fixed address for " + entry.host);
    const bool ipv6 = entry.address.find(':') != std::string::npos;
    const std::string address = ipv6 ? "[" + entry.address + "]" : entry.address;
    CurlSlist& list = entry.connect_port != 0 ? connect_to : fixed;
    const std::string line = entry.connect_port != 0
                                 ? fmt::format("{}:{}:{}:{}", entry.host, entry.port, address, entry.connect_port)
                                 : fmt::format("{}:{}:{}", entry.host, entry.port, address);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail("out of memory");
    (void)list.release();
    list.reset(next);
  }
  if (config.proxy == ProxyMode::explicit_url && config.proxy_url.empty()) return fail("proxy URL missing");
  if (!config.extra_ca_pem.empty()) TAVRIN_RETURN_IF_ERROR(check_pem_certificates(config.extra_ca_pem));
  if (!state->environment_ca_pem.empty()) {
    state->extra_ca_pem_with_environment = config.extra_ca_pem;
    if (!config.extra_ca_pem.empty()) state->extra_ca_pem_with_environment += "\n";
    state->extra_ca_pem_with_environment += state->environment_ca_pem;
  }
  if (!config.extra_ca_pem.empty() || !state->environment_ca_pem.empty() || !config.system_roots) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version) return fail("TLS is not available");
  }

  state->fixed_addresses = std::move(fixed);
  state->connect_to = std::move(connect_to);
  state->config = std::move(config);
  return HttpClient(std::move(state));
}

namespace http_client_impl {

Task<Result<HttpBodyStream>> open_here(std::shared_ptr<ClientState> client, HttpClientRequest request) {
  const Executor caller = co_await asio::this_coro::executor;
  Result<std::shared_ptr<Engine>> engine = engine_for(*client, caller);
  if (!engine) co_return std::unexpected(std::move(engine).error());
  Result<std::shared_ptr<Transfer>> transfer = start_transfer(client, std::move(request), std::move(*engine));
  if (!transfer) co_return std::unexpected(std::move(transfer).error());
  co_return co_await await_head(std::move(*transfer));
}

}  // namespace http_client_impl

Task<Result<HttpBodyStream>> HttpClient::open(HttpClientRequest request) const {
  return http_client_impl::open_here(state_, std::move(request));
}

Task<Result<HttpClientResponse>> HttpClient::send(HttpClientRequest request) const {
  return await_response(open(std::move(request)));
}

Result<HttpBodyStream> HttpClient::open_blocking(HttpClientRequest request, std::optional<Executor> on) const {
  // A thread that runs no runtime has the transfer run elsewhere: by default on the process's runtime, which
  // only programs that call these (tests, benchmarks) ever start.
  const Executor executor = on ? *on : Runtime::global().executor();
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<Engine> engine, engine_for(*state_, executor));
  TAVRIN_ASSIGN_OR_RETURN(std::shared_ptr<Transfer> transfer, start_transfer(state_, std::move(request), std::move(engine)));
  AbortUnlessReleased guard{transfer};
  for (;;) {
    if (std::optional<Result<HttpBodyStream>> ready = poll_head(guard)) return std::move(*ready);
    transfer->changed.wait_blocking();
  }
}

Result<HttpClientResponse> HttpClient::send_blocking(HttpClientRequest request, std::optional<Executor> on) const {
  TAVRIN_ASSIGN_OR_RETURN(HttpBodyStream stream, open_blocking(std::move(request), std::move(on)));
  TAVRIN_ASSIGN_OR_RETURN(std::string body, stream.read_all_blocking());
  HttpClientResponse response;
  response.status = stream.status();
  response.headers = stream.headers();
  response.body = std::move(body);
  return response;
}

const HttpClientConfig& HttpClient::config() const { return state_->config; }

}  // namespace tavrin
