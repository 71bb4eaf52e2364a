#include "channels/conversations/events.hpp"

#include <nlohmann/json.hpp>

#include "channels/conversations/registration.hpp"
#include "database/app/channel_conversations.hpp"
#include "database/record_fields.hpp"

namespace tavrin::channels {

namespace {

void count_change(ConversationService& service, const std::string& conversation_id) {
  service.change_counters.with([&](auto& counters) {
    ChangeCounter& counter = counters[conversation_id];
    ++counter.count;
    counter.caught_up = false;
  });
}

void publish_change(const ConversationService& service, const std::string& conversation_id,
                    std::int64_t snapshot_revision) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["conversationId"] = conversation_id;
  payload["snapshotRevision"] = snapshot_revision;
  if (auto app = service.app()) ignore_error(app->emit(kConversationChangedEvent, payload), "no listener is no fault");
}

}  // namespace

Task<void> emit_conversation_changed(SharedConversationService service, std::string conversation_id) {
  count_change(*service, conversation_id);
  if (service->shutdown.cancelled()) co_return;
  auto conversation = co_await database::app::get_channel_conversation(service->database, conversation_id);
  if (!conversation) co_return;
  publish_change(*service, conversation_id, conversation->snapshot_revision);
}

void emit_conversation_changed_at(ConversationService& service, const std::string& conversation_id,
                                  std::optional<std::int64_t> snapshot_revision) {
  count_change(service, conversation_id);
  if (service.shutdown.cancelled() || !snapshot_revision) return;
  publish_change(service, conversation_id, *snapshot_revision);
}

std::optional<std::int64_t> read_snapshot_revision(Connection& conn, std::string_view conversation_id) {
  auto conversation = database::app::get_channel_conversation(conn, conversation_id);
  if (!conversation) return std::nullopt;
  return conversation->snapshot_revision;
}

ConversationConnection conversation_connection(const ConversationService& service,
                                               const ChannelConversationRecord& conversation) {
  ConversationConnection connection;
  connection.error = service.authorization_refusals.with([&](const auto& refusals) -> std::optional<std::string> {
    auto found = refusals.find(conversation.id);
    if (found == refusals.end()) return std::nullopt;
    return found->second;
  });
  connection.connected = !connection.error && find_live_registration(service, conversation) != nullptr;
  return connection;
}

nlohmann::ordered_json channel_turn_draft_json(const ChannelTurnDraft& draft) {
  static constexpr auto kDraftFields = TAVRIN_RECORD_FIELDS(conversation_id, turn_id, turn_seq, assistant_message_id,
                                                            runtime_generation, draft_revision, message);
  return database::record_json(draft, kDraftFields);
}

namespace {

void add_connection(nlohmann::ordered_json& out, const ConversationConnection& connection) {
  out["connected"] = connection.connected;
  out["connectionError"] = connection.error ? nlohmann::ordered_json(*connection.error) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json conversation_summary_json(const ChannelConversationRecord& conversation,
                                                 const ConversationConnection& connection) {
  nlohmann::ordered_json out = database::app::channel_conversation_json(conversation);
  add_connection(out, connection);
  return out;
}

nlohmann::ordered_json conversation_view_json(const ChannelConversationSnapshot& snapshot,
                                              const ConversationConnection& connection,
                                              const std::optional<ChannelTurnDraft>& draft) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["conversation"] = database::app::channel_conversation_json(snapshot.conversation);
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& [seq, message] : snapshot.messages) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["seq"] = seq;
    entry["message"] = message;
    messages.push_back(std::move(entry));
  }
  out["messages"] = std::move(messages);
  out["nextBeforeSeq"] = snapshot.next_before_seq ? nlohmann::ordered_json(*snapshot.next_before_seq)
                                                  : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  for (const auto& turn : snapshot.turns) turns.push_back(database::app::channel_turn_json(turn));
  out["turns"] = std::move(turns);
  nlohmann::ordered_json deliveries = nlohmann::ordered_json::array();
  for (const auto& delivery : snapshot.deliveries) deliveries.push_back(channel_delivery_json(delivery));
  out["deliveries"] = std::move(deliveries);
  out["unresolvedDeliveriesComplete"] = snapshot.unresolved_deliveries_complete;
  add_connection(out, connection);
  out["draft"] = draft ? channel_turn_draft_json(*draft) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json enqueued_turn_json(const EnqueuedChannelTurn& enqueued) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["turn"] = database::app::channel_turn_json(enqueued.turn);
  out["duplicate"] = enqueued.duplicate;
  return out;
}

}  // namespace tavrin::channels
