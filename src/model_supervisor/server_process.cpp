#include "model_supervisor/server_process.hpp"

#include <signal.h>

#include "model_supervisor/supervisor.hpp"

namespace tavrin::model_supervisor {

ServerProcess::ServerProcess(platform::ChildProcess child, platform::UniqueFd owner_pipe, bool supervised,
                             std::chrono::milliseconds poll)
    : child_(std::move(child)), owner_pipe_(std::move(owner_pipe)), supervised_(supervised), poll_(poll) {}

void ServerProcess::let_go() noexcept {
  owner_pipe_.reset();
  // A supervisor stops its tree itself once the pipe is closed; killing it here would leave the
  // server's orphans to nobody. An unsupervised child dies with its handle.
  if (child_ && supervised_) child_->release();
  child_.reset();
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    let_go();
    child_ = std::move(other.child_);
    other.child_.reset();
    owner_pipe_ = std::move(other.owner_pipe_);
    supervised_ = other.supervised_;
    poll_ = other.poll_;
  }
  return *this;
}

ServerProcess::~ServerProcess() { let_go(); }

Result<std::optional<std::uint32_t>> ServerProcess::try_wait() const {
  if (!child_) return fail("the server process handle is gone");
  return child_->try_wait();
}

pid_t ServerProcess::pid() const { return child_ ? child_->pid() : -1; }

Task<Status> wait_model_supervisor(ServerProcess& server) {
  if (!server.child_) co_return fail("the server process handle is gone");
  platform::ChildProcess& child = *server.child_;
  const auto poll = server.poll_;
  if (!server.supervised_) {
    TAVRIN_CO_RETURN_IF_ERROR(child.kill(SIGKILL));
    while (!child.try_wait()) co_await sleep_for(poll);
    co_return Status{};
  }
  server.owner_pipe_.reset();
  std::optional<std::uint32_t> status;
  while (!(status = child.try_wait())) co_await sleep_for(poll);
  if (*status != 0) co_return fail("model supervisor exited with " + exit_status_text(*status));
  co_return Status{};
}

}  // namespace tavrin::model_supervisor
