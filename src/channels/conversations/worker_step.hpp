// One execution step of a conversation: settles a turn left running by an earlier run of the program (or
// a completion that could not be saved), otherwise claims the next ready queued turn and runs it on the
// agent runtime with a typing indicator, or does nothing. Start failures of the runtime back off and, after
// 900 seconds, answer the turn with a failure reply.
//
//   Status step = co_await run_queued_channel_turn(service, runtime, conversation);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channels/conversations/execution.hpp"
#include "channels/conversations/service.hpp"
#include "channels/store/turns.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {


inline constexpr std::string_view kRuntimeMissingReply =
    "The native runtime is unavailable. Please try again after repairing Tavrin.";
inline constexpr std::string_view kRuntimeMissingError = "The native runtime is unavailable";
inline constexpr std::string_view kRuntimeStartReply =
    "I couldn't start this request. Check Tavrin's runtime status and send it again.";
inline constexpr std::string_view kRuntimeStoppedReply = "This request was interrupted when Tavrin stopped.";
inline constexpr std::string_view kRuntimeStoppedError =
    "The previous runtime stopped before the result was saved. This turn was not replayed.";
inline constexpr std::string_view kExecutionStartReply = "I couldn't start this request. Check Tavrin for details.";

// What the steps of one service remember between them, each table under its own short lock.
struct TurnStepState {
  // turn id -> a completion built but not known to be saved
  Locked<std::unordered_map<std::string, ChannelTurnCompletion>> pending_completions;
  // turns whose earlier runtime failed to stop, reported once
  Locked<std::unordered_set<std::string>> stop_failure_notes;
};

// The agent runtime and the turn execution, as the step reaches them; start-up fills them from the
// runtime host and the turn execution, tests with fakes.
struct ChannelTurnRuntime {
  // False when the agent runtime was never set up.
  std::function<bool()> available;
  // Whether the runtime generation is confirmed stopped.
  std::function<Result<bool>(const std::string& generation)> check_cleanup;
  std::function<Task<Status>(std::string generation)> stop_generation;
  // Starts the runtime when needed; answers its generation.
  std::function<Task<Result<std::string>>()> ensure_runtime;
  std::function<Task<Status>(ChannelTurnRun run)> execute_turn;
  // The reply cut into the conversation's chunks; empty means the platform's message format, robot prefix on.
  std::function<Result<std::vector<DeliveryIntent>>(const database::app::ChannelConversationRecord&,
                                                    std::string_view text)>
      plan_reply;
  // One per service.
  std::shared_ptr<TurnStepState> state = std::make_shared<TurnStepState>();
};

// Start-failure back-off: 2, 4, 8, 16, 32, then 60 seconds between attempts.
ExecutionBackoff next_execution_backoff(const std::optional<ExecutionBackoff>& previous, MonotonicTime now);
// The series has lasted 900 whole seconds or more.
bool execution_backoff_expired(const ExecutionBackoff& backoff, MonotonicTime now);

[[nodiscard]] Task<Status> run_queued_channel_turn(std::shared_ptr<ConversationService> service,
                                                   ChannelTurnRuntime runtime,
                                                   database::app::ChannelConversationRecord conversation);

}  // namespace tavrin::channels
