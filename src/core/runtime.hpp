// The process's asynchronous runtime: one Boost.Asio io_context driven by a small thread pool, and the
// helpers every subsystem awaits with: time-outs, cancellation, events set from other threads, and
// blocking work moved off the runtime's threads.
//
//   tavrin::spawn(tavrin::Runtime::global().executor(), sync_mail(), "mail sync");
//   tavrin::Result<Page> page = co_await tavrin::with_timeout(fetch_page(url), 5s);  // code "timeout"
//   int n = tavrin::run_current_thread(count_rows());  // blocks until the coroutine completes
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T>;

// What a runtime keeps of its blocking threads. A burst of blocking work starts threads beyond the kept
// ones; each of those ends once it has waited `blocking_idle` for work, so a program that served a burst
// goes back to its idle size; the pool joins the ended ones when it is next handed work, stops or ends.
// Where an exception that escapes a task spawned on a runtime goes; empty: logged with the task's name.
using TaskErrorHandler = std::function<void(std::string_view name, std::string_view what)>;

struct RuntimeOptions {
  std::size_t blocking_threads_kept = 2;
  std::chrono::milliseconds blocking_idle{5000};
  TaskErrorHandler task_errors;
};

// An io_context run by a pool of threads (the "multi-thread runtime"), and beside it, when asked for,
// connection lanes: contexts of one thread each. A connection served on a lane runs its reads, its TLS,
// its handlers and its writes on that one thread, with no hand-off to another thread between them (on the
// shared pool every completion may wake another thread, which on a loaded machine costs more than the
// work); load spreads over the lanes by connection. Stopping joins the threads; the destructor stops.
class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `threads` threads (at least one) running the context, and `lanes` lanes; does nothing while
  // already running.
  void start(std::size_t threads, std::size_t lanes = 0);
  // Stops the context and joins its threads, and those of the blocking work it handed out once that work
  // has returned. Handlers not yet run are dropped. Safe to call twice and from one of the runtime's own
  // threads (that thread is left to finish on its own).
  void stop();
  bool running() const;

  Executor executor() const;
  boost::asio::io_context& context();

  // The process-wide runtime, started with default_threads() threads and as many lanes on first use and
  // stopped at exit.
  static Runtime& global();
  // Where a new connection accepted on `base` is served: the next of the process-wide runtime's lanes
  // when `base` runs on that runtime's pool, else `base` itself.
  static Executor connection_executor(const Executor& base);
  static std::size_t default_threads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A cancellation request that any thread may raise; copies share one state.
class CancelToken {
 public:
  CancelToken() = default;
  void cancel() const noexcept { source_.request_stop(); }
  bool cancelled() const noexcept { return source_.stop_requested(); }
  // For std::stop_callback registrations.
  std::stop_token stop_token() const noexcept { return source_.get_token(); }

 private:
  mutable std::stop_source source_;
};

// An auto-reset event: any thread may set it; one waiter at a time (a coroutine or a thread) consumes
// it. A set() with nobody waiting is remembered, so no wake-up is lost. Copies share one state.
class AsyncEvent {
 public:
  AsyncEvent();
  void set() const;
  // Completes once the event is set. An asio cancellation of the awaiting operation (a time-out around
  // it, say) ends the wait with an Error of code "cancelled". A set that wakes a wait which then loses a
  // race (`||`, with_timeout) in the same turn is dropped with it: code that waits again afterwards must
  // look at the condition itself rather than trust the event to still be set.
  Task<Status> wait() const;
  void wait_blocking() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

// The executor under the strands that wrap `executor`: the pool's own executor when `executor` is a strand
// of it (or a strand of such a strand), else `executor` itself. Make the strand of a new connection or task
// from this, not from the strand the caller happens to run on: a strand made from a strand is serialised
// with it, so everything made that way ends up on one core.
Executor pool_executor(const Executor& executor);
// A strand of its own on `executor`'s pool, never nested on a strand: a connection's or a task's steps run
// in order, beside those of every other strand.
Executor make_own_strand(const Executor& executor);
// Posts (or, as a continuation of the caller's own handler, defers) `handler` to `executor` from a thread
// that may be outside its context (a database thread, the blocking pool, an event's setter). The context
// does not shut down before the post has returned: asio wakes the context's thread only after it has
// queued the handler, so otherwise the handler could run, and its owner go on to destroy the context,
// while the poster is still signalling the wake-up.
void post_from_outside(const Executor& executor, std::move_only_function<void()> handler, bool continuation = false);

namespace runtime_impl {
class OutsidePosts;
}

// A completion that another thread will post into `executor`'s context later (a database call's, say), held
// from the moment the operation starts: the context does not shut down until it has been posted or the hold
// dropped. A task whose runtime is stopped and freed while such an operation runs elsewhere has its handler
// posted into the stopped context and freed with it, not posted into freed memory. Take it where the context
// is known to be alive: on its side, as the operation starts.
class OutsideCompletion {
 public:
  explicit OutsideCompletion(Executor executor);
  OutsideCompletion(OutsideCompletion&& other) noexcept;
  OutsideCompletion& operator=(OutsideCompletion&&) = delete;
  ~OutsideCompletion();

 private:
  friend void post_from_outside(OutsideCompletion hold, std::move_only_function<void()> handler, bool continuation);
  void release() noexcept;

  Executor executor_;
  runtime_impl::OutsidePosts* posts_ = nullptr;  // null once released
};
// Posts `handler` to the held executor as post_from_outside does, then releases the hold.
void post_from_outside(OutsideCompletion hold, std::move_only_function<void()> handler, bool continuation = false);

// Errors of the helpers below.
Error timeout_error();    // code "timeout"
Error cancelled_error();  // code "cancelled"

// Runs `task` detached on `executor`. An exception that escapes it goes to its runtime's task error
// handler (by default: logged with the task's name); it is never lost silently.
void spawn(const Executor& executor, Task<void> task, std::string name = "task");
// Like spawn(), but the task starts only once the caller has returned to its executor. spawn() begins a task
// at once on the calling thread when it can, so a loop that hands each request to a strand of its own
// would wait for the request's first suspension (and a request that computes first, for all of it) before
// it reads the next.
void spawn_posted(const Executor& executor, Task<void> task, std::string name = "task");


// Completes after `duration` on the awaiting coroutine's executor; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class U>
struct is_result<Result<U>> : std::true_type {};

// What with_timeout and with_cancel give for a task of T: a Result<U> task keeps its own type (its
// error and the time-out share one channel), anything else is wrapped in Result.
template <class T>
using guarded_result_t = std::conditional_t<is_result<T>::value, T, Result<T>>;

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

void run_current_thread_erased(Task<void> task);
Task<Status> with_timeout_erased(Task<void> task, std::chrono::steady_clock::duration limit);
Task<Status> with_cancel_erased(Task<void> task, CancelToken token);
Task<void> run_blocking_erased(std::function<void()> work);
Task<Status> run_blocking_abandonable_erased(std::function<void()> work);
Task<void> on_own_strand_erased(Task<void> task);
Task<void> await_on_erased(Executor executor, Task<void> task);

template <class R>
struct BlockingCall {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingCall<void> {
  std::exception_ptr error;
};

template <class R>
Task<R> await_blocking_call(std::function<void()> work, std::shared_ptr<BlockingCall<R>> call) {
  co_await run_blocking_erased(std::move(work));
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

template <class T>
Task<guarded_result_t<T>> guard_with(Task<T> task, auto run_guarded) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await run_guarded(std::move(task));
  } else {
    std::optional<T> out;
    Status status = co_await run_guarded(store_into(std::move(task), &out));
    if (!status) co_return std::unexpected(std::move(status).error());
    co_return std::move(*out);
  }
}

}  // namespace detail

// Runs `task` on a fresh io_context driven by the calling thread (the "current-thread runtime") and
// returns its value once it completes; an exception from the task is rethrown here.
template <class T>
T run_current_thread(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::run_current_thread_erased(std::move(task));
  } else {
    std::optional<T> out;
    detail::run_current_thread_erased(detail::store_into(std::move(task), &out));
    return std::move(*out);
  }
}

// Runs `task` on `executor` (a strand, say) and resumes the caller with its value once it has ended; a
// cancellation of the caller is passed on to it. Use this, not co_spawn(executor, task, use_awaitable):
// asio passes a cancellation on to another executor with a pointer into the caller's cancellation slot,
// so one that meets the task's end runs after the caller has resumed and let the slot go, in freed memory.
template <class T>
Task<T> await_on(Executor executor, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::await_on_erased(std::move(executor), std::move(task));
  } else {
    std::optional<T> out;
    co_await detail::await_on_erased(std::move(executor), detail::store_into(std::move(task), &out));
    co_return std::move(*out);
  }
}

// Runs `task` on a strand of its own when the caller runs on a pool's bare executor (no strand; a lane's
// one thread needs none), else in place. For an asio operation that starts several branches and registers
// with its caller only after (`||`, a parallel group): on a bare executor of several threads a branch can
// end on another thread, and the caller resume and go on, while the operation is still starting the
// others, which then write into freed memory. On a strand the start and the ends keep their order.
template <class T>
Task<T> on_own_strand_when_bare(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::on_own_strand_erased(std::move(task));
  } else {
    std::optional<T> out;
    co_await detail::on_own_strand_erased(detail::store_into(std::move(task), &out));
    co_return std::move(*out);
  }
}

// Awaits `task` for at most `limit`. On expiry the task is cancelled (asio cancellation) and, once it
// has wound down, the result is timeout_error().
template <class T>
Task<detail::guarded_result_t<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  return detail::guard_with(std::move(task), [limit](Task<void> erased) {
    return detail::with_timeout_erased(std::move(erased), limit);
  });
}

// Awaits `task` until `token` is cancelled; then the task is cancelled and the result is
// cancelled_error(). A token cancelled beforehand ends at once without running the task.
template <class T>
Task<detail::guarded_result_t<T>> with_cancel(Task<T> task, CancelToken token) {
  return detail::guard_with(std::move(task), [token](Task<void> erased) {
    return detail::with_cancel_erased(std::move(erased), token);
  });
}

// Runs blocking `fn` on the blocking threads of the awaiting coroutine's runtime (or run_current_thread)
// and resumes the coroutine with its value (or its exception). The runtime's own threads keep serving
// other work meanwhile; the runtime's end waits for `fn` to return. The call cannot be interrupted: a
// cancellation waits for `fn` to return.
// Name a capturing lambda before the co_await (`auto work = [s] {...}; co_await run_blocking(std::move(work));`):
// GCC 12 destroys a lambda or aggregate temporary created inside a co_await expression twice.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  auto shared_fn = std::make_shared<F>(std::move(fn));
  std::function<void()> work = [call, shared_fn] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared_fn)();
      } else {
        call->value.emplace((*shared_fn)());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
  };
  return detail::await_blocking_call(std::move(work), std::move(call));
}

// Runs blocking `fn` on the blocking threads like run_blocking, but in a task of its own whose answer the
// caller awaits: a time-out or a cancellation around the caller ends the wait at once (its error), where
// run_blocking would wait for `fn` to return. `fn` still runs to its end, the runtime's end waits for it,
// and a late answer is dropped. For calls that cannot be interrupted and may hang, a name lookup above all.
// An exception from `fn` comes back as its error.
template <class T>
Task<Result<T>> run_blocking_abandonable(std::function<Result<T>()> fn) {
  auto answer = std::make_shared<std::optional<Result<T>>>();
  std::function<void()> work = [answer, fn = std::move(fn)] {
    try {
      answer->emplace(fn());
    } catch (const std::exception& e) {
      answer->emplace(fail(e.what()));
    } catch (...) {
      answer->emplace(fail("the blocking call failed"));
    }
  };
  Status answered = co_await detail::run_blocking_abandonable_erased(std::move(work));
  if (!answered) co_return std::unexpected(std::move(answered).error());
  co_return std::move(**answer);
}

}  // namespace tavrin
