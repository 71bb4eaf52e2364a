// The model supervisor process mode (`Tavrin --model-supervisor <server> <arguments...>`): runs one local
// model server contained in a job of its own and stops the server's whole process tree when the owner
// (the desktop process) lets go of the supervisor's standard input, dies, or signals the supervisor,
// or when the server exits by itself. Exit codes: 0 stopped cleanly, 1 a failure (printed on standard
// error, which is the server's log file), 2 no server program given.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "core/owned_threads.hpp"
#include "core/runtime.hpp"
#include "model_supervisor/timings.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::model_supervisor {

// Runs the supervisor on a single-thread runtime with the arguments after the flag; the process exit code.
int model_supervisor_main(std::span<const std::string> args, const SupervisorTimings& timings);

// Watches the owner's pipe (the supervisor's standard input) on a thread of its own: the pipe's end (end
// of file or an error) means the owner has gone. Bytes from the owner mean nothing. The thread also waits
// on a pipe of the watch's own, which its stop writes to, so that destroying the watch wakes and joins it
// while the owner's pipe is still open.
class OwnerWatch {
 public:
  // Starts watching `owner_fd` (not taken over); fails when no thread or pipe can be made.
  [[nodiscard]] Status start(int owner_fd);
  bool owner_gone() const { return owner_gone_.load(); }

 private:
  // Set by start.
  platform::UniqueFd wake_read_;
  platform::UniqueFd wake_write_;
  std::atomic<bool> owner_gone_{false};
  // Last, so that the thread is stopped and joined before the pipe closes.
  OwnedThreads thread_;
};

// The supervision itself (on the caller's runtime).
Task<int> supervise_model_server(std::span<const std::string> args, SupervisorTimings timings);

// An exit status as the supervisor's messages print it: "exit code: 3", "exit code: 0x80000000" when the
// code's highest bit is set, "signal: 9" for a process ended by a signal.
std::string exit_status_text(std::uint32_t status);

}  // namespace tavrin::model_supervisor
