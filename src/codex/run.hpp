// One agent turn of a chat as its callers see it: the holder that keeps the first invisible chunks back so
// a failed attempt can be retried unseen, the registered run as the turn sees it, the deadline race of
// unattended turns and the small result helpers of their callers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codex/run_registry.hpp"
#include "codex/turn/turn.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::codex {

using TurnResult = Result<turn::TurnOutcome>;

// Holds "start", "start-step" and "error" chunks until the first chunk of another kind, which delivers
// the held ones, then the prefix, then itself; from then on everything goes straight through.
// The inner sink must outlive the holder.
class HeldChunkSink final : public turn::RunChunkSink {
 public:
  explicit HeldChunkSink(turn::RunChunkSink& inner, std::optional<turn::UiChunk> prefix = std::nullopt);
  ~HeldChunkSink() override;

  void push_chunk(turn::UiChunk chunk) override;
  void turn_started(std::string turn_id) override;
  bool holding_ended() const;
  // Delivers what is still held (the prefix is dropped) and ends holding.
  void flush();
  // Drops what is held and the prefix without delivering.
  void discard();

 private:
  turn::RunChunkSink& inner_;
  mutable std::mutex mutex_;
  std::optional<turn::UiChunk> prefix_;              // guarded by mutex_
  std::optional<std::vector<turn::UiChunk>> held_;  // guarded by mutex_; gone once holding ended
};

// The registered run of a chat thread as the turn follower sees it: binding the started turn, the run's
// cancellation and its interrupt. The guard must outlive this object.
class RegisteredTurnRun final : public turn::TurnRun {
 public:
  explicit RegisteredTurnRun(const ThreadRunGuard& guard) : guard_(guard) {}
  // Binds the turn (with its client's generation) and answers the stop flag read under the same lock; the
  // follower interrupts a turn that was stopped before it was known.
  bool activate_turn(const std::string& thread_id, const std::string& turn_id,
                     std::shared_ptr<AppServerClient> client) override;
  CancelToken cancel_token() const override { return run_cancel_token(guard_); }
  // Stops the run and interrupts its bound turn: "could not interrupt the turn: <error>" on failure.
  Task<Status> interrupt() override;

 private:
  const ThreadRunGuard& guard_;
};

// The deadline race's waits. The program uses the defaults; tests shorten them.
struct TurnDeadlineTimings {
  // The race's timer waits the smaller of the deadline and this.
  std::chrono::milliseconds deadline_cap = std::chrono::milliseconds::max();
  std::chrono::milliseconds wind_down = std::chrono::seconds(10);
  // How long an abandoned turn, and the wind-down's dropped interrupt, are each waited for to unwind (their
  // clean-up) before the race goes on without them.
  std::chrono::milliseconds unwind = std::chrono::seconds(10);
  // Cancelling it passes the deadline at once (tests release it once the turn is under way).
  CancelToken deadline_now = {};
};
inline constexpr std::chrono::seconds kChannelTurnDeadline{300};
inline constexpr std::chrono::seconds kScheduledTurnDeadline{600};

// The turn raced by run_turn_with_deadline; it reads the stop flag through the guard it is given.
using GuardedTurn = std::function<Task<TurnResult>(std::shared_ptr<ThreadRunGuard>)>;
// Stops the agent runtime after an overrun wind-down.
using RuntimeStop = std::function<Task<Status>()>;

// Registers the run and races the caller's signal, the turn and the deadline (checked in that order).
// The turn's own result when it ends first; otherwise "the turn was cancelled" or "the turn timed out
// after <n> seconds", after interrupting the turn and giving it the wind-down to end, with
// "; the unresponsive chat runtime was stopped" or "; native cleanup is unconfirmed: <error>" when it
// did not. The turn has unwound when it returns (an abandoned one is waited for at most `unwind`), and an
// abandoned race aborts it.
[[nodiscard]] Task<TurnResult> run_turn_with_deadline(RunRegistry registry, std::string chat_thread_id, GuardedTurn turn,
                                                      std::chrono::seconds deadline, CancelToken cancel,
                                                      RuntimeStop stop_runtime, TurnDeadlineTimings timings = {});

// The text parts' texts ({"type":"text","text":...} of a run transcript) joined by blank lines.
std::string join_agent_message_texts(const nlohmann::json& parts);
// The failure a scheduled run reports, if any.
std::optional<std::string> scheduled_turn_failure(const TurnResult& result, const std::optional<std::string>& captured);
std::string scheduled_failure_notice(std::string_view title, std::string_view failure, std::string_view locale);
// The failure class of a run's failure text ("delivery", "gateway", "timeout", ...).
std::string classify_run_failure(std::string_view failure);

// The agent thread a cancel is for: a non-empty thread id, else the part of a "thread-<id>-e..."
// message id between "thread-" and the last "-e".
std::optional<std::string> cancel_target_thread_id(const std::optional<std::string>& thread_id,
                                                   const std::optional<std::string>& message_id);

}  // namespace tavrin::codex
