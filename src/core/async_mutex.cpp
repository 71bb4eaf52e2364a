#include "core/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin {

std::shared_ptr<AsyncEvent> PermitQueue::take_or_enqueue() {
  std::lock_guard guard(mutex_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return nullptr;
  }
  auto waiter = std::make_shared<AsyncEvent>();
  waiters_.push_back(waiter);
  return waiter;
}

bool PermitQueue::try_take() {
  std::lock_guard guard(mutex_);
  if (free_ == 0 || !waiters_.empty()) return false;
  --free_;
  return true;
}

void PermitQueue::release() {
  std::shared_ptr<AsyncEvent> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->set();
}

void PermitQueue::abandon(const std::shared_ptr<AsyncEvent>& waiter) {
  bool handed_over = false;
  {
    std::lock_guard guard(mutex_);
    auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (found != waiters_.end()) {
      waiters_.erase(found);
    } else {
      handed_over = true;
    }
  }
  if (handed_over) release();
}

int PermitQueue::available() {
  std::lock_guard guard(mutex_);
  return free_;
}

// The mutex is the one permit.
struct AsyncMutex::State : PermitQueue {
  State() : PermitQueue(1) {}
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
    state->abandon(waiter);  // a lock handed over meanwhile goes on to the next waiter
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
  if (!state_->try_take()) return std::nullopt;
  return Lock(state_);
}

}  // namespace tavrin
