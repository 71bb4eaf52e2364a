// Waiting on a coroutine from a thread outside the runtime: the main thread at start-up and shut-down, or
// a helper mode that starts a runtime of its own.
//
//   Result<MemoryRuntime> opened = block_on(app.executor(), open_memory_runtime(), "memory start-up step");
#pragma once

#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace tavrin {

// Runs `task` on `executor` and blocks the calling thread until it completes. Never call it on one of the
// executor's own threads. The promise is shared with the coroutine, so it outlives the wake-up of the waiter.
template <class T>
T block_on(const Executor& executor, Task<T> task, std::string name) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  spawn(executor, [](Task<T> inner, std::shared_ptr<std::promise<T>> out) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      out->set_value();
    } else {
      out->set_value(co_await std::move(inner));
    }
  }(std::move(task), done), std::move(name));
  return result.get();
}

}  // namespace tavrin
