// The computer-use broker session of each agent turn: opened under the runtime thread id when the turn
// starts, carrying a run generation new to every turn of the program, and ended on every way out of the
// turn, also when the turn is dropped half-way. With neither switch on (every chat turn) the turn never
// waits for the broker: the begin goes in the background and the end follows it.
//
//   RunBrokerSession session(executor, broker, generations);  // one per turn
//   context.broker = &session;                              // the turn opens and closes it
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/turn.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

// One request to the broker: (session id, tool name, arguments) -> its result or an error text.
using BrokerCall = std::function<Task<Result<nlohmann::json>>(
    std::string session_id, std::string tool_name, nlohmann::json arguments)>;

// The run generations of one program's turns: 1 for the first, one more for each later one.
class RunGenerations {
 public:
  std::uint64_t take() { return next_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// What agent turns ask of computer use, which comes later in the build order: start-up registers
// computer use's own (its broker client and its policy reader), tests hand theirs.
struct ComputerUseAccess {
  // Empty: every broker request fails as unavailable.
  BrokerCall broker_call;
  // Whether the signed-in account's policy allows computer use; empty: it does not.
  std::function<bool()> policy_enabled;
  // Shared by every turn of the program.
  std::shared_ptr<RunGenerations> generations = std::make_shared<RunGenerations>();
};

// Whether `access` is given and its policy allows computer use.
bool computer_use_allowed(const ComputerUseAccess* access);
// The broker client of `access`; one that answers "Computer Use is unavailable" without one.
BrokerCall broker_call_of(const ComputerUseAccess* access);

class RunBrokerSession final : public turn::TurnBrokerSession {
 public:
  // Each open takes the next of `generations`. `log` takes one line for standard error; standard error
  // when empty.
  RunBrokerSession(Executor executor, BrokerCall call, std::shared_ptr<RunGenerations> generations,
                   std::function<void(std::string_view)> log = {});
  // A turn dropped after opening ends its session here.
  ~RunBrokerSession() override;
  RunBrokerSession(const RunBrokerSession&) = delete;
  RunBrokerSession& operator=(const RunBrokerSession&) = delete;

  Task<Result<bool>> open(const std::string& session_id, bool computer_use, bool require_idle) override;
  void close() override;
  Task<Result<nlohmann::json>> desktop_denial(const std::string& session_id) override;

  // The generation of the open session; none before opening and after closing.
  std::optional<std::uint64_t> generation() const;

 private:
  struct Session {
    std::string id;
    std::uint64_t generation = 0;
    // Set once the background begin request has finished; none when the begin was awaited.
    std::optional<AsyncEvent> begin_done;
    bool begin_confirmed = false;
  };

  // Constant after construction.
  Executor executor_;
  BrokerCall call_;
  std::shared_ptr<RunGenerations> generations_;
  std::function<void(std::string_view)> log_;
  // Touched only by the turn's own task.
  std::optional<Session> session_;
};

}  // namespace tavrin::codex
