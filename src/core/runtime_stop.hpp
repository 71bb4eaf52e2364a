// A runtime's stop that its caller can stop waiting for: blocking work handed out by the runtime may not
// end (a read that never returns), and a process that is done must not hang on it.
//
//   RuntimeStop stopping(runtime);
//   if (!stopping.wait_for(1s)) std::_Exit(code);  // what still runs ends with the process
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/runtime.hpp"

namespace tavrin {

class RuntimeStop {
 public:
  // Starts `runtime.stop()` on a thread of its own.
  explicit RuntimeStop(Runtime& runtime);
  // Starts `stop` on a thread of its own (the process-wide runtime's end, say).
  explicit RuntimeStop(std::function<void()> stop);
  // Waits for the stop to end.
  ~RuntimeStop();
  RuntimeStop(const RuntimeStop&) = delete;
  RuntimeStop& operator=(const RuntimeStop&) = delete;

  // Whether the stop, the runtime's blocking work included, has ended within `limit`.
  bool wait_for(std::chrono::steady_clock::duration limit);

 private:
  std::promise<void> stopped_;
  std::future<void> done_;
  std::thread thread_;
};

// Returns once `stop` has ended; when `limit` passes first, runs `give_up` (to say so and end what must not
// outlive the process) and ends the process with `code` at once, leaving what still runs to its end.
void stop_or_exit(std::function<void()> stop, std::chrono::steady_clock::duration limit, int code,
                  const std::function<void()>& give_up);

}  // namespace tavrin
