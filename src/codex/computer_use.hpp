// The computer-use broker session of each agent turn: opened under the runtime thread id when the turn
// starts, carrying a run generation new to every turn of the process, and ended on every way out of the
// turn, also when the turn is dropped half-way. With neither switch on (every chat turn) the turn never
// waits for the broker: the begin goes in the background and the end follows it.
//
//   RunBrokerSession session(executor, broker);             // one per turn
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
// The broker client of the computer-use subsystem.
BrokerCall default_broker_call();

// Takes the next run generation: 1 for the first turn of the process, one more for each later one.
std::uint64_t take_run_generation();

class RunBrokerSession final : public turn::TurnBrokerSession {
 public:
  // `log` takes one line for standard error; standard error when empty.
  RunBrokerSession(Executor executor, BrokerCall call, std::function<void(std::string_view)> log = {});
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
  std::function<void(std::string_view)> log_;
  // Touched only by the turn's own task.
  std::optional<Session> session_;
};

}  // namespace tavrin::codex
