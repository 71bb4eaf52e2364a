// Internal to the HTTP client: the engine that drives one client's transfers on one runtime context, and the
// service that closes a context's engines with it. Include it nowhere else.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/event_continuation.hpp"
#include "core/http_client_detail.hpp"

namespace tavrin::http_client_impl {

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
  // A connection curl keeps for a later request, watched for reading by the engine meanwhile: an idle
  // HTTP connection that turns readable was closed by the peer (or spoke unasked) and cannot be used again.
  bool parked = false;
  bool ended = false;  // seen closed while parked, waiting for the pool to be let go of
  bool reading = false;  // a wait for it is pending
  bool writing = false;
  // The reactor has been asked to wait for writing, so it reports every change of the socket's send
  // buffer (each acknowledgement) from then on, until the descriptor is registered afresh.
  bool write_registered = false;
};

// Whether `fd` can take data at once.
inline bool writable_now(curl_socket_t fd) {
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
  // On a runtime's context (a lane or the pool), the connections curl keeps are closed once no transfer has
  // run for `idle_limit`, and as soon as the peer closes one while none runs: curl looks at its pool only
  // when a transfer starts, and one the upstream closed meanwhile would sit half-closed until then.
  static Result<std::shared_ptr<Engine>> create(const Executor& base, std::shared_ptr<const Clock> clock,
                                                std::chrono::milliseconds idle_limit);
  Engine(CURLM* multi, CURLSH* share, Strand strand, bool on_lane, bool lasting, std::shared_ptr<const Clock> clock,
         std::chrono::milliseconds idle_limit)
      : strand_(std::move(strand)),
        multi_(multi),
        share_(share),
        on_lane_(on_lane),
        lasting_(lasting),
        clock_(std::move(clock)),
        idle_limit_(idle_limit) {
    timer_.emplace(*strand_);
    idle_timer_.emplace(*strand_);
  }
  // Sets the multi handle's options, the engine's callbacks among them.
  static void configure(CURLM* multi, Engine* engine);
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
      if (clock_->monotonic_now() < *transfer->wait_until) {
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
    const auto now = clock_->monotonic_now();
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
      const auto at = clock_->monotonic_now() + *transfer->request.head_wait;
      {
        std::lock_guard lock(transfer->mutex);
        transfer->wait_until = at;
        transfer->wait_timer_at = at;
      }
      set_wait_timer(transfer, at);
    }
    active_.emplace(easy, std::move(transfer));
    ++transfers_started_;
    settle();
  }

  // The pool goes once the engine has run no transfer for its idle limit (on a runtime's context only: one
  // that ends when idle would otherwise wait for the timer).
  void arm_idle_close() {
    if (!lasting_ || !idle_timer_ || transfers_started_ == 0) return;
    idle_timer_->expires_after(idle_limit_);
    idle_timer_->async_wait([weak = weak_from_this(), started = transfers_started_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->multi_ || !self->active_.empty() || started != self->transfers_started_) return;
      self->close_pooled_connections();
    });
  }

  // Closes every connection curl keeps, by a multi handle made anew; the share (its TLS sessions) stays.
  void close_pooled_connections() {
    CURLM* fresh = curl_multi_init();
    if (fresh == nullptr) return;
    curl_multi_cleanup(multi_);  // lets go of their watches through on_close_socket
    multi_ = fresh;
    configure(multi_, this);
    sockets_.clear();
    deadline_.reset();
    run_now_ = false;
  }

  // A kept connection turned readable while curl did not watch it: the peer closed it. It is not waited on
  // again (it stays readable). With no transfer running the pool goes at once; else once the last one ends,
  // unless curl, which drops such a connection when the next transfer starts, has closed it by then.
  void on_parked_ready(SocketWatch& watch) {
    watch.parked = false;
    watch.ended = true;
    if (active_.empty()) close_pooled_connections();
  }

  bool holds_ended_connection() const {
    return std::any_of(sockets_.begin(), sockets_.end(), [](const auto& entry) { return entry.second->ended; });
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
    if (active_.empty() && multi_) {
      arm_idle_close();
      // Not from here: the caller may still be reading curl's messages of the multi handle.
      if (holds_ended_connection()) {
        asio::post(*strand_, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (self && self->multi_ && self->active_.empty() && self->holds_ended_connection()) {
            self->close_pooled_connections();
          }
        });
      }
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
        // A connection kept for later, or one curl closes next. On a runtime's context the engine waits to
        // read it meanwhile, so that one the peer closes is let go of (on_parked_ready); a pending read
        // serves for that. Elsewhere a wait still pending for it would hold a context that ends when idle
        // (run_current_thread) until the peer next sends or closes: it ends now, and the socket is waited
        // on again when curl asks for it.
        SocketWatch& kept = *it->second;
        kept.wanted = CURL_POLL_NONE;
        kept.parked = lasting_;
        if (kept.parked && !kept.writing) {
          arm(kept);
          return;
        }
        boost::system::error_code ignored;
        kept.descriptor.cancel(ignored);
      } else {
        sockets_.erase(it);  // curl may close it next, without telling
      }
      return;
    }
    SocketWatch* watch = it != sockets_.end() ? it->second.get() : make_watch(fd);
    // A socket the reactor refuses cannot be watched; its transfer ends at its time-out.
    if (!watch) return;
    watch->wanted = what;
    // curl takes it again: it found the connection sound.
    watch->parked = false;
    watch->ended = false;
    arm(*watch);
  }

  auto ready_handler(const SocketWatch& watch, bool in) {
    return [weak = weak_from_this(), fd = watch.fd, id = watch.id, in](boost::system::error_code ec) {
      if (auto self = weak.lock()) self->on_ready(fd, id, in, ec);
    };
  }

  void arm(SocketWatch& watch) {
    if (((watch.wanted & CURL_POLL_IN) || watch.parked) && !watch.reading) {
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
    const bool parked = watch.parked;
    SocketWatch* fresh = make_watch(fd);  // lets go of `watch`
    if (!fresh) return;                    // its transfer ends at its time-out
    fresh->owned = owned;
    fresh->wanted = wanted;
    fresh->parked = parked;
    arm(*fresh);
  }

  void on_ready(curl_socket_t fd, std::uint64_t id, bool in, boost::system::error_code ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->id != id) return;  // released meanwhile
    SocketWatch& watch = *it->second;
    (in ? watch.reading : watch.writing) = false;
    if (ec == asio::error::operation_aborted) {
      arm(watch);  // curl may have asked for the socket again since the wait was cut
      return;
    }
    if (watch.parked) {
      if (in) on_parked_ready(watch);
      return;
    }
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
    deadline_ = clock_->monotonic_now() + std::chrono::milliseconds(timeout_ms);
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
  const bool lasting_;  // runs on a runtime's context, which does not end when it runs out of work
  const std::shared_ptr<const Clock> clock_;
  const std::chrono::milliseconds idle_limit_;
  std::optional<asio::steady_timer> idle_timer_;
  std::uint64_t transfers_started_ = 0;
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

}  // namespace tavrin::http_client_impl
