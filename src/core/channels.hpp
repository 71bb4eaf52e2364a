// Channels between coroutines (and threads): a one-shot channel (one value, one sender, one receiver;
// each side learns when the other is gone), a bounded first-in-first-out queue whose put never waits, and
// an unbounded queue that one owner holds for both ends and closes.
//
//   auto [sender, receiver] = make_one_shot<Reply>();
//   spawn(executor, work(std::move(sender)));           // sender.send(reply) when done
//   std::optional<Reply> reply = co_await receiver.receive();  // none when the work ended without one
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace tavrin {

namespace channel_detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  AsyncEvent changed;
};

}  // namespace channel_detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<channel_detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->changed.set();
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->changed.set();
  }
  std::shared_ptr<channel_detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<channel_detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nothing once the sender went away without one.
  Task<std::optional<T>> receive() {
    auto state = state_;
    while (state) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) co_return std::move(state->value);
        if (!state->sender_alive) co_return std::nullopt;
      }
      Status woken = co_await state->changed.wait();
      if (!woken) co_return std::nullopt;
    }
    co_return std::nullopt;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }
  std::shared_ptr<channel_detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<channel_detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

enum class PutOutcome { accepted, full, closed };

namespace channel_detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  AsyncEvent changed;
};

}  // namespace channel_detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<channel_detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed.set();
  }

  // Never waits: the item is refused when the queue is full or its receiver is gone.
  PutOutcome try_put(T item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return PutOutcome::closed;
    if (state_->items.size() >= state_->capacity) return PutOutcome::full;
    state_->items.push_back(std::move(item));
    state_->changed.set();
    return PutOutcome::accepted;
  }

 private:
  std::shared_ptr<channel_detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<channel_detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  ~QueueReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }

  // The oldest item; nothing once the sender is gone and the queue is empty.
  Task<std::optional<T>> take() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          std::optional<T> item(std::move(state->items.front()));
          state->items.pop_front();
          co_return item;
        }
        if (!state->sender_alive) co_return std::nullopt;
      }
      Status woken = co_await state->changed.wait();
      if (!woken) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<channel_detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// First in, first out, without a bound: any thread pushes, one coroutine at a time pops. Closing refuses
// later pushes; what was queued before is still popped unless the close drops it.
//
// An owner that waits on the queue and on something else at once (another task's end, a deadline) hands
// the queue its own wake-up event: every push and close sets it, and the owner takes with try_pop() and
// waits on the event between rounds. A pop() raced against something else could take an item and lose
// it when it loses the race; the event wait loses nothing.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue() = default;
  explicit AsyncQueue(AsyncEvent wake) : ready_(std::move(wake)) {}

  // False once the queue is closed.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.set();
    return true;
  }
  void close(bool drop_queued = false) {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (drop_queued) dropped.swap(items_);
    }
    ready_.set();
  }
  // The oldest item, without waiting; nothing while the queue is empty.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }
  // Closed with nothing left to pop: no item will come any more.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  // The oldest item; nothing once the queue is closed and empty, or when the wait is aborted.
  Task<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> item(std::move(items_.front()));
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      Status woken = co_await ready_.wait();
      if (!woken) co_return std::nullopt;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  AsyncEvent ready_;
};

}  // namespace tavrin
