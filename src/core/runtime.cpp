#include "core/runtime.hpp"

#include "core/event_continuation.hpp"
#include "core/global_runtime.hpp"
#include "core/runtime_lane.hpp"
#include "core/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin {

namespace asio = boost::asio;

namespace runtime_impl {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace runtime_impl

// ---- Runtime ----

namespace runtime_impl {

// An io_context whose two phases of ending can be run apart: every context of a runtime drops its pending
// handlers before any of them frees its services, since a handler left on one may hold an object of
// another (a connection's socket, made on a lane, waits in the accept loop on the pool).
struct Context : asio::io_context {
  using asio::io_context::io_context;
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
};

// The handler of the exceptions that escape a runtime's tasks, the same on its pool and on its lanes; made
// with the context, never changed after.
struct TaskErrors final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit TaskErrors(asio::execution_context& context) : service(context) {}
  TaskErrors(asio::execution_context& context, TaskErrorHandler handler)
      : service(context), handler(std::move(handler)) {}
  void shutdown() override {}
  const TaskErrorHandler handler;
};

void report_task_error(asio::execution_context& context, std::string_view name, const std::exception_ptr& error) {
  const std::string what = describe_exception(error);
  // A context no runtime made (run_current_thread's) has no handler of its own.
  if (asio::has_service<TaskErrors>(context) && asio::use_service<TaskErrors>(context).handler) {
    asio::use_service<TaskErrors>(context).handler(name, what);
  } else {
    log_error("runtime", "task {} failed: {}", name, what);
  }
}

void report_task_error(const Executor& executor, std::string_view name, const std::exception_ptr& error) {
  report_task_error(asio::query(executor, asio::execution::context), name, error);
}

// Marks a connection lane's context, told apart from a pool's so that work may be bound to the lane it runs on.
struct LaneMark final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit LaneMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  // The context of the runtime's pool, whose blocking threads the lane's blocking work shares.
  asio::execution_context* pool = nullptr;
};

// Joins each of `threads` but the calling one, which it hands back.
std::optional<std::thread> join_all_but_own(std::vector<std::thread>& threads) {
  std::optional<std::thread> own;
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      own = std::move(thread);
    } else {
      thread.join();
    }
  }
  return own;
}

// The threads that run the blocking work of one context (a runtime's pool with its lanes, or one
// run_current_thread), so that blocking work never occupies the context's own threads. A thread starts
// when work finds none free, up to a bound; the first few stay while the context lives, those beyond end
// once they have idled their spell. The context's shutdown lets them finish what was handed to them and
// joins them, so no thread outlives the context it served (a process-wide pool would keep its threads for
// good, and a program could never again change its environment safely).
class BlockingThreads final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingThreads(asio::execution_context& context) : BlockingThreads(context, RuntimeOptions{}) {}
  BlockingThreads(asio::execution_context& context, const RuntimeOptions& options)
      : service(context),
        kept_(options.blocking_threads_kept),
        // A spell too long for the clock's arithmetic is as good as for ever, looked at again daily.
        idle_(std::min<std::chrono::milliseconds>(options.blocking_idle, std::chrono::hours(24))) {}
  ~BlockingThreads() override { join(); }

  // Lets the threads finish what was handed to them and joins them; later work starts threads again.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ready_.notify_all();
      threads.swap(threads_);
      threads.insert(threads.end(), std::make_move_iterator(ended_.begin()), std::make_move_iterator(ended_.end()));
      ended_.clear();
      threads.insert(threads.end(), std::make_move_iterator(retired_.begin()), std::make_move_iterator(retired_.end()));
      retired_.clear();
    }
    // A job that stops its runtime cannot join its own thread: that one ends after the job (see run) and
    // waits in ended_ for the next join from another thread.
    std::optional<std::thread> own = join_all_but_own(threads);
    std::lock_guard lock(mutex_);
    if (own) ended_.push_back(std::move(*own));
    stopping_ = false;
  }

  void post(std::move_only_function<void()> job) {
    std::vector<std::thread> retired;
    {
      std::lock_guard lock(mutex_);
      retired.swap(retired_);
      jobs_.push_back(std::move(job));
      // A thread that waits takes the job; when every waiting one is spoken for already, a new thread does.
      if (jobs_.size() <= waiting_) {
        ready_.notify_one();
      } else if (threads_.size() < limit()) {
        threads_.emplace_back([this] { run(); });
      }
    }
    // Those have left run() and hold no lock: each join only waits for its thread's exit.
    for (std::thread& thread : retired) thread.join();
  }

 private:
  static std::size_t limit() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

  void shutdown() override { join(); }

  void run() {
    (void)::pthread_setname_np(::pthread_self(), "tavrin-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      const bool woken = wait_for_work(lock);
      --waiting_;
      if (!woken) {
        retire();
        return;
      }
      if (jobs_.empty()) return;  // stopping, and nothing is left to do
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      // A job that joined these threads (its runtime's stop) left its own thread out: it ends here.
      if (own_entry() == threads_.end()) return;
    }
  }

  // Waits for a job or the stop (true), or, on a thread beyond the kept ones, for its idle spell to pass
  // with neither (false: the thread is not needed). With mutex_ held through `lock`.
  bool wait_for_work(std::unique_lock<std::mutex>& lock) {
    const auto ready = [this] { return stopping_ || !jobs_.empty(); };
    for (;;) {
      // The kept threads wait for as long as it takes: at most kept_ of them ever wait so (each began its
      // wait with no more threads than that), so the others end until kept_ are left.
      if (threads_.size() <= kept_) {
        ready_.wait(lock, ready);
        return true;
      }
      if (ready_.wait_for(lock, idle_, ready)) return true;
      // Decided under the lock that a post takes too: work queued from here on finds one thread fewer
      // and starts another when none waits.
      if (threads_.size() > kept_) return false;
    }
  }

  // Takes the calling thread out of the running ones, to be joined by the next post or join. With mutex_
  // held; a thread a join has taken already is joined there.
  void retire() {
    if (auto self = own_entry(); self != threads_.end()) {
      retired_.push_back(std::move(*self));
      threads_.erase(self);
    }
  }

  std::vector<std::thread>::iterator own_entry() {
    const auto self = std::this_thread::get_id();
    return std::find_if(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
  }

  const std::size_t kept_;
  const std::chrono::milliseconds idle_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a job queued, or stopping
  // State below is protected by mutex_.
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> ended_;    // left by a join that ran on them, joined by the next one
  std::vector<std::thread> retired_;  // ended after their idle spell, joined by the next post or join
  std::size_t waiting_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

// Where blocking work started on `context` runs: a lane's goes to its runtime's pool.
BlockingThreads& blocking_threads_of(asio::execution_context& context) {
  if (asio::has_service<LaneMark>(context)) {
    if (asio::execution_context* pool = asio::use_service<LaneMark>(context).pool) {
      return asio::use_service<BlockingThreads>(*pool);
    }
  }
  return asio::use_service<BlockingThreads>(context);
}

}  // namespace runtime_impl

struct Runtime::Impl {
  runtime_impl::Context context;
  // Guards the fields below (start/stop from several threads).
  mutable std::mutex mutex;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::thread> ended;  // a thread a stop ran on, joined by the next start or stop
  std::vector<std::unique_ptr<runtime_impl::Context>> lanes;  // each run by one of `threads`
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_work;
  std::size_t next_lane = 0;

  ~Impl() {
    lane_work.clear();
    work.reset();
    context.shutdown();
    for (auto& lane : lanes) lane->shutdown();
    context.destroy();
    for (auto& lane : lanes) lane->destroy();
  }

  // Runs `runner` until it stops; a handler that throws must not take the whole runtime down with it.
  static void run_thread(asio::io_context& runner, std::string_view what, const char* thread_name) {
    (void)::pthread_setname_np(::pthread_self(), thread_name);  // the kernel keeps 15 characters
    for (;;) {
      try {
        runner.run();
        return;
      } catch (...) {
        runtime_impl::report_task_error(runner, what, std::current_exception());
      }
    }
  }
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  asio::make_service<runtime_impl::TaskErrors>(impl_->context, options.task_errors);
  asio::make_service<runtime_impl::BlockingThreads>(impl_->context, options);
}

Runtime::~Runtime() { stop(); }

void Runtime::start(std::size_t threads, std::size_t lanes) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->threads.empty()) return;
  impl_->context.restart();
  impl_->work.emplace(impl_->context.get_executor());
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { Impl::run_thread(impl->context, "runtime handler", "tavrin-runtime"); });
  }
  impl_->lane_work.clear();
  // A restart runs the lanes it had again (a lane is freed only with the runtime, see ~Impl).
  while (impl_->lanes.size() < lanes) {
    // A concurrency hint of 1: the lane's thread is the only one that runs it.
    impl_->lanes.push_back(std::make_unique<runtime_impl::Context>(1));
    asio::make_service<runtime_impl::TaskErrors>(*impl_->lanes.back(),
                                                 asio::use_service<runtime_impl::TaskErrors>(impl_->context).handler);
    asio::make_service<runtime_impl::LaneMark>(*impl_->lanes.back()).pool = &impl_->context;
  }
  for (auto& lane_context : impl_->lanes) {
    asio::io_context& lane = *lane_context;
    lane.restart();
    impl_->lane_work.emplace_back(lane.get_executor());
    impl_->threads.emplace_back([&lane] { Impl::run_thread(lane, "runtime lane handler", "tavrin-lane"); });
  }
}

void Runtime::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->work.reset();
    impl_->context.stop();
    impl_->lane_work.clear();
    for (auto& lane : impl_->lanes) lane->stop();
    threads.swap(impl_->threads);
    threads.insert(threads.end(), std::make_move_iterator(impl_->ended.begin()),
                   std::make_move_iterator(impl_->ended.end()));
    impl_->ended.clear();
  }
  // A handler that stops its runtime cannot join its own thread, which ends as the handler returns: it
  // waits in `ended` for the next start or stop from another thread (the destructor's included).
  if (std::optional<std::thread> own = runtime_impl::join_all_but_own(threads)) {
    std::lock_guard lock(impl_->mutex);
    impl_->ended.push_back(std::move(*own));
  }
  // The blocking work handed out finishes too; its completions wait in the stopped context.
  if (asio::has_service<runtime_impl::BlockingThreads>(impl_->context)) {
    asio::use_service<runtime_impl::BlockingThreads>(impl_->context).join();
  }
}

bool Runtime::running() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->threads.empty();
}

Executor Runtime::executor() const { return impl_->context.get_executor(); }

asio::io_context& Runtime::context() { return impl_->context; }

namespace {
std::atomic<Runtime*> g_global_runtime{nullptr};

// The process-wide runtime and whether it runs: `live` is the fast path of every use, the mutex orders a
// start against a stop. The mutex is not held while a stop joins the threads: a handler that asks for the
// runtime meanwhile gets it stopped (its work runs at the next start) rather than waiting on the stop that
// waits on it.
struct GlobalRuntime {
  // Its contexts must outlive every thread that may still post a completion into them. Once ended for
  // good (at the program's exit) its own threads are joined, but the database threads of the state the
  // application keeps until the process ends still answer the calls that were under way: freed by the exit
  // handlers, the contexts would take those posts into freed memory. So an ended runtime stays, reachable
  // from g_global_runtime, and the process's end takes it; one that did not end is freed, its threads
  // joined, as before.
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
  std::mutex mutex;
  std::atomic<bool> live{false};
  bool stopping = false;  // guarded by mutex
  bool ended = false;     // guarded by mutex

  ~GlobalRuntime() {
    std::lock_guard lock(mutex);
    if (ended) (void)runtime.release();
  }
};

GlobalRuntime& global_runtime() {
  static GlobalRuntime global;
  return global;
}

void stop_global_runtime_now(bool for_good) {
  // Never started: made here, the runtime would outlive what its first user makes after it (exit handlers
  // run in the reverse order), OpenSSL's clean-up among them.
  if (g_global_runtime.load(std::memory_order_acquire) == nullptr) return;
  GlobalRuntime& global = global_runtime();
  {
    std::lock_guard lock(global.mutex);
    if (for_good) global.ended = true;
    if (global.stopping || !global.live.load(std::memory_order_relaxed)) return;
    global.live.store(false, std::memory_order_release);
    global.stopping = true;
  }
  global.runtime->stop();
  std::lock_guard lock(global.mutex);
  global.stopping = false;
}
}  // namespace

Runtime& Runtime::global() {
  GlobalRuntime& global = global_runtime();
  if (global.live.load(std::memory_order_acquire)) return *global.runtime;
  std::lock_guard lock(global.mutex);
  if (!global.ended && !global.stopping && !global.live.load(std::memory_order_relaxed)) {
    global.runtime->start(default_threads(), default_threads());
    g_global_runtime.store(global.runtime.get(), std::memory_order_release);
    global.live.store(true, std::memory_order_release);
  }
  return *global.runtime;
}

void stop_global_runtime() { stop_global_runtime_now(false); }

void end_global_runtime() { stop_global_runtime_now(true); }

Executor Runtime::connection_executor(const Executor& base) {
  Runtime* global = g_global_runtime.load(std::memory_order_acquire);
  if (global == nullptr || &asio::query(base, asio::execution::context) != &global->impl_->context) return base;
  std::lock_guard lock(global->impl_->mutex);
  if (global->impl_->lanes.empty()) return base;
  const std::size_t lane = global->impl_->next_lane++ % global->impl_->lanes.size();
  return global->impl_->lanes[lane]->get_executor();
}

std::size_t Runtime::default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

// ---- AsyncEvent ----

struct AsyncEvent::State {
  std::mutex mutex;
  bool signaled = false;
  // The one pending waiter, called with true when its wait was cancelled, and whether the setter's handler
  // is about to end (see SetEventsAsContinuation).
  std::move_only_function<void(bool cancelled, bool continuation)> waiter;
  std::uint64_t waiter_id = 0;
  // The context the parked waiter completes on (none for a blocking wait).
  asio::execution_context* waiter_context = nullptr;
};

namespace runtime_impl {

// Posts `handler` to `tracked`, an executor counted as outstanding work, so that the posting thread keeps
// nothing of the context once the handler may run: the counted executor travels inside the posted
// handler and is released on the context's own thread. Otherwise a foreign thread could drop the last
// count after the owner has already destroyed the finished context.
// A continuation is queued on the posting thread when that thread runs the same context (asio::defer), so
// the handler follows the poster's on one thread instead of waking another.
// A strand is entered only from the context's own thread: a copy of a strand left on the posting thread
// would touch the context's strand service when it goes, which may already be gone by then; a copy of the
// bare untracked executor underneath touches nothing.
template <class Handler>
void post_releasing_work(Executor tracked, Handler handler, bool continuation = false) {
  Executor untracked = pool_executor(asio::prefer(tracked, asio::execution::outstanding_work.untracked));
  auto run = [handler = std::move(handler), tracked = std::move(tracked)]() mutable {
    Executor held = std::move(tracked);
    asio::dispatch(held, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  };
  post_from_outside(untracked, std::move(run), continuation);
}

// The waits parked in events whose completion runs on one context. A context that shuts down destroys the
// handlers it holds, and with them the coroutine frames waiting in them; a wait parked in an event is out
// of its sight, so this does the same for those. Otherwise a frame that owns, directly or not, the event it
// waits on (a connection's writer waiting for frames from the link that keeps the event) is never freed.
struct ParkedEventWaits final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit ParkedEventWaits(asio::execution_context& owner) : service(owner) {}

  void park(const std::shared_ptr<AsyncEvent::State>& state) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Events come and go: the ones gone are forgotten whenever the list has doubled since the last look.
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const auto& entry) { return entry.second.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * states_.size());
    }
    states_.insert_or_assign(state.get(), state);
  }

  void shutdown() override {
    std::unordered_map<const AsyncEvent::State*, std::weak_ptr<AsyncEvent::State>> parked;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      parked.swap(states_);
    }
    for (const auto& [key, weak] : parked) {
      std::shared_ptr<AsyncEvent::State> state = weak.lock();
      if (!state) continue;
      std::move_only_function<void(bool, bool)> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (state->waiter && state->waiter_context == &context()) {
          waiter = std::exchange(state->waiter, nullptr);
          state->waiter_context = nullptr;
        }
      }
      // Destroyed here, outside the event's lock: the frames it ends may touch the event again.
      waiter = nullptr;
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const AsyncEvent::State*, std::weak_ptr<AsyncEvent::State>> states_;  // mutex_
  std::size_t prune_at_ = 64;                                                             // mutex_
  bool closed_ = false;                                                                   // mutex_
};

template <class Handler>
void initiate_event_wait(const std::shared_ptr<AsyncEvent::State>& state, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler);
  struct Pending {
    Handler handler;
    asio::associated_cancellation_slot_t<Handler> cancel_slot;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(handler), slot});
  // Completion always runs on the waiter's executor; the tracked executor keeps its context alive
  // while the waiter is parked here, outside asio's knowledge.
  // Called once; it hands everything it holds to the posted completion (see post_releasing_work).
  auto complete = [pending, work = Executor(asio::prefer(executor, asio::execution::outstanding_work.tracked))](
                      bool cancelled, bool continuation) mutable {
    post_releasing_work(
        std::move(work),
        [pending = std::move(pending), cancelled]() mutable {
          if (pending->cancel_slot.is_connected()) pending->cancel_slot.clear();
          std::move(pending->handler)(cancelled);
        },
        continuation);
  };

  std::unique_lock lock(state->mutex);
  if (state->signaled) {
    state->signaled = false;
    lock.unlock();
    complete(false, false);
    return;
  }
  const std::uint64_t id = ++state->waiter_id;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<ParkedEventWaits>(context).park(state);
  state->waiter_context = &context;
  // The slot is assigned before the waiter is visible to set(), so its completion (which clears the
  // slot) cannot run first.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
      auto state = weak.lock();
      if (!state) return;
      std::move_only_function<void(bool, bool)> waiter;
      {
        std::lock_guard lock(state->mutex);
        if (state->waiter && state->waiter_id == id) waiter = std::exchange(state->waiter, nullptr);
      }
      if (waiter) waiter(true, false);
    });
  }
  state->waiter = std::move(complete);
}

// Named rather than lambdas: GCC warns about coroutine frames holding types without linkage.
struct EventWaitInitiation {
  std::shared_ptr<AsyncEvent::State> state;
  template <class Handler>
  void operator()(Handler handler) const {
    initiate_event_wait(state, std::move(handler));
  }
};

struct BlockingWorkInitiation {
  std::function<void()>* work;
  template <class Handler>
  void operator()(Handler handler) const {
    Executor resume =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    BlockingThreads& threads = blocking_threads_of(asio::query(resume, asio::execution::context));
    threads.post([work = work, handler = std::move(handler), resume = std::move(resume)]() mutable {
      (*work)();
      post_releasing_work(std::move(resume), std::move(handler));
    });
  }
};

}  // namespace runtime_impl

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

namespace runtime_impl {
thread_local bool t_set_events_as_continuation = false;
}  // namespace runtime_impl

SetEventsAsContinuation::SetEventsAsContinuation()
    : outer_(std::exchange(runtime_impl::t_set_events_as_continuation, true)) {}

SetEventsAsContinuation::~SetEventsAsContinuation() { runtime_impl::t_set_events_as_continuation = outer_; }

void AsyncEvent::set() const {
  const bool continuation = runtime_impl::t_set_events_as_continuation;
  std::move_only_function<void(bool, bool)> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiter) {
      waiter = std::exchange(state_->waiter, nullptr);
    } else {
      state_->signaled = true;
    }
  }
  if (waiter) waiter(false, continuation);
}

namespace runtime_impl {

// A free coroutine holding its own reference, so the awaitable may outlive the AsyncEvent it came from.
// The initiation is a named local: GCC 12 destroys a braced temporary in a co_await expression twice.
Task<Status> wait_event(std::shared_ptr<AsyncEvent::State> state) {
  EventWaitInitiation initiation{std::move(state)};
  const bool cancelled = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiation), asio::use_awaitable);
  if (cancelled) co_return std::unexpected(cancelled_error());
  co_return Status{};
}

}  // namespace runtime_impl

Task<Status> AsyncEvent::wait() const { return runtime_impl::wait_event(state_); }

void AsyncEvent::wait_blocking() const {
  std::mutex mutex;
  std::condition_variable woken;
  bool done = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->signaled) {
      state_->signaled = false;
      return;
    }
    ++state_->waiter_id;
    state_->waiter_context = nullptr;
    state_->waiter = [&](bool, bool) {
      std::lock_guard inner(mutex);
      done = true;
      woken.notify_one();
    };
  }
  std::unique_lock lock(mutex);
  woken.wait(lock, [&] { return done; });
}

// ---- helpers ----

namespace runtime_impl {

// The strands an executor of this program can be: made from an erased executor, from such a strand before
// it was erased, or straight from an io_context's executor (tracked as outstanding work once preferred so).
using ContextExecutor = asio::io_context::executor_type;
using TrackedContextExecutor =
    decltype(asio::prefer(std::declval<ContextExecutor>(), asio::execution::outstanding_work.tracked));

template <class Inner>
bool unwrap_strand(Executor& executor) {
  const auto* strand = executor.target<asio::strand<Inner>>();
  if (strand == nullptr) return false;
  Executor inner = strand->get_inner_executor();
  executor = std::move(inner);
  return true;
}

}  // namespace runtime_impl

Executor pool_executor(const Executor& executor) {
  Executor current = executor;
  using namespace runtime_impl;
  while (unwrap_strand<Executor>(current) || unwrap_strand<asio::strand<Executor>>(current) ||
         unwrap_strand<ContextExecutor>(current) || unwrap_strand<TrackedContextExecutor>(current)) {
  }
  return current;
}

bool runs_on_runtime_lane(const Executor& executor) {
  const Executor base = pool_executor(executor);
  return asio::has_service<runtime_impl::LaneMark>(asio::query(base, asio::execution::context));
}

bool runs_on_runtime(const Executor& executor) {
  auto& context = asio::query(pool_executor(executor), asio::execution::context);
  return asio::has_service<runtime_impl::TaskErrors>(context) || asio::has_service<runtime_impl::LaneMark>(context);
}

Executor make_own_strand(const Executor& executor) { return asio::make_strand(pool_executor(executor)); }

namespace runtime_impl {

// The posts under way into one context from other threads; the context's shutdown, which comes before its
// services are freed, waits for them to return.
class OutsidePosts final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OutsidePosts(asio::execution_context& context) : service(context) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++posting_;
  }
  // Notifies under the lock: once the waiter has it again, nothing here is touched by this thread.
  void end() {
    std::lock_guard lock(mutex_);
    if (--posting_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return posting_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;  // when posting_ drops to none
  // State below is protected by mutex_.
  std::size_t posting_ = 0;
};

}  // namespace runtime_impl

void post_from_outside(const Executor& executor, std::move_only_function<void()> handler, bool continuation) {
  // The context is alive here: its owner is still waiting for this handler.
  auto& posts = asio::use_service<runtime_impl::OutsidePosts>(asio::query(executor, asio::execution::context));
  posts.begin();
  struct End {
    runtime_impl::OutsidePosts& posts;
    ~End() { posts.end(); }
  } end{posts};
  if (continuation) {
    asio::defer(executor, std::move(handler));
  } else {
    asio::post(executor, std::move(handler));
  }
}

OutsideCompletion::OutsideCompletion(Executor executor)
    : executor_(std::move(executor)),
      posts_(&asio::use_service<runtime_impl::OutsidePosts>(asio::query(executor_, asio::execution::context))) {
  posts_->begin();
}

OutsideCompletion::OutsideCompletion(OutsideCompletion&& other) noexcept
    : executor_(std::move(other.executor_)), posts_(std::exchange(other.posts_, nullptr)) {}

OutsideCompletion::~OutsideCompletion() { release(); }

void OutsideCompletion::release() noexcept {
  if (posts_ != nullptr) std::exchange(posts_, nullptr)->end();
}

void post_from_outside(OutsideCompletion hold, std::move_only_function<void()> handler, bool continuation) {
  if (hold.posts_ == nullptr) return;  // moved from: nothing is held, and no context known to be alive
  if (continuation) {
    asio::defer(hold.executor_, std::move(handler));
  } else {
    asio::post(hold.executor_, std::move(handler));
  }
  hold.release();
}

Error timeout_error() { return Error("timed out", "timeout"); }
Error cancelled_error() { return Error("cancelled", "cancelled"); }

void spawn(const Executor& executor, Task<void> task, std::string name) {
  asio::co_spawn(executor, std::move(task), [executor, name = std::move(name)](std::exception_ptr error) {
    if (error) runtime_impl::report_task_error(executor, name, error);
  });
}

void spawn_posted(const Executor& executor, Task<void> task, std::string name) {
  // Started from a handler of `executor` itself, co_spawn goes on inline there rather than on the poster's
  // thread.
  asio::post(executor, [executor, task = std::move(task), name = std::move(name)]() mutable {
    spawn(executor, std::move(task), std::move(name));
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<void> run_blocking_erased(std::function<void()> work) {
  runtime_impl::BlockingWorkInitiation initiation{&work};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

namespace {

// A blocking call's end, shared between the task that runs it and the caller that may stop waiting.
struct AbandonableCall {
  std::atomic<bool> done{false};
  AsyncEvent ended;
};

Task<void> finish_abandonable(std::shared_ptr<AbandonableCall> call, std::function<void()> work) {
  co_await run_blocking_erased(std::move(work));
  call->done.store(true, std::memory_order_release);
  call->ended.set();
}

}  // namespace

Task<Status> run_blocking_abandonable_erased(std::function<void()> work) {
  auto call = std::make_shared<AbandonableCall>();
  spawn(co_await asio::this_coro::executor, finish_abandonable(call, std::move(work)), "blocking call");
  // The event may be set by a wake-up that a race then dropped, so the flag, not the event, says it ended.
  while (!call->done.load(std::memory_order_acquire)) {
    Status woken = co_await call->ended.wait();
    if (!woken) co_return woken;
  }
  co_return Status{};
}

}  // namespace detail

}  // namespace tavrin
