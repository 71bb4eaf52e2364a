#include "core/async_mutex.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin {

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  // Waiters in arrival order. Releasing hands the mutex straight to the first one, so `locked` stays
  // true and nobody can slip in between.
  std::deque<std::shared_ptr<AsyncEvent>> waiters;

  void release() {
    std::shared_ptr<AsyncEvent> next;
    {
      std::lock_guard guard(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    next->set();
  }

  // Enqueues a waiter unless the mutex is free, in which case it is taken and nullptr answered.
  std::shared_ptr<AsyncEvent> take_or_enqueue() {
    std::lock_guard guard(mutex);
    if (!locked) {
      locked = true;
      return nullptr;
    }
    auto waiter = std::make_shared<AsyncEvent>();
    waiters.push_back(waiter);
    return waiter;
  }
};

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void AsyncMutex::Lock::reset() {
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

Task<AsyncMutex::Lock> AsyncMutex::lock() {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<AsyncEvent> waiter = state->take_or_enqueue();
  if (!waiter) co_return Lock(state);
  Status woken = co_await waiter->wait();
  if (!woken) {
    bool handed_over = false;
    {
      std::lock_guard guard(state->mutex);
      auto found = std::find(state->waiters.begin(), state->waiters.end(), waiter);
      if (found != state->waiters.end()) {
        state->waiters.erase(found);
      } else {
        handed_over = true;  // released to us just as the wait was cancelled
      }
    }
    if (handed_over) state->release();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return Lock(state);
}

AsyncMutex::Lock AsyncMutex::lock_blocking() {
  std::shared_ptr<AsyncEvent> waiter = state_->take_or_enqueue();
  if (waiter) waiter->wait_blocking();
  return Lock(state_);
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
  std::lock_guard guard(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Lock(state_);
}

}  // namespace tavrin
