// Racing a task against a cancellation signal that is looked at first.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/cancellation.hpp"

namespace tavrin {

// The task's value, or nothing when `signal` fired first (or before the task started); the loser is
// cancelled and wound down before this returns.
template <class T>
Task<std::optional<T>> unless_fired(Task<T> task, CancellationSignal signal) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (signal.fired()) co_return std::nullopt;
  Task<void> fired = signal.wait();
  auto winner = co_await on_own_strand_when_bare(std::move(task) || std::move(fired));
  if (winner.index() == 1 || signal.fired()) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

}  // namespace tavrin
