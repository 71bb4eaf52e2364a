// Running a task on a runtime of the test's own and waiting for its value on the test's thread: for work
// that outlives the task (a probe given up on, a detached job), which a run_current_thread would wait for,
// since its context ends only when nothing is left in it.
//
//   Runtime runtime;
//   runtime.start(1);
//   std::optional<int> got = test::run_on(runtime, await_within(probe(), 20ms, clock));
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace tavrin::test {

// The task's value (or its exception, rethrown here) once it has run on `runtime`'s pool.
template <class T>
T run_on(Runtime& runtime, Task<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace tavrin::test
