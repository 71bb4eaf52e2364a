// The conversation service's tests: a migrated app database, an application without a bridge that
// records the change events it sends, a fake channel transport, and the helpers that start the service
// over that database and stop it again (every test ends with the exit cleanup).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_store_fixture.hpp"
#include "channels/conversations/events.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/supervisor.hpp"
#include "channels/conversations/transport.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels::testing {

// Answers what its fields say; every operation may be called from any thread.
class FakeChannelTransport : public ChannelTransport {
 public:
  explicit FakeChannelTransport(ChannelIdentity id = {"telegram", "bot", "@bot"}) : id_(std::move(id)) {}

  std::function<InboundCheck(const RemoteMessage&)> inbound = [](const RemoteMessage&) { return InboundAllowed{}; };
  // Runs while the check is under way (before it answers).
  std::function<void()> during_check;
  MessageLimit limit{4096, MessageLengthUnit::Utf16CodeUnits};

  ChannelIdentity identity() override { return id_; }
  MessageLimit message_limit() override { return limit; }
  std::optional<std::string> next_wire_id() override { return std::nullopt; }
  Task<InboundCheck> check_inbound(RemoteMessage message) override {
    if (during_check) during_check();
    co_return inbound(message);
  }
  Task<std::optional<std::string>> check_chat_authorization(std::string /*chat*/) override { co_return std::nullopt; }
  Task<ChannelSendResult> send(OutboundChannelMessage /*message*/) override {
    co_return SendAccepted{.provider_id = "provider-1", .evidence = "test"};
  }
  Task<AttachmentFetch> fetch_attachment(RemoteMessage, chat::RemoteAttachment, std::filesystem::path,
                                         CancelToken) override {
    co_return std::unexpected(AttachmentFetchFailure{AttachmentFetchFailure::Kind::Unreachable, "offline"});
  }

 private:
  ChannelIdentity id_;
};

// Ends when `token` is cancelled; the sleep is only the wait's shape, never its length.
inline Task<void> wait_for_cancel(CancelToken token) {
  (void)co_await with_cancel(sleep_for(std::chrono::hours(1)), token);
}

class ConversationTest : public ChannelStoreTest {
 protected:
  // A change event of a write still on the database thread records into events_: it ends first.
  ~ConversationTest() override { settle(); }
  void SetUp() override {
    ChannelStoreTest::SetUp();
    platform::framework::AppBuilder builder(platform::framework::AppConfig{});
    builder.bridge(false).executor(executor());
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    application_.emplace(std::move(*built));
    app().listen(std::string(kConversationChangedEvent), [this](const nlohmann::json& payload) {
      std::lock_guard guard(events_mutex_);
      events_.push_back(payload);
    });
  }
  void TearDown() override {
    if (application_) run_current_thread(shutdown_channel_conversations(app()));
    ChannelStoreTest::TearDown();
  }

  platform::framework::AppHandle app() const { return application_->handle(); }

  // Over this test's database, short exit waits, a loop that only counts its starts and ends on shutdown.
  ConversationServiceOptions options() {
    ConversationServiceOptions options;
    options.timings.exit_wait = std::chrono::milliseconds(200);
    options.database_path = [this] { return Result<std::filesystem::path>(database_path_); };
    options.database = [this](const platform::framework::AppHandle&) { return Result<database::app::AppDatabase>(db()); };
    options.supervise_workers = [this](SharedConversationService service) -> Task<void> {
      ++loop_starts_;
      co_await wait_for_cancel(service->shutdown);
    };
    return options;
  }
  void register_services(ConversationServiceOptions with) { (void)register_channel_conversations(app(), std::move(with)); }
  void register_services() { register_services(options()); }

  SharedConversationService service() {
    auto started = run_current_thread(conversation_service(app()));
    EXPECT_TRUE(started) << started.error().what();
    return started ? *started : nullptr;
  }
  AdapterHandlePtr registered(std::shared_ptr<ChannelTransport> transport) {
    auto handle = run_current_thread(register_channel_adapter(app(), std::move(transport)));
    EXPECT_TRUE(handle) << handle.error().what();
    return handle ? *handle : nullptr;
  }

  std::vector<nlohmann::json> events() {
    std::lock_guard guard(events_mutex_);
    return events_;
  }
  std::size_t events_for(const std::string& conversation_id) {
    std::size_t count = 0;
    for (const auto& event : events()) count += event.value("conversationId", "") == conversation_id ? 1 : 0;
    return count;
  }

  // A conversation of the "telegram"/"bot" account made by admitting one message through the store.
  std::string conversation(std::string external_id = "chat-1") {
    auto admitted = admit(text_message("m-" + external_id, "hello"), kNow, chat(external_id));
    EXPECT_TRUE(admitted && admitted->conversation_id);
    return admitted && admitted->conversation_id ? *admitted->conversation_id : std::string();
  }

  // Reply deliveries of the conversation's first unfinished turn, pending.
  void add_deliveries(const std::string& conversation_id, std::vector<DeliveryChunk> chunks) {
    auto made = on_db([&](database::Connection& c) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto record, database::app::get_channel_conversation(c, conversation_id));
      TAVRIN_ASSIGN_OR_RETURN(auto turns, database::app::list_unfinished_channel_turns(c));
      for (const auto& turn : turns) {
        if (turn.conversation_id == conversation_id) return insert_turn_deliveries(c, record, turn, "reply", chunks, kNow);
      }
      return fail("no unfinished turn");
    });
    ASSERT_TRUE(made) << made.error().what();
  }

  // The loops start as tasks of their own: true once `n` have (a second or so at most).
  bool loops_started(int n) {
    for (int i = 0; i < 2000 && loop_starts_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return loop_starts_ == n;
  }

  std::filesystem::path database_path_ = "/profile-a/data/app.sqlite";
  std::atomic<int> loop_starts_ = 0;

 private:
  std::optional<platform::framework::Application> application_;
  std::mutex events_mutex_;
  std::vector<nlohmann::json> events_;
};

}  // namespace tavrin::channels::testing
