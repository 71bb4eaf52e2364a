// The database handle: one SQLite connection owned by a thread of its own. Callers send closures
// that run there one at a time, in the order sent, and await (or block on) their results; the
// connection never leaves its thread. Copies of a handle share the thread; when the last copy is
// gone (or close() is called) the thread finishes the queued closures, closes the connection and ends.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(auto count, co_await db.call([](Connection& c) {
//     return c.query_int64("SELECT count(*) FROM t");
//   }));
//
// GCC 12 destroys a temporary closure twice when it sits inside a co_await expression and has
// captures with destructors (a std::string by value): name such a closure first and move it in.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"

namespace tavrin::database {

// The error of a call whose connection thread has ended: "ConnectionClosed", code "connection_closed".
Error connection_closed_error();

// The error of a call whose closure threw: "database closure threw: <the exception's what()>", code
// "closure_threw".
Error closure_threw_error(const std::exception_ptr& thrown);

// A failed call's message as the handles show it: Error("<message>"), the message byte for byte.
std::string failed_call_text(std::string_view message);

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

class DatabaseHandle {
 public:
  // Starts the thread, opens `path` on it with `flags` and returns once the open has finished:
  // the handle, or SQLite's open error.
  [[nodiscard]] static Result<DatabaseHandle> open(std::string path, int flags = default_open_flags());

  // Runs `fn(Connection&)` (which returns a Result) on the connection's thread and completes on the
  // awaiting coroutine's executor. A call that cannot be queued fails with connection_closed_error(); one
  // whose closure throws, with closure_threw_error() (run_closure).
  template <class F>
  auto call(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    return call_kept(std::string(), std::move(fn));
  }

  // The same for a write that lives nowhere but in this database (a user's choice no file holds): a timed
  // close still runs it past its first limit, within its drain limit, and names `what` when it must give
  // it up. An empty `what` is a plain call().
  template <class F>
  auto call_kept(std::string what, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "a database closure returns a Result");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [](auto handler, std::shared_ptr<Owner> owner, std::string what, F fn) {
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          // This thread keeps nothing of the caller's context once the completion may run there: the
          // caller may finish and destroy that context at once. So the tracked executor travels with the
          // completion and is released on the caller's thread, and the completion is posted to the bare
          // untracked executor and enters the caller's own (a strand, say) only from there: a copy of a
          // strand dropped on the connection's thread would touch the context's strand service, a bare
          // executor touches nothing. The hold, taken here where the context is alive, keeps it from
          // shutting down before the completion is posted: a task whose runtime is stopped and freed while
          // its call runs (one nobody awaits) is freed with the stopped context, not posted into freed memory.
          OutsideCompletion hold(
              pool_executor(boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked)));
          Owner& queue = *owner;
          post_job(queue, [handler = std::move(handler), fn = std::move(fn), work = std::move(work),
                           owner = std::move(owner), hold = std::move(hold)](Connection* conn) mutable {
            R result = run_closure<R>(conn, fn);
            // This job's copy of the handle goes with the completion: a closure that drops the last other
            // copy leaves the join of this thread to the caller's.
            post_from_outside(std::move(hold), [handler = std::move(handler), result = std::move(result),
                                                work = std::move(work), owner = std::move(owner)]() mutable {
              const Executor held = std::move(work);
              boost::asio::dispatch(held, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
              });
            });
          }, std::move(what));
        },
        boost::asio::use_awaitable, owner_, std::move(what), std::move(fn));
  }

  // The same, waiting on the calling thread. Refused on the connection's own thread, where it
  // would wait for itself.
  template <class F>
  auto call_blocking(F fn) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "a database closure returns a Result");
    std::optional<R> out;
    auto run = [&](Connection* conn) { out.emplace(run_closure<R>(conn, fn)); };
    if (!run_and_wait(owner_, run)) return R(std::unexpected(own_thread_error()));
    return std::move(*out);
  }

  // Lets the queued closures finish, then closes the connection, joins its thread and reports SQLite's
  // answer. Later calls fail with connection_closed_error(); a second close reports the first's result.
  // The attached readers close with it. Refused on the connection's own thread.
  [[nodiscard]] Status close();
  // The same, waiting at most `limit` (the quit's, which a closure that never returns or a long queue must
  // not outlast). Past it, the closures that have not started are answered connection_closed_error() and
  // never run, and the answer, of code "timeout", counts them; what earlier closures committed stays in the
  // file. The thread is left to end when the running closure does (a later close() joins it).
  // The calls made with call_kept() are refused only past a further `drain` after `limit`, and the
  // answer names those given up. Both are measured on the caller's `clock`.
  [[nodiscard]] Status close(std::chrono::steady_clock::duration limit,
                             std::chrono::steady_clock::duration drain = std::chrono::steady_clock::duration::zero(),
                             const Clock& clock = real_clock());

  // Runs `fn` as call() does, awaiting its answer at most `limit`: past it the answer is an error of code
  // "timeout" that counts the closures still queued, and `fn` still runs in its turn.
  template <class F>
  auto call_within(std::chrono::steady_clock::duration limit, F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
    // The task keeps its own copy of the handle: the one it is called on may be a temporary.
    return answer_within(owner_, limit, std::move(fn));
  }

  // Runs `fn` as call() does, for a read its caller may give up on: an asio cancellation of the awaiting
  // operation (a time-out around it) ends the wait at once with an error of code "cancelled". A closure not
  // started by then never runs; a running one has its statements interrupted (SQLite's "interrupted") and
  // its answer dropped, so the calls queued behind it are not held up. Only this closure is watched: a call
  // that starts after it is never interrupted on its behalf.
  template <class F>
  auto call_abandonable(F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
    return answer_unless_abandoned(owner_, std::move(fn));
  }

  // Read connections on the same file, each on a thread of its own, for reads that may run beside this
  // connection's queue and beside each other. The opener attaches them before it hands the handle out;
  // every copy sees them, and they end with the handle.
  void attach_readers(std::vector<DatabaseHandle> readers);
  [[nodiscard]] std::vector<DatabaseHandle> readers() const;

  // True once the thread no longer takes closures.
  bool closed() const;

 private:
  struct Owner;
  explicit DatabaseHandle(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

  using Job = std::move_only_function<void(Connection*)>;
  // `fn(*conn)`, or connection_closed_error() without a connection. A closure that throws is answered
  // closure_threw_error() and the transaction it left open is rolled back: the exception must neither end
  // the connection's thread nor leave the next closures inside a transaction they did not begin.
  template <class R, class F>
  static R run_closure(Connection* conn, F& fn) {
    if (!conn) return R(std::unexpected(connection_closed_error()));
    try {
      return R(fn(*conn));
    } catch (...) {
      return R(std::unexpected(abandon_closure(*conn, std::current_exception())));
    }
  }
  // Rolls back what a closure that threw left open and says what it threw.
  static Error abandon_closure(Connection& conn, const std::exception_ptr& thrown);
  // Queues `job`; when the thread is gone it runs `job(nullptr)` at once instead. A non-empty `kept` is
  // what a timed close names when it gives the job up (call_kept()).
  static void post_job(Owner& owner, Job job, std::string kept = {});
  // Queues `fn` and blocks until it has run; false (nothing run) on the connection's own thread. It keeps
  // a copy of the handle meanwhile, so that `fn` dropping the last other one leaves the join to the caller.
  static bool run_and_wait(std::shared_ptr<Owner> owner, std::function<void(Connection*)> fn);
  static Error own_thread_error();
  // "the database did not finish its queued calls within <n> ms: <m> calls were not written", code "timeout".
  static Error unfinished_error(Owner& owner, std::chrono::steady_clock::duration limit);

  // A call's answer, shared by the job that fills it and the task that waits for it.
  template <class R>
  struct Answer {
    std::mutex mutex;
    std::optional<R> value;  // guarded by mutex
    AsyncEvent done;
    std::atomic<bool> abandoned{false};  // the waiter gave up (abandonable calls only)
  };

  template <class F>
  static auto answer_within(std::shared_ptr<Owner> owner, std::chrono::steady_clock::duration limit, F fn)
      -> Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "a database closure returns a Result");
    auto answer = std::make_shared<Answer<R>>();
    // The job holds no copy of the handle: it may be the last one, dropped on this thread.
    post_job(*owner, [answer, fn = std::move(fn)](Connection* conn) mutable {
      R result = run_closure<R>(conn, fn);
      {
        std::lock_guard lock(answer->mutex);
        answer->value.emplace(std::move(result));
      }
      answer->done.set();
    });
    Task<Status> waiting = with_timeout(answer->done.wait(), limit);
    (void)co_await std::move(waiting);
    {
      std::lock_guard lock(answer->mutex);
      if (answer->value) co_return std::move(*answer->value);
    }
    co_return R(std::unexpected(unfinished_error(*owner, limit)));
  }
  // While `fn` runs, its statements stop with SQLITE_INTERRUPT once `abandoned` is set; the watch ends with it.
  static void watch_abandonment(Connection& conn, const std::atomic<bool>* abandoned);
  static Error abandoned_error();

  template <class F>
  static auto answer_unless_abandoned(std::shared_ptr<Owner> owner, F fn)
      -> Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "a database closure returns a Result");
    auto answer = std::make_shared<Answer<R>>();
    // The job holds no copy of the handle: it may be the last one, dropped on this thread.
    post_job(*owner, [answer, fn = std::move(fn)](Connection* conn) mutable {
      std::optional<R> result;
      if (answer->abandoned.load()) {
        result.emplace(std::unexpected(abandoned_error()));
      } else if (!conn) {
        result.emplace(run_closure<R>(conn, fn));
      } else {
        watch_abandonment(*conn, &answer->abandoned);
        result.emplace(run_closure<R>(conn, fn));
        watch_abandonment(*conn, nullptr);
      }
      {
        std::lock_guard lock(answer->mutex);
        answer->value.emplace(std::move(*result));
      }
      answer->done.set();
    });
    Task<Status> waiting = answer->done.wait();
    Status waited = co_await std::move(waiting);
    std::lock_guard lock(answer->mutex);
    if (answer->value) co_return std::move(*answer->value);
    answer->abandoned.store(true);
    co_return R(std::unexpected(waited ? abandoned_error() : std::move(waited).error()));
  }

  // `deadline` and `drain` are on `clock`, which only a close without a deadline may leave out.
  Status close_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                     std::chrono::steady_clock::duration drain = std::chrono::steady_clock::duration::zero(),
                     const Clock* clock = nullptr);

  std::shared_ptr<Owner> owner_;
};

}  // namespace tavrin::database
