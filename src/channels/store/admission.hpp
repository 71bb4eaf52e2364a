// The one way an inbound messaging-channel message enters the conversation store: a single
// transaction that finds or creates the chat's conversation and decides whether the message is a new
// queued turn, joins an album still being collected, repeats what is already known, contradicts it, or
// is refused (remembered for a week, told to the sender at most every five minutes per chat).
//
//   auto admitted = co_await db.call([request](Connection& c) { return record_inbound_admission(c, request); });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/inbound/remote_message.hpp"
#include "channels/store/deliveries.hpp"
#include "core/error.hpp"
#include "database/app/channel_conversations.hpp"

namespace tavrin::channels {

using database::app::ChannelConversationIdentity;

struct InboundAdmission {
  ChannelConversationIdentity conversation{};
  RemoteMessage message{};
  std::optional<std::string> seeded_native_thread_id{};  // for a conversation this admission creates
  std::uint64_t message_limit = 0;                     // splits a refusal notice
  MessageLengthUnit length_unit = MessageLengthUnit::Characters;
  std::int64_t now = 0;  // epoch ms; every time written and compared
};

// A conflict: a verified alias names another conversation, or a known source message came with other content.
enum class AdmissionOutcome : std::uint8_t { Admitted, Duplicate, Refused, Conflict, Ignored };

struct AdmissionResult {
  std::optional<std::string> conversation_id;
  AdmissionOutcome outcome = AdmissionOutcome::Ignored;
  friend bool operator==(const AdmissionResult&, const AdmissionResult&) = default;
};

// Opens its own transaction; every database error rolls the whole admission back.
[[nodiscard]] Result<AdmissionResult> record_inbound_admission(Connection& conn, const InboundAdmission& request);

// The lower-case SHA-256 hex of [sender, text, [file ids], album id or null, discovery pending].
[[nodiscard]] Result<std::string> source_input_identity(const RemoteMessage& message);

// Inside the admission's transaction: remembers the refusal (unless the chat overflows), counts it and,
// when `allow_notice` and the chat's notice gate is open, makes the notice turn with its reply
// deliveries. Answers the chat's conversation id, when there is one.
[[nodiscard]] Result<std::optional<std::string>> record_admission_refusal(Connection& conn,
                                                                          const InboundAdmission& request,
                                                                          std::string_view reason, bool allow_notice);

// Adds the message's files to the turn, numbered after the rows already there.
[[nodiscard]] Status insert_turn_attachments(Connection& conn, std::string_view turn_id, const RemoteMessage& message);

}  // namespace tavrin::channels
