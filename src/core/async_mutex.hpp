// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread, so it
// may be held across a co_await (which a std::mutex must never be). Waiters get it in arrival order.
//
//   tavrin::AsyncMutexed<RoutingState> state;
//   auto routing = co_await state.lock();   // routing->port ...; released when `routing` goes away
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace tavrin {

// The bookkeeping of a fixed number of permits taken in arrival order: a returned permit goes straight to
// the first waiter, so nobody can slip in between. Thread-safe.
class PermitQueue {
 public:
  explicit PermitQueue(int permits) : free_(permits) {}
  PermitQueue(const PermitQueue&) = delete;
  PermitQueue& operator=(const PermitQueue&) = delete;

  // Takes a permit when one is free and nobody waits (nullptr answered); otherwise enqueues a waiter,
  // set once a permit is handed to it.
  std::shared_ptr<AsyncEvent> take_or_enqueue();
  // Takes a permit only when that needs no wait.
  bool try_take();
  void release();
  // A waiter that gave up: out of the queue, or, when a permit was handed to it meanwhile, the permit
  // goes on to the next one.
  void abandon(const std::shared_ptr<AsyncEvent>& waiter);
  int available();

 private:
  std::mutex mutex_;
  int free_;                                         // guarded by mutex_
  std::deque<std::shared_ptr<AsyncEvent>> waiters_;  // guarded by mutex_
};

class AsyncMutex {
 public:
  struct State;

  // Holding a Lock is owning the mutex; destroying (or reset()) releases it. Movable, not copyable.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Lock(Lock&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { reset(); }
    void reset();
    bool owns() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the mutex is ours. Cancelling the wait (a time-out around it) throws
  // boost::system::system_error with asio's operation_aborted, like any cancelled asio operation.
  Task<Lock> lock();
  // For threads outside the runtime; never call it on a runtime thread while a coroutine holds it.
  Lock lock_blocking();
  std::optional<Lock> try_lock();

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore for coroutines: permits are handed out in arrival order and come back when the
// Permit goes away.
class AsyncSemaphore {
 public:
  using Permit = AsyncMutex::Lock;

  explicit AsyncSemaphore(int permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Cancelling the wait throws operation_aborted, as AsyncMutex::lock does.
  Task<Permit> acquire();
  std::optional<Permit> try_acquire();
  int available() const;

 private:
  std::shared_ptr<AsyncMutex::State> state_;
};

// A reader-writer lock for coroutines, fair in arrival order: a writer that waits holds back the readers
// that come after it, so a stream of readers cannot starve it. Held across co_awaits by design.
class AsyncSharedMutex {
 public:
  struct State;

  class Lock {
   public:
    Lock() = default;
    Lock(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    Lock(Lock&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), exclusive_(other.exclusive_) {}
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { reset(); }
    void reset();
    bool owns() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  AsyncSharedMutex();
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  // Cancelling either wait throws operation_aborted.
  Task<Lock> lock_shared();
  Task<Lock> lock();
  std::optional<Lock> try_lock_shared();

 private:
  std::shared_ptr<State> state_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class AsyncMutexed {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.reset(); }

   private:
    AsyncMutex::Lock lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard> lock() {
    AsyncMutex::Lock held = co_await mutex_.lock();
    co_return Guard(std::move(held), &value_);
  }
  Guard lock_blocking() { return Guard(mutex_.lock_blocking(), &value_); }
  std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tavrin
