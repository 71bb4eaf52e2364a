// Conversation change events and the JSON forms the interface gets. Every committed change of a
// conversation is announced with emit_conversation_changed, which counts it (the delivery pump's caught-up
// flag drops with every change) and sends "channel-conversation-changed" with the snapshot revision read
// at sending time. JSON: camel-case keys in a fixed order, every key present, null for absent values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "channels/conversations/service.hpp"
#include "channels/store/snapshot.hpp"
#include "channels/store/turns.hpp"
#include "core/runtime.hpp"

namespace tavrin::channels {

inline constexpr std::string_view kConversationChangedEvent = "channel-conversation-changed";

// Never fails: a conversation that cannot be read, or a service shutting down, sends nothing (the change
// is still counted).
Task<void> emit_conversation_changed(SharedConversationService service, std::string conversation_id);
// The same for a caller that read the revision itself at the end of its own database call (with
// read_snapshot_revision), so the change costs no call of its own; none sends nothing.
void emit_conversation_changed_at(ConversationService& service, const std::string& conversation_id,
                                  std::optional<std::int64_t> snapshot_revision);
// The conversation's snapshot revision, none when it cannot be read; on the database thread.
std::optional<std::int64_t> read_snapshot_revision(Connection& conn, std::string_view conversation_id);

// Connected: a live registration serves the conversation's account and it has no authorization refusal.
struct ConversationConnection {
  bool connected = false;
  std::optional<std::string> error;  // the refusal text
};
ConversationConnection conversation_connection(const ConversationService& service,
                                               const ChannelConversationRecord& conversation);

nlohmann::ordered_json channel_turn_draft_json(const ChannelTurnDraft& draft);
// The fifteen conversation members, then connected and connectionError.
nlohmann::ordered_json conversation_summary_json(const ChannelConversationRecord& conversation,
                                                 const ConversationConnection& connection);
// The six snapshot members (messages as given: the loading command checks their attachment parts
// first), then connected, connectionError and draft.
nlohmann::ordered_json conversation_view_json(const ChannelConversationSnapshot& snapshot,
                                              const ConversationConnection& connection,
                                              const std::optional<ChannelTurnDraft>& draft);
nlohmann::ordered_json enqueued_turn_json(const EnqueuedChannelTurn& enqueued);

}  // namespace tavrin::channels
