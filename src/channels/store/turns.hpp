// The life of a channel turn in the store: accepting a submitted prompt (idempotent by submission key),
// starting a conversation's next queued turn, recording its outcome with the reply and its deliveries,
// cancelling a queued turn and forgetting a conversation's agent-context seed. Each operation runs on
// the app database's connection thread; those that write more than one statement open their own
// transaction, so a failure keeps nothing.
//
//   auto queued = co_await db.call([s](Connection& c) { return enqueue_channel_turn(c, s); });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/store/deliveries.hpp"
#include "core/error.hpp"
#include "database/app/artifacts.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

using DeliveryIntent = DeliveryChunk;

inline constexpr std::size_t kDesktopPromptLimit = 24'000;  // Unicode scalar values
inline constexpr std::int64_t kPendingTurnLimit = 100;

struct ChannelTurnSubmission {
  std::string conversation_id{};
  std::string origin{};  // remote or desktop
  std::string submission_key{};
  std::string text{};
  std::optional<std::string> sender{};
  std::optional<std::int64_t> source_timestamp{};
  std::optional<nlohmann::json> source_metadata{};
  std::vector<DeliveryIntent> delivery_intents{};  // mirrors a desktop prompt into the chat
  bool acknowledge_mirroring = false;
  std::int64_t accepted_at = 0;
};

struct EnqueuedChannelTurn {
  ChannelTurnRecord turn;
  bool duplicate = false;
};

struct ChannelTurnCompletion {
  std::string turn_id{};
  std::string status{};  // completed, failed or interrupted
  std::int64_t finished_at = 0;
  std::optional<std::string> error{};
  std::optional<nlohmann::json> model{};
  nlohmann::json assistant_message{};
  std::vector<database::app::ArtifactVersion> artifact_versions{};
  std::vector<DeliveryIntent> reply_intents{};
};

// The submission is checked before any database work; then one transaction.
[[nodiscard]] Result<EnqueuedChannelTurn> enqueue_channel_turn(Connection& conn,
                                                               const ChannelTurnSubmission& submission);
// One transaction: the conversation's head turn starts when none runs and its media is ready; nothing
// when it cannot start.
[[nodiscard]] Result<std::optional<ChannelTurnRecord>> dispatch_next_channel_turn(Connection& conn,
                                                                                   std::string_view conversation_id,
                                                                                   std::string_view launch_id,
                                                                                   std::string_view runtime_generation,
                                                                                   std::int64_t now);
// True when the running turn was completed now; a turn that is not running is left alone.
[[nodiscard]] Result<bool> complete_channel_turn(Connection& conn, const ChannelTurnCompletion& completion);
// True when the queued turn was cancelled now.
[[nodiscard]] Result<bool> cancel_queued_channel_turn(Connection& conn, std::string_view turn_id, std::int64_t now);
// Marks the conversation's agent context as lost; an unknown id changes nothing.
[[nodiscard]] Status clear_conversation_seed(Connection& conn, std::string_view conversation_id);

}  // namespace tavrin::channels
