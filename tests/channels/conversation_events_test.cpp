// Change events and the interface's JSON forms of a conversation.
#include "channels/conversations/events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "conversation_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::ConversationTest;

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

TEST_F(ConversationTest, AChangeIsCountedAndSentWithTheRevisionReadAtSendingTime) {
  register_services();
  const std::string id = conversation();
  exec("UPDATE channel_conversations SET snapshot_revision=7");
  SharedConversationService running = service();
  running->change_counters.with([&](auto& counters) { counters[id].caught_up = true; });
  const std::size_t before = events().size();

  run_current_thread(emit_conversation_changed(running, id));
  run_current_thread(emit_conversation_changed(running, id));
  ASSERT_EQ(events().size(), before + 2);
  EXPECT_EQ(events().back(), (nlohmann::json{{"conversationId", id}, {"snapshotRevision", 7}}));
  ChangeCounter counter = running->change_counters.copy().at(id);
  EXPECT_FALSE(counter.caught_up);

  // A conversation that cannot be read is counted, not sent; so is every change once the service stops.
  run_current_thread(emit_conversation_changed(running, "no-such-conversation"));
  EXPECT_EQ(running->change_counters.copy().at("no-such-conversation").count, 1u);
  running->shutdown.cancel();
  run_current_thread(emit_conversation_changed(running, id));
  EXPECT_EQ(running->change_counters.copy().at(id).count, counter.count + 1);
  EXPECT_EQ(events().size(), before + 2);
}

TEST_F(ConversationTest, TheInterfaceFormsHaveEveryKeyInOrderWithNullForAbsentValues) {
  register_services();
  const std::string id = conversation();
  SharedConversationService running = service();
  auto snapshot = on_db([&](database::Connection& c) { return load_conversation_snapshot(c, id, std::nullopt, 50); });
  ASSERT_TRUE(snapshot) << snapshot.error().what();
  ASSERT_FALSE(snapshot->turns.empty());

  ConversationConnection connection = conversation_connection(*running, snapshot->conversation);
  EXPECT_FALSE(connection.connected);  // no adapter registered
  auto registration = registered(std::make_shared<testing::FakeChannelTransport>());
  EXPECT_TRUE(conversation_connection(*running, snapshot->conversation).connected);
  running->authorization_refusals.with([&](auto& refusals) { refusals[id] = "The Slack account changed"; });
  connection = conversation_connection(*running, snapshot->conversation);
  EXPECT_FALSE(connection.connected);

  nlohmann::ordered_json summary = conversation_summary_json(snapshot->conversation, connection);
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"id", "threadId", "platform", "accountId", "externalId", "displayName",
                                                     "isSelfChat", "contextReset", "createdAt", "lastMessageAt",
                                                     "contentRevision", "lastReadRevision", "snapshotRevision",
                                                     "mirroringAcknowledgedAt", "seededNativeThreadId", "connected",
                                                     "connectionError"}));
  EXPECT_TRUE(summary["mirroringAcknowledgedAt"].is_null());
  EXPECT_EQ(summary["connectionError"], "The Slack account changed");

  ChannelTurnDraft draft{.conversation_id = id, .turn_id = "t", .turn_seq = 1, .assistant_message_id = "a",
                         .runtime_generation = "g", .draft_revision = 3, .message = {{"id", "a"}}};
  nlohmann::ordered_json view = conversation_view_json(*snapshot, {.connected = true, .error = {}}, draft);
  EXPECT_EQ(keys(view), (std::vector<std::string>{"conversation", "messages", "nextBeforeSeq", "turns", "deliveries",
                                                  "unresolvedDeliveriesComplete", "connected", "connectionError",
                                                  "draft"}));
  EXPECT_TRUE(view["nextBeforeSeq"].is_null());
  EXPECT_TRUE(view["connectionError"].is_null());
  EXPECT_EQ(view["turns"][0]["attachments"], nlohmann::ordered_json::array());
  EXPECT_TRUE(view["turns"][0]["sourceMetadata"].is_null());
  EXPECT_EQ(keys(view["draft"]), (std::vector<std::string>{"conversationId", "turnId", "turnSeq", "assistantMessageId",
                                                          "runtimeGeneration", "draftRevision", "message"}));
  EXPECT_TRUE(conversation_view_json(*snapshot, connection, std::nullopt)["draft"].is_null());

  nlohmann::ordered_json enqueued = enqueued_turn_json({.turn = snapshot->turns[0], .duplicate = true});
  EXPECT_EQ(keys(enqueued), (std::vector<std::string>{"turn", "duplicate"}));
  EXPECT_EQ(enqueued["duplicate"], true);
}

}  // namespace
}  // namespace tavrin::channels
