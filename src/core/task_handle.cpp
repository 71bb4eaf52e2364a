#include "core/task_handle.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin {

namespace asio = boost::asio;

namespace runtime_impl {
void report_task_error(const Executor& executor, std::string_view name, const std::exception_ptr& error);
std::string describe_exception(const std::exception_ptr& error);
}

struct TaskHandle::State {
  explicit State(const Executor& executor) : strand(asio::make_strand(pool_executor(executor))) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::mutex mutex;
  bool finished = false;
  std::optional<std::string> failure;  // guarded by mutex
  std::vector<AsyncEvent> joiners;

  void finish(std::optional<std::string> failed) {
    std::vector<AsyncEvent> waiting;
    {
      std::lock_guard guard(mutex);
      finished = true;
      failure = std::move(failed);
      waiting.swap(joiners);
    }
    for (const AsyncEvent& joiner : waiting) joiner.set();
  }
};

namespace {

bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  asio::dispatch(state_->strand, [state = state_] {
    bool done = false;
    {
      std::lock_guard guard(state->mutex);
      done = state->finished;
    }
    if (!done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

std::optional<std::string> TaskHandle::failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard guard(state_->mutex);
  return state_->failure;
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard guard(state_->mutex);
  return state_->finished;
}

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  AsyncEvent done;
  {
    std::lock_guard guard(state_->mutex);
    if (state_->finished) co_return;
    state_->joiners.push_back(done);
  }
  (void)co_await done.wait();
}

void TaskHandle::join_blocking() const {
  if (!state_) return;
  AsyncEvent done;
  {
    std::lock_guard guard(state_->mutex);
    if (state_->finished) return;
    state_->joiners.push_back(done);
  }
  done.wait_blocking();
}

TaskHandle spawn_with_handle(const Executor& executor, Task<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>(executor);
  auto on_done = [state, name = std::move(name)](std::exception_ptr error) {
    std::optional<std::string> failed;
    if (error && is_abort(error)) {
      failed = "task was aborted";
    } else if (error) {
      runtime_impl::report_task_error(state->strand.get_inner_executor(), name, error);
      failed = runtime_impl::describe_exception(error);
    }
    state->finish(std::move(failed));
    // The coroutine unwinds on the strand after this handler returns, and that unwinding still reaches the
    // cancellation handler kept in `state->signal`. A joiner woken above may drop its handle at once on another
    // thread, so the last reference held here goes only in the strand's next turn, once the unwinding is done.
    asio::post(state->strand, [keep = state] {});
  };
  asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
  return TaskHandle(state);
}

}  // namespace tavrin
