// A claimed channel turn run as one agent turn on its conversation's chat thread, through the same chat
// turn driver the desktop chat uses: the conversation's recent transcript with its attachments localized
// and checked becomes the turn's context, the run streams reply drafts and records its native identity
// and history seeding, a deadline or a cancel interrupts it (a stuck runtime is stopped), and the outcome
// is saved with its reply message and one reply delivery per chunk.
//
//   ChannelTurnServices services = ...;          // the conversation service's, or a test's
//   Status done = co_await execute_channel_turn(services, ChannelTurnRun{conversation.id, turn, stop, ...});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "channels/conversations/service.hpp"
#include "channels/store/deliveries.hpp"
#include "channels/store/turns.hpp"
#include "codex/chat_turn.hpp"
#include "codex/memory.hpp"
#include "codex/run.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::codex {
struct CodexRuntimeState;
}

namespace tavrin::channels {

inline constexpr std::string_view kDoneReply = "Done.";
inline constexpr std::string_view kInterruptedReply = "This request was interrupted.";
inline constexpr std::string_view kFailedReply = "I couldn't complete this request. Check Tavrin for details.";
inline constexpr std::string_view kSignInReply = "Sign in to resume automations and cloud access.";
inline constexpr std::string_view kSignInError =
    "personal_sign_in_required: Sign in to resume automations and cloud access.";
inline constexpr std::string_view kAwaitingCleanup =
    "The interrupted channel turn is awaiting confirmed runtime cleanup.";

struct MessageFormat {
  std::uint64_t limit = 0;
  MessageLengthUnit unit = MessageLengthUnit::Characters;
};

// The built-in format of a platform, for a conversation whose adapter has registered none.
[[nodiscard]] Result<MessageFormat> channel_message_format(std::string_view platform);

// The turn's waits; the program uses the defaults, tests shorten them or pass the deadline at once.
struct ChannelTurnTimings {
  std::chrono::seconds deadline = codex::kChannelTurnDeadline;
  codex::TurnDeadlineTimings deadline_race = {};  // wind-down grace 10 s
  std::chrono::milliseconds draft_interval = std::chrono::milliseconds(150);
  std::chrono::milliseconds draft_interval_cap = std::chrono::seconds(2);
};

// What execution reaches of the conversation service and the agent runtime; the service fills it at
// start-up, tests give their own.
struct ChannelTurnServices {
  database::app::AppDatabase db;
  std::shared_ptr<codex::CodexRuntimeState> runtime{};
  // The chat turn driver (run_chat_turn with the runtime's connection and mapping).
  std::function<Task<codex::ChatTurnResult>(codex::ChatTurnRequest request, codex::turn::RunChunkSink& sink,
                                            const codex::ThreadRunGuard& run, std::int64_t start_time,
                                            codex::ChatThreadObserver* observer)>
      run_chat_turn{};
  // Stops the whole runtime after an overrun wind-down.
  codex::RuntimeStop stop_runtime{};
  // Whether the generation's runtime is confirmed gone, and stopping just that generation.
  std::function<Result<bool>(const std::string& generation)> check_runtime_cleanup{};
  std::function<Task<Status>(std::string generation)> stop_runtime_generation{};
  // The format the live adapter registered under "<platform>:<account>"; none: the built-in one.
  std::function<std::optional<MessageFormat>(const std::string& platform, const std::string& account_id)>
      registered_format{};
  // The pending completions (saved by the worker step when execution could not).
  std::function<void(const std::string& turn_id, const ChannelTurnCompletion& completion)> remember_completion{};
  std::function<void(const std::string& turn_id)> forget_completion{};
  // The reply drafts: the latest per conversation, and the interface event.
  std::function<void(const std::string& conversation_id, const ChannelTurnDraft& draft)> store_draft{};
  std::function<void(const std::string& conversation_id)> forget_draft{};
  std::function<void(const nlohmann::ordered_json& draft)> emit_draft{};
  // True once the conversation service stops: drafts are no longer published.
  std::function<bool()> stopping{};
  std::function<void()> wake_workers{};
  // The profile's memory for the turn's recall and record; empty, or none: the turn runs without. A prompt
  // with nothing usable goes without, so that no recalled context stands in for its missing files.
  std::function<std::optional<codex::MemoryRecallSources>()> memory{};
  // The analytics consent snapshot as a turn begins; none (or empty) before the app's analytics is
  // registered, and the turn then reports no unattended result.
  std::function<std::optional<std::uint64_t>()> capture_context{};
  // The unattended-result analytics ("channel", sign-in flag), under the snapshot the turn began with.
  std::function<void(std::uint64_t started_epoch, std::string kind, bool sign_in_required)> report_unattended{};
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
  ChannelTurnTimings timings = {};
};

// The claimed turn as the worker step hands it over.
struct ChannelTurnRun {
  std::string conversation_id;
  ChannelTurnRecord turn;
  // Fires on cancel_channel_turn or when the service stops.
  CancelToken stop;
  // Set once the turn's input reached the agent runtime; read by the worker step afterwards.
  std::shared_ptr<std::atomic<bool>> dispatched = std::make_shared<std::atomic<bool>>(false);
  std::string runtime_generation;
};

// Done: the completion was saved. An error: nothing was saved by this call (a completion may wait in the
// pending completions).
[[nodiscard]] Task<Status> execute_channel_turn(ChannelTurnServices services, ChannelTurnRun run);

// The reply split into the conversation's messages, each led by the robot prefix.
[[nodiscard]] Result<std::vector<DeliveryIntent>> plan_reply_deliveries(const ChannelTurnServices& services,
                                                                        const database::app::ChannelConversationRecord& conversation,
                                                                        std::string_view text);

// "I couldn't read these attachments: a.pdf (too large), b.png." for the prompt's parts that are not
// ready; none when all are.
std::optional<std::string> unreadable_attachments_notice(const nlohmann::json& message);

// The program's services: the runtime's chat turn driver, its stop operations and the clock.
ChannelTurnServices runtime_channel_turn_services(database::app::AppDatabase db,
                                                  std::shared_ptr<codex::CodexRuntimeState> runtime,
                                                  std::function<Task<Status>()> ensure_routing_server);
// Those, with the conversation service's tables (registered formats, drafts), its wake-up and stop, the
// application's runtime, routing server, draft event and analytics. The pending completions belong to
// the worker step, which fills them in.
ChannelTurnServices channel_turn_services(const SharedConversationService& service);

}  // namespace tavrin::channels
