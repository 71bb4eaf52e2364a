// The desktop side of one supervised local model server: the supervisor child and the writing end of
// its standard input (the owner pipe). Closing the pipe asks the supervisor to stop the server's tree;
// dropping a ServerProcess does exactly that and lets the supervisor finish on its own.
#pragma once

#include <chrono>
#include <optional>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "model_supervisor/timings.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::model_supervisor {

class ServerProcess {
 public:
  // A handle without a process (a slot filled by a test): never running.
  ServerProcess() = default;
  // `poll`: how often a wait looks whether the child has gone.
  ServerProcess(platform::ChildProcess child, platform::UniqueFd owner_pipe, bool supervised = true,
                std::chrono::milliseconds poll = SupervisorTimings{}.poll);
  ServerProcess(ServerProcess&& other) noexcept = default;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // The exit status without waiting, or none while the child runs.
  [[nodiscard]] Result<std::optional<std::uint32_t>> try_wait() const;
  pid_t pid() const;
  bool supervised() const { return supervised_; }
  // Gives up the owner pipe (the supervisor then stops its server); waiting is left to the caller.
  void release_owner_pipe() { owner_pipe_.reset(); }

 private:
  friend Task<Status> wait_model_supervisor(ServerProcess& server);
  void let_go() noexcept;

  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd owner_pipe_;
  bool supervised_ = true;
  std::chrono::milliseconds poll_ = SupervisorTimings{}.poll;
};

// Stops a server and waits for its child: a supervisor is asked through its owner pipe and must exit
// with 0 (else "model supervisor exited with exit code: 1" and the like); an unsupervised child is
// killed and waited for, whatever its exit code.
Task<Status> wait_model_supervisor(ServerProcess& server);

}  // namespace tavrin::model_supervisor
