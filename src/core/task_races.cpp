#include "core/runtime.hpp"

#include "core/runtime_lane.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// The task forms that run a task elsewhere or race it: on this thread, on another executor, on a strand of
// its own, against a deadline or a cancel token.
namespace tavrin {

namespace asio = boost::asio;

namespace detail {

void run_current_thread_erased(Task<void> task) {
  asio::io_context context;
  // Other threads post completions here (blocking work, events). A post that finds this thread asleep on
  // the context's condition variable signals it only after letting go of the lock, so this thread could
  // finish, return and destroy the context before that signal lands. With the reactor in place (which
  // any timer brings) this thread sleeps in it instead, and a post wakes it while still holding the lock.
  asio::steady_timer reactor_in_place(context);
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  context.run();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("coroutine stalled: nothing left that could resume it");
}

namespace {

// The guarded task's leg of a race. asio's `||` waits for the first leg to succeed, so a task that threw
// would leave the race to its other leg (the deadline, the cancel token) and its failure would turn into a
// time-out, or into no end at all: the leg ends normally instead, and the race rethrows what it caught.
Task<void> caught_leg(Task<void> task, std::exception_ptr& error) {
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
}

Task<void> finished_leg(Task<void> task, bool& finished, std::exception_ptr& error) {
  co_await caught_leg(std::move(task), error);
  finished = true;
}

// The deadline of a race. Cancelled because the task finished, it ends quietly: most guarded tasks win,
// and a thrown cancellation costs more than many of them do. Cancelled from outside, it throws as the
// timer's own wait does.
Task<void> deadline_leg(asio::steady_timer& timer, const bool& finished) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec && !finished) throw boost::system::system_error(ec);
}

Task<Status> timeout_race(Task<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Both legs run on this executor (a strand or a lane when the caller's is shared), so the flag needs no
  // lock. `||` cancels the loser and waits for it to wind down, so nothing outlives this frame.
  bool finished = false;
  std::exception_ptr error;
  auto winner = co_await (finished_leg(std::move(task), finished, error) || deadline_leg(timer, finished));
  if (winner.index() == 1) co_return std::unexpected(timeout_error());
  if (error) std::rethrow_exception(error);
  co_return Status{};
}

}  // namespace

Task<void> await_on_erased(Executor executor, Task<void> task) {
  // The caller's cancellation is handed to the task's executor and emitted there, in order with the task's
  // own steps; the signal is shared with each hand-over, so one that arrives after the task has ended
  // finds it still alive.
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([forward, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [forward, type] { forward->emit(type); });
    });
  }
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
  } catch (...) {
    error = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (error) std::rethrow_exception(error);
}

Task<void> on_own_strand_erased(Task<void> task) {
  const Executor executor = co_await asio::this_coro::executor;
  // A lane's one thread keeps the order by itself.
  if (!(pool_executor(executor) == executor) || runs_on_runtime_lane(executor)) {
    co_await std::move(task);
    co_return;
  }
  co_await await_on_erased(asio::make_strand(executor), std::move(task));
}

// asio's `||` registers its cancellation handler with the caller only after it has started both branches,
// so a race runs on a strand of its own when its caller is on the bare pool.
Task<Status> serialised_race(Task<Status> race) { return on_own_strand_when_bare(std::move(race)); }

Task<Status> with_timeout_erased(Task<void> task, std::chrono::steady_clock::duration limit) {
  return serialised_race(timeout_race(std::move(task), limit));
}

}  // namespace detail

namespace runtime_impl {

struct SetEventOnStop {
  AsyncEvent event;
  void operator()() const { event.set(); }
};

// Lives outside the coroutine frame: GCC 12 mishandles the lifetime of a stop_callback built in one.
struct CancelWatch {
  AsyncEvent cancelled;
  std::optional<std::stop_callback<SetEventOnStop>> on_cancel;
};

Task<Status> run_until_cancelled(Task<void> task, CancelToken token, std::shared_ptr<CancelWatch> watch) {
  using namespace asio::experimental::awaitable_operators;
  if (token.cancelled()) co_return std::unexpected(cancelled_error());
  std::exception_ptr error;
  auto winner = co_await (detail::caught_leg(std::move(task), error) || watch->cancelled.wait());
  if (winner.index() == 1) co_return std::unexpected(cancelled_error());
  if (error) std::rethrow_exception(error);
  co_return Status{};
}

}  // namespace runtime_impl

namespace detail {

Task<Status> with_cancel_erased(Task<void> task, CancelToken token) {
  auto watch = std::make_shared<runtime_impl::CancelWatch>();
  watch->on_cancel.emplace(token.stop_token(), runtime_impl::SetEventOnStop{watch->cancelled});
  return serialised_race(runtime_impl::run_until_cancelled(std::move(task), std::move(token), std::move(watch)));
}

}  // namespace detail

}  // namespace tavrin
