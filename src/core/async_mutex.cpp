#include "core/async_mutex.hpp"

#include <algorithm>
#include <deque>
#include <vector>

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
  explicit State(int permits = 1) : PermitQueue(permits) {}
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

AsyncSemaphore::AsyncSemaphore(int permits) : state_(std::make_shared<AsyncMutex::State>(permits)) {}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  std::shared_ptr<AsyncMutex::State> state = state_;
  std::shared_ptr<AsyncEvent> waiter = state->take_or_enqueue();
  if (!waiter) co_return Permit(state);
  Status woken = co_await waiter->wait();
  if (!woken) {
    state->abandon(waiter);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return Permit(state);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (!state_->try_take()) return std::nullopt;
  return Permit(state_);
}

int AsyncSemaphore::available() const { return state_->available(); }

struct AsyncSharedMutex::State {
  struct Waiter {
    bool exclusive = false;
    bool granted = false;  // guarded by State::mutex
    AsyncEvent ready;
  };

  std::mutex mutex;
  int readers = 0;      // guarded by mutex
  bool writer = false;  // guarded by mutex
  std::deque<std::shared_ptr<Waiter>> waiters;  // guarded by mutex

  // Under mutex: hands the lock to the waiters at the front that can have it now.
  std::vector<std::shared_ptr<Waiter>> grant_locked() {
    std::vector<std::shared_ptr<Waiter>> woken;
    while (!waiters.empty() && !writer) {
      std::shared_ptr<Waiter>& next = waiters.front();
      if (next->exclusive) {
        if (readers > 0) break;
        writer = true;
      } else {
        ++readers;
      }
      next->granted = true;
      woken.push_back(std::move(next));
      waiters.pop_front();
      if (writer) break;
    }
    return woken;
  }

  void release(bool exclusive) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard guard(mutex);
      if (exclusive) {
        writer = false;
      } else {
        --readers;
      }
      woken = grant_locked();
    }
    for (const auto& waiter : woken) waiter->ready.set();
  }

  Task<void> acquire(std::shared_ptr<State> self, bool exclusive) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard guard(mutex);
      const bool free_now = waiters.empty() && !writer && (!exclusive || readers == 0);
      if (free_now) {
        if (exclusive) {
          writer = true;
        } else {
          ++readers;
        }
        co_return;
      }
      waiter = std::make_shared<Waiter>();
      waiter->exclusive = exclusive;
      waiters.push_back(waiter);
    }
    Status woken = co_await waiter->ready.wait();
    if (woken) co_return;
    bool granted = false;
    std::vector<std::shared_ptr<Waiter>> others;
    {
      std::lock_guard guard(self->mutex);
      granted = waiter->granted;
      if (!granted) {
        std::erase(waiters, waiter);
        // A writer leaving the front may let the readers behind it in.
        others = grant_locked();
      }
    }
    for (const auto& other : others) other->ready.set();
    if (granted) release(exclusive);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
};

AsyncSharedMutex::Lock& AsyncSharedMutex::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::exchange(other.state_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncSharedMutex::Lock::reset() {
  if (auto state = std::exchange(state_, nullptr)) state->release(exclusive_);
}

AsyncSharedMutex::AsyncSharedMutex() : state_(std::make_shared<State>()) {}

Task<AsyncSharedMutex::Lock> AsyncSharedMutex::lock_shared() {
  std::shared_ptr<State> state = state_;
  co_await state->acquire(state, false);
  co_return Lock(state, false);
}

Task<AsyncSharedMutex::Lock> AsyncSharedMutex::lock() {
  std::shared_ptr<State> state = state_;
  co_await state->acquire(state, true);
  co_return Lock(state, true);
}

std::optional<AsyncSharedMutex::Lock> AsyncSharedMutex::try_lock_shared() {
  std::lock_guard guard(state_->mutex);
  if (!state_->waiters.empty() || state_->writer) return std::nullopt;
  ++state_->readers;
  return Lock(state_, false);
}

}  // namespace tavrin
