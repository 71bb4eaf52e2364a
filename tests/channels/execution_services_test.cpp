// The conversation service as turn execution and the media work reach it: the live adapter's message
// format, the drafts table and its event, the wake-up and stop, the registration of a conversation and
// the media-task registry, and the start's sweep of attachment storage.
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/conversations/events.hpp"
#include "channels/conversations/execution.hpp"
#include "channels/conversations/media.hpp"
#include "chat/attachments.hpp"
#include "conversation_fixture.hpp"
#include "platform/account_context.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;

class ChannelWorkServices : public testing::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    (void)platform::set_account_context("records");  // once per process
    app().listen("channel-conversation-draft", [this](const json& payload) {
      std::lock_guard guard(mutex_);
      drafts_.push_back(payload);
    });
  }
  std::mutex mutex_;
  std::vector<json> drafts_;  // guarded by mutex_
};

TEST_F(ChannelWorkServices, TurnsAndMediaReachTheServicesOwnTables) {
  ConversationServiceOptions with = options();
  with.cleanup_attachment_storage = cleanup_service_attachment_storage;
  with.memory_recall = [](const platform::framework::AppHandle&) -> std::optional<codex::MemoryRecallSources> {
    codex::MemoryRecallSources sources;
    sources.vault_time_limit = std::chrono::milliseconds(7);  // marks these sources
    return sources;
  };
  // A download its preparation left unnamed waits in the conversation's folder until the service starts;
  // a file the preparation did not write there stays.
  RemoteMessage message = text_message("m-1", "look");
  message.attachments.push_back(file("f-1"));
  auto admitted = admit(std::move(message));
  ASSERT_TRUE(admitted && admitted->conversation_id);
  const std::string conversation_id = *admitted->conversation_id;
  const std::string thread = value("SELECT thread_id FROM channel_conversations");
  const std::string attachment = value("SELECT id FROM channel_attachments");
  auto folder = chat::thread_attachments_dir(thread);
  std::filesystem::create_directories(*folder);
  std::ofstream(*folder / (attachment + ".part")) << "x";
  std::ofstream(*folder / "notes.txt") << "x";
  register_services(with);
  SharedConversationService started = service();
  ASSERT_TRUE(started);
  EXPECT_FALSE(std::filesystem::exists(*folder / (attachment + ".part")));
  EXPECT_TRUE(std::filesystem::exists(*folder / "notes.txt"));

  auto transport = std::make_shared<testing::FakeChannelTransport>();
  transport->limit = {2000, MessageLengthUnit::Utf16CodeUnits};
  AdapterHandlePtr handle = registered(transport);
  ASSERT_TRUE(handle);

  ChannelTurnServices turns = channel_turn_services(started);
  EXPECT_EQ(turns.registered_format("telegram", "bot")->limit, 2000u);
  EXPECT_FALSE(turns.registered_format("telegram", "other"));
  std::optional<codex::MemoryRecallSources> memory = turns.memory();
  ASSERT_TRUE(memory) << "the program's memory reaches the turn";
  EXPECT_EQ(memory->vault_time_limit, std::chrono::milliseconds(7));
  const ChannelTurnDraft draft{.conversation_id = conversation_id,
                               .turn_id = "t",
                               .turn_seq = 1,
                               .assistant_message_id = "a",
                               .runtime_generation = "gen",
                               .draft_revision = 1,
                               .message = {{"id", "a"}}};
  turns.store_draft(conversation_id, draft);
  turns.emit_draft(channel_turn_draft_json(draft));
  EXPECT_EQ(started->turn_drafts.with([&](auto& table) { return table.at(conversation_id).draft_revision; }), 1u);
  turns.forget_draft(conversation_id);
  EXPECT_TRUE(started->turn_drafts.with([](auto& table) { return table.empty(); }));
  {
    std::lock_guard guard(mutex_);
    ASSERT_EQ(drafts_.size(), 1u);
    EXPECT_EQ(drafts_[0]["turnId"], "t");
  }

  ChannelMediaServices media = channel_media_services(started, {});
  EXPECT_EQ(media.launch_id, started->launch_id);
  std::shared_ptr<AdapterRegistration> live = run_current_thread(media.registration(conversation_id));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->transport, transport);
  CancelToken stop;
  media.register_media_task("att-1", stop);
  EXPECT_TRUE(started->preparation_cancellations.with([](auto& table) { return table.contains("att-1"); }));
  media.remove_media_task("att-1");
  EXPECT_TRUE(started->preparation_cancellations.with([](auto& table) { return table.empty(); }));

  EXPECT_FALSE(turns.stopping());
  started->shutdown.cancel();
  EXPECT_TRUE(turns.stopping());
}

}  // namespace
}  // namespace tavrin::channels
