// The conversation workers' tests: a conversation service on the test's app database with a hand-moved
// clock, a scripted transport registered for the test account, and helpers that arrange a conversation
// whose turn has reply chunks waiting.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/store/deliveries.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/harness.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::channels::testing {

// Answers what the test scripted, in order, then its defaults; remembers what it was asked.
class ScriptedTransport : public ChannelTransport {
 public:
  ChannelIdentity identity() override { return {"telegram", "bot", "@bot"}; }
  MessageLimit message_limit() override { return {4096, MessageLengthUnit::Utf16CodeUnits}; }
  std::optional<std::string> next_wire_id() override {
    std::lock_guard lock(mutex);
    if (on_wire_id) on_wire_id();
    if (wire_ids.empty()) return std::nullopt;
    auto id = wire_ids.front();
    wire_ids.pop_front();
    return id;
  }
  Task<InboundCheck> check_inbound(RemoteMessage) override { co_return InboundAllowed{}; }
  Task<std::optional<std::string>> check_chat_authorization(std::string chat) override {
    std::lock_guard lock(mutex);
    authorization_checks.push_back(chat);
    co_return refusal;
  }
  Task<ChannelSendResult> send(OutboundChannelMessage message) override {
    std::lock_guard lock(mutex);
    if (on_send) on_send();
    sent.push_back(message);
    if (results.empty()) co_return SendAccepted{"p-" + std::to_string(sent.size()), "provider_accepted"};
    auto result = results.front();
    results.pop_front();
    co_return result;
  }
  Task<AttachmentFetch> fetch_attachment(RemoteMessage, chat::RemoteAttachment, std::filesystem::path,
                                         CancelToken) override {
    co_return std::unexpected(AttachmentFetchFailure{AttachmentFetchFailure::Kind::Permanent, "not scripted"});
  }
  Task<void> show_typing(std::string chat) override {
    std::lock_guard lock(mutex);
    typing.push_back(chat);
    co_return;
  }
  Task<DeliveryConfirmation> confirm_delivery(DeliveryConfirmationQuery query) override {
    std::lock_guard lock(mutex);
    confirmations.push_back(query);
    if (answers.empty()) co_return DeliveryUndetermined{};
    auto answer = answers.front();
    answers.pop_front();
    co_return answer;
  }

  std::vector<std::string> sent_texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    for (const auto& m : sent) texts.push_back(m.payload);
    return texts;
  }

  std::mutex mutex;
  // Scripted answers, guarded by mutex.
  std::deque<std::optional<std::string>> wire_ids;
  std::deque<ChannelSendResult> results;
  std::deque<DeliveryConfirmation> answers;
  std::optional<std::string> refusal;
  std::function<void()> on_wire_id;
  std::function<void()> on_send;
  // What it was asked, guarded by mutex.
  std::vector<OutboundChannelMessage> sent;
  std::vector<DeliveryConfirmationQuery> confirmations;
  std::vector<std::string> authorization_checks;
  std::vector<std::string> typing;
};

class WorkerTest : public ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    builder_.executor(executor());
    Status built = platform::framework::testing::build_without_bridge(builder_, app_);
    ASSERT_TRUE(built) << built.error().what();
    service = std::make_shared<ConversationService>(db(), app_->handle(), "launch-1", ConversationTimings{}, clock);
    registration = std::make_shared<AdapterRegistration>();
    registration->identity = transport->identity();
    registration->transport = transport;
    service->adapter_registry.with([&](auto& registry) { registry[registration->key()] = registration; });
  }

  // A conversation whose turn runs and has these reply chunks pending.
  database::app::ChannelConversationRecord conversation_with_reply(const std::vector<std::string>& chunks,
                                                                   std::string chat = "chat-1") {
    auto admitted = admit(text_message("m-" + chat, "hello"), kNow, ChannelStoreTest::chat(chat));
    EXPECT_TRUE(admitted && admitted->conversation_id);
    auto made = on_db([&](database::Connection& c) -> Result<database::app::ChannelConversationRecord> {
      TAVRIN_ASSIGN_OR_RETURN(auto conversation, database::app::get_channel_conversation(c, *admitted->conversation_id));
      TAVRIN_ASSIGN_OR_RETURN(auto turns, database::app::list_unfinished_channel_turns(c));
      for (const auto& turn : turns) {
        if (turn.conversation_id != conversation.id) continue;
        std::vector<DeliveryChunk> rows;
        for (const auto& text : chunks) rows.push_back({text, {}});
        TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, conversation, turn, "reply", rows, kNow));
        TAVRIN_RETURN_IF_ERROR(c.exec("UPDATE channel_turns SET status='running' WHERE id='" + turn.id + "'"));
      }
      return conversation;
    });
    EXPECT_TRUE(made) << made.error().what();
    return *made;
  }

  std::string statuses() {
    return value("SELECT group_concat(status, ' ') FROM (SELECT status FROM channel_deliveries ORDER BY chunk_index)");
  }
  std::uint64_t changes(const std::string& conversation_id) {
    return service->change_counters.with([&](const auto& counters) {
      auto found = counters.find(conversation_id);
      return found == counters.end() ? std::uint64_t{0} : found->second.count;
    });
  }
  bool caught_up(const std::string& conversation_id) {
    return service->change_counters.with([&](const auto& counters) {
      auto found = counters.find(conversation_id);
      return found != counters.end() && found->second.caught_up;
    });
  }

  std::shared_ptr<test::ManualClock> clock =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(kNow));
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ConversationService> service;
  std::shared_ptr<AdapterRegistration> registration;

 private:
  platform::framework::AppBuilder builder_{platform::framework::AppConfig{}};
  std::optional<platform::framework::Application> app_;
};

}  // namespace tavrin::channels::testing
