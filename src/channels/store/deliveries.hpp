// Outbound message chunks of the channel store (`channel_deliveries`): creating a turn's deliveries,
// marking the sends an earlier launch left open as uncertain, recognising the echo of an own send,
// requeueing at the user's request, turning an adapter's send result into the outcome to store, and
// cutting a text to a channel's message limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::channels {

using database::Connection;
using database::app::ChannelConversationRecord;
using database::app::ChannelTurnRecord;

struct ChannelDeliveryRecord {
  std::string id;
  std::string conversation_id;
  std::string turn_id;
  std::string message_id;
  std::string kind;  // prompt or reply
  std::int64_t chunk_index = 0;
  std::string platform;
  std::string account_id;
  std::string external_id;
  std::string payload;
  std::optional<std::string> wire_id;
  std::optional<std::string> provider_id;
  std::string status;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> dispatched_at;
  std::optional<std::int64_t> first_dispatched_at;
  std::optional<std::string> dispatch_launch_id;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> retry_at;
  std::optional<std::string> evidence;
  std::optional<std::string> error;

  friend bool operator==(const ChannelDeliveryRecord&, const ChannelDeliveryRecord&) = default;
};

struct DeliveryChunk {
  std::string payload;
  std::optional<std::string> wire_id;
};

struct DeliverySendRequest {
  std::string id;
  std::string external_id;
  std::string payload;
  std::optional<std::string> wire_id;
  friend bool operator==(const DeliverySendRequest&, const DeliverySendRequest&) = default;
};

// What a platform adapter reports for one send.
struct SendAccepted {
  std::string provider_id;
  std::optional<std::string> evidence;
};
struct SendRejected {
  bool retryable = false;
  std::string error;
  std::optional<std::uint64_t> retry_after;  // seconds
};
struct SendUnknown {
  std::string error;
};
struct SendNotDispatched {
  std::string error;
};
using TransportSendResult = std::variant<SendAccepted, SendRejected, SendUnknown, SendNotDispatched>;

// What is stored for one send.
struct DeliveryOutcome {
  std::string status{};
  std::optional<std::int64_t> retry_at{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> evidence{};
  std::optional<std::string> error{};
  bool refund_attempt = false;  // the attempt did not happen and is not counted
  friend bool operator==(const DeliveryOutcome&, const DeliveryOutcome&) = default;
};

[[nodiscard]] Result<ChannelDeliveryRecord> map_channel_delivery(const database::Statement& row);
// The interface's form: camel-case keys in field order, absent values null.
nlohmann::ordered_json channel_delivery_json(const ChannelDeliveryRecord& record);

// One 'pending' row per chunk, in list order; inside the caller's transaction.
[[nodiscard]] Status insert_turn_deliveries(Connection& conn, const ChannelConversationRecord& conversation,
                                            const ChannelTurnRecord& turn, std::string_view kind,
                                            const std::vector<DeliveryChunk>& chunks, std::int64_t now);
// Sends claimed by another launch (or by none recorded) whose outcome never arrived become 'unknown';
// one transaction. Answers the marked deliveries as read after the change.
[[nodiscard]] Result<std::vector<ChannelDeliveryRecord>> recover_interrupted_sends(Connection& conn,
                                                                                   std::string_view launch_id,
                                                                                   std::int64_t now);
[[nodiscard]] Result<bool> is_own_delivery_echo(Connection& conn, std::string_view platform,
                                                std::string_view account_id, std::string_view external_id,
                                                std::string_view platform_message_id);
[[nodiscard]] Result<ChannelDeliveryRecord> get_channel_delivery(Connection& conn, std::string_view id);
[[nodiscard]] Task<Result<ChannelDeliveryRecord>> get_channel_delivery(const database::app::AppDatabase& db,
                                                                       std::string id);
// Puts a failed or retrying delivery (an uncertain one only with the duplicate-risk acknowledgement)
// back to 'pending'; false when its status allows no requeue. One transaction.
[[nodiscard]] Result<bool> requeue_channel_delivery(Connection& conn, std::string_view id, std::int64_t now,
                                                    bool duplicate_risk_acknowledged);
[[nodiscard]] Task<Result<bool>> requeue_channel_delivery(const database::app::AppDatabase& db, std::string id,
                                                          std::int64_t now, bool duplicate_risk_acknowledged);

// ---- The pump's and the user's transactions --------------------------------------------------------
// Each that changes a row raises its conversation's snapshot revision in the same transaction.

// The conversation's due deliveries in sending order: turns by seq, a prompt before the reply, chunks in
// order; `limit` is held to 1..100.
[[nodiscard]] Result<std::vector<ChannelDeliveryRecord>> list_due_channel_deliveries(Connection& conn,
                                                                                     std::string_view conversation_id,
                                                                                     std::int64_t now,
                                                                                     std::int64_t limit);
// Oldest first, at most 100.
[[nodiscard]] Result<std::vector<ChannelDeliveryRecord>> list_unknown_channel_deliveries(
    Connection& conn, std::string_view conversation_id);
// Pending, sending, retrying or unknown; a failed delivery waits for the user and does not count.
[[nodiscard]] Result<bool> has_unfinished_channel_deliveries(Connection& conn, std::string_view conversation_id);
// Sets the wire id once, while the delivery is pending or retrying; answers the row as stored.
[[nodiscard]] Result<ChannelDeliveryRecord> assign_delivery_wire_id(Connection& conn, std::string_view id,
                                                                    std::string_view wire_id);
// One transaction; none when the delivery is not due.
[[nodiscard]] Result<std::optional<ChannelDeliveryRecord>> claim_channel_delivery(Connection& conn,
                                                                                  std::string_view id,
                                                                                  std::string_view launch_id,
                                                                                  std::int64_t now);
// The outcome is checked before any database work; then one transaction. False when the delivery is no
// longer in the state of the attempt counted `expected_attempts`.
[[nodiscard]] Result<bool> record_delivery_outcome(Connection& conn, std::string_view id,
                                                   const DeliveryOutcome& outcome, std::int64_t expected_attempts,
                                                   std::int64_t now);
// record_delivery_outcome, answering also the conversation's snapshot revision as that same transaction
// leaves it (stored or not), for the change event that follows; none when the conversation cannot be read
// as the event would read it (gone, or its chat thread row missing).
[[nodiscard]] Result<std::optional<std::int64_t>> record_delivery_outcome_and_revision(
    Connection& conn, std::string_view id, const DeliveryOutcome& outcome, std::int64_t expected_attempts,
    std::int64_t now);
// The conversation's own sends left open by its previous pump run become unknown; one transaction.
[[nodiscard]] Status mark_conversation_sends_interrupted(Connection& conn, std::string_view conversation_id,
                                                         std::int64_t now);
// The platform showed the app its own message: the open send with that wire id is acknowledged. Answers
// its conversation id, none when no open send matches. One transaction.
[[nodiscard]] Result<std::optional<std::string>> acknowledge_delivery_by_wire_id(
    Connection& conn, std::string_view platform, std::string_view account_id, std::string_view external_id,
    std::string_view wire_id, std::string_view provider_id, std::int64_t now);
// Closes an open delivery as confirmed or skipped at the user's word; false when its status allows no
// resolution. One transaction.
[[nodiscard]] Result<bool> record_user_delivery_resolution(Connection& conn, std::string_view id,
                                                           std::string_view status, std::int64_t now);

DeliveryOutcome plan_delivery_outcome(const ChannelDeliveryRecord& delivery, const TransportSendResult& result,
                                      std::int64_t now);
DeliverySendRequest delivery_send_request(const ChannelDeliveryRecord& delivery);

// ---- Reply splitting --------------------------------------------------------------------------------

enum class MessageLengthUnit { Characters, Utf16CodeUnits, Utf8Bytes };

// The texts to send, each within `limit` units, each led by "🤖 " when `robot_marker` is set; joining
// the bodies gives `text` back. Fails with "The channel's message limit is too small" when the text
// must be split and a body would have fewer than four units.
[[nodiscard]] Result<std::vector<std::string>> split_channel_message(std::string_view text, bool robot_marker,
                                                                     std::uint64_t limit, MessageLengthUnit unit);

}  // namespace tavrin::channels
