// A detached task that can be aborted and awaited: what a long-running server loop is kept as.
//
//   TaskHandle serving = spawn_with_handle(executor, serve(listener), "routing server");
//   serving.abort();             // cancels the operation the task is suspended in
//   co_await serving.join();     // until it has unwound
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"

namespace tavrin {

class TaskHandle {
 public:
  struct State;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  // Emits a terminal cancellation into the task: the asio operation it awaits ends with
  // operation_aborted. Harmless after the task has finished. An empty handle ignores it.
  void abort() const;
  bool finished() const;
  // Once finished: none for a normal end, else what ended it (an exception's text, or "task was aborted").
  std::optional<std::string> failure() const;
  // Completes once the task has finished (at once for an empty handle).
  Task<void> join() const;
  void join_blocking() const;

 private:
  std::shared_ptr<State> state_;
};

// Like spawn(), and answers a handle. The task runs on a strand of its own on `executor`'s pool (never
// nested on a strand `executor` may be), so the abort reaches it without racing its own steps. Aborting is a normal end: an operation_aborted escaping the
// task is not reported as a failure; any other exception is, as with spawn().
TaskHandle spawn_with_handle(const Executor& executor, Task<void> task, std::string name = "task");

}  // namespace tavrin
