// A value read and replaced from any thread: `get` hands a copy, `set` replaces it, `with` runs a read or
// an update under the lock. A value swapped out is destroyed after the lock is let go, so a closure's
// captures never end while another thread waits on it. Nothing that waits or takes another lock belongs
// in a `with` body: call what `get` returned instead. What a body returns is handed out as a copy.
//
//   LockedValue<std::function<void()>> listener;
//   listener.set([] { notify(); });
//   if (auto call = listener.get()) call();
//   counts.with([](Counts& counts) { ++counts.sent; });
#pragma once

#include <mutex>
#include <utility>

namespace tavrin {

template <typename T>
class LockedValue {
 public:
  LockedValue() = default;
  explicit LockedValue(T value) : value_(std::move(value)) {}

  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      using std::swap;
      swap(value_, value);
    }
    // `value` now holds the old one, destroyed here, outside the lock.
  }

  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  template <typename Fn>
  auto with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tavrin
