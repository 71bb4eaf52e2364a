// The Messaging view's conversation commands against a real app database and a service of their own,
// with a scripted transport standing in for the adapter.
#include "channels/conversations/commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_store_fixture.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/store/attachments.hpp"
#include "channels/store/turns.hpp"
#include "chat/attachments.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::channels {
namespace {

using database::app::ChannelConversationRecord;
using nlohmann::json;
using testing::ChannelStoreTest;
using testing::kNow;

constexpr const char* kRequest = "6f1c2a9e-3b4d-4c5e-8f70-112233445566";

// Answers the authorization check with `refusal` and gives wire ids w1, w2, …
class ScriptedTransport : public ChannelTransport {
 public:
  explicit ScriptedTransport(std::uint64_t limit = 4000) : limit_(limit) {}
  std::optional<std::string> refusal;
  bool wire_ids = true;

  ChannelIdentity identity() override { return {"telegram", "bot", "Bot"}; }
  MessageLimit message_limit() override { return {limit_, MessageLengthUnit::Characters}; }
  std::optional<std::string> next_wire_id() override {
    if (!wire_ids) return std::nullopt;
    return "w" + std::to_string(++issued_);
  }
  Task<InboundCheck> check_inbound(RemoteMessage) override { co_return InboundAllowed{}; }
  Task<std::optional<std::string>> check_chat_authorization(std::string) override { co_return refusal; }
  Task<ChannelSendResult> send(OutboundChannelMessage) override { co_return SendNotDispatched{"not in tests"}; }
  Task<AttachmentFetch> fetch_attachment(RemoteMessage, chat::RemoteAttachment, std::filesystem::path,
                                         CancelToken) override {
    co_return std::unexpected(AttachmentFetchFailure{AttachmentFetchFailure::Kind::Permanent, "no"});
  }

 private:
  std::uint64_t limit_;
  int issued_ = 0;
};

class ChannelCommandsTest : public ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    // Attachment folders live in the signed-in profile.
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("channel-commands-test"));
    }
    platform::framework::AppBuilder builder(platform::framework::AppConfig{});
    builder.bridge(false).executor(executor());
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    app_.emplace(std::move(*built));
    app_->handle().listen("channel-conversation-changed", [this](const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
    ConversationTimings timings;
    timings.turn_handle_wait = std::chrono::milliseconds(200);
    timings.turn_handle_poll = std::chrono::milliseconds(1);
    service_ = std::make_shared<ConversationService>(db(), app_->handle(), "launch-1", timings, shared_real_clock());
    auto admitted = admit(text_message("m1", "hello"));
    ASSERT_TRUE(admitted && admitted->conversation_id) << (admitted ? "" : admitted.error().what());
    conversation_ = *admitted->conversation_id;
  }

  // The conversation's adapter is live from here on.
  std::shared_ptr<AdapterRegistration> connect() {
    auto registration = std::make_shared<AdapterRegistration>();
    registration->identity = {"telegram", "bot", "Bot"};
    registration->transport = transport_;
    service_->adapter_registry.with([&](auto& registry) { registry[registration->key()] = registration; });
    return registration;
  }

  template <class T>
  T run(Task<T> task) {
    return run_current_thread(std::move(task));
  }
  json submit(std::string text, std::string request = kRequest, bool acknowledge = true) {
    auto answer = run(submit_channel_message(service_, {conversation_, std::move(request), std::move(text), acknowledge}));
    if (!answer) return answer.error().what();
    return json(*answer);
  }
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string delivery_of(const std::string& turn_kind, int chunk = 0) {
    return value("SELECT id FROM channel_deliveries WHERE kind='" + turn_kind + "' AND chunk_index=" +
                 std::to_string(chunk));
  }

  std::optional<platform::framework::Application> app_;
  SharedConversationService service_;
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::string conversation_;
  std::mutex mutex_;
  std::vector<json> events_;
};

TEST(DesktopMessage, BlankAndOversizedTextsAreRefused) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "Enter a message first."},
      {" \n\t\u3000 ", "Enter a message first."},
      {std::string(8192, 'a'), nullptr},
      {std::string(8193, 'a'), "The prompt exceeds the 8 KB text limit. Shorten it and try again."},
      {"  kept as typed  ", nullptr},
  };
  for (const auto& c : cases) {
    Status checked = validate_desktop_message(c.text);
    if (c.error) {
      ASSERT_FALSE(checked) << c.text.size();
      EXPECT_EQ(checked.error().what(), c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().what();
    }
  }
}

TEST(DesktopMessage, LongTextBecomesChunksInOrderEachWithItsWireId) {
  AdapterRegistration registration;
  auto transport = std::make_shared<ScriptedTransport>(10);
  registration.transport = transport;
  auto intents = desktop_delivery_intents(registration, "one two three four five", false);
  ASSERT_TRUE(intents) << intents.error().what();
  ASSERT_GT(intents->size(), 1u);
  std::string joined;
  for (std::size_t i = 0; i < intents->size(); ++i) {
    joined += (*intents)[i].payload;
    EXPECT_EQ((*intents)[i].wire_id, "w" + std::to_string(i + 1));
    EXPECT_FALSE((*intents)[i].payload.starts_with("🤖"));
  }
  EXPECT_EQ(joined, "one two three four five");

  transport->wire_ids = false;
  intents = desktop_delivery_intents(registration, "short", false);
  ASSERT_TRUE(intents);
  EXPECT_EQ((*intents)[0].wire_id, std::nullopt);

  AdapterRegistration tiny;
  tiny.transport = std::make_shared<ScriptedTransport>(2);
  intents = desktop_delivery_intents(tiny, "far too long for two", false);
  ASSERT_FALSE(intents);
  EXPECT_EQ(intents.error().what(), "The channel's message limit is too small");
}

TEST_F(ChannelCommandsTest, ListShowsEachConversationsConnectionState) {
  ASSERT_TRUE(admit(text_message("m2", "hi"), kNow, chat("chat-2")));
  auto listed = run(channel_list_conversations(service_));
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 2u);
  // Equal activity times: by id.
  EXPECT_LT((*listed)[0]["id"].get<std::string>(), (*listed)[1]["id"].get<std::string>());
  for (const auto& entry : *listed) {
    EXPECT_EQ(entry["connected"], false);
    EXPECT_TRUE(entry["connectionError"].is_null());
    EXPECT_EQ(std::prev(entry.end()).key(), "connectionError");
  }

  connect();
  service_->authorization_refusals.with([&](auto& refusals) { refusals[conversation_] = "No longer allowed."; });
  listed = run(channel_list_conversations(service_));
  ASSERT_TRUE(listed);
  for (const auto& entry : *listed) {
    const bool refused = entry["id"] == conversation_;
    EXPECT_EQ(entry["connected"], !refused);
    EXPECT_EQ(entry["connectionError"], refused ? json("No longer allowed.") : json(nullptr));
  }
}

TEST_F(ChannelCommandsTest, SubmitRefusesBeforeWritingAnything) {
  EXPECT_EQ(submit("hi", "abc"), "The submission ID is invalid");
  EXPECT_EQ(submit("   "), "Enter a message first.");
  EXPECT_EQ(submit("hi"), "Reconnect this channel before sending.");
  connect();
  transport_->refusal = "The Slack account changed";
  EXPECT_EQ(submit("hi"), "The Slack account changed");
  transport_->refusal.reset();
  EXPECT_EQ(submit("hi", kRequest, false),
            "app sqlite call: Error(\"acknowledge sharing with this destination before sending\")");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_turns WHERE origin='desktop'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries"), "0");
}

TEST_F(ChannelCommandsTest, SubmitTakesARequestIdInAnyUuidFormAndKeepsItAsGiven) {
  struct Case {
    const char* request;
    bool valid;
  };
  const Case cases[] = {
      {"6F1C2A9E-3B4D-4C5E-8F70-112233445566", true},
      {"6f1c2a9e3b4d4c5e8f70112233445566", true},
      {"{6f1c2a9e-3b4d-4c5e-8f70-112233445566}", true},
      {"urn:uuid:6f1c2a9e-3b4d-4c5e-8f70-112233445566", true},
      {"6f1c2a9e3b4d4c5e8f7011223344556g", false},
      {"{6f1c2a9e-3b4d-4c5e-8f70-112233445566", false},
      {"urn:uuid:6f1c2a9e3b4d4c5e8f70112233445566", false},
      {"6f1c2a9e-3b4d-4c5e-8f70-11223344556", false},
  };
  for (const Case& c : cases) {
    Status checked = check_desktop_submission({conversation_, c.request, "hi", true});
    EXPECT_EQ(checked.has_value(), c.valid) << c.request;
  }
  connect();
  json braced = submit("hi", "{6f1c2a9e-3b4d-4c5e-8f70-112233445566}");
  ASSERT_TRUE(braced.is_object()) << braced;
  EXPECT_EQ(braced["turn"]["submissionKey"], "{6f1c2a9e-3b4d-4c5e-8f70-112233445566}");
}

TEST_F(ChannelCommandsTest, SubmitQueuesTheTurnMirroredAsPromptsOnceperRequest) {
  connect();
  const std::string text(9000 / 2, 'x');  // over the 4000-character chat limit, under 8 KB
  json first = submit(text);
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["duplicate"], false);
  EXPECT_EQ(first["turn"]["origin"], "desktop");
  EXPECT_EQ(first["turn"]["submissionKey"], kRequest);
  EXPECT_EQ(first["turn"]["status"], "queued");
  EXPECT_TRUE(first["turn"]["sender"].is_null());
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries WHERE kind='prompt'"), "2");
  EXPECT_EQ(value("SELECT group_concat(wire_id) FROM channel_deliveries WHERE kind='prompt' ORDER BY chunk_index"),
            "w1,w2");
  EXPECT_NE(value("SELECT mirroring_acknowledged_at FROM channel_conversations"), "NULL");

  json second = submit(text);
  ASSERT_TRUE(second.is_object()) << second;
  EXPECT_EQ(second["duplicate"], true);
  EXPECT_EQ(second["turn"], first["turn"]);
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries WHERE kind='prompt'"), "2");
  EXPECT_EQ(events().size(), 2u);  // the duplicate announces too

  EXPECT_EQ(submit("other text"),
            "app sqlite call: Error(\"submission key already belongs to different input\")");
}

TEST_F(ChannelCommandsTest, LoadShowsThePageWithItsLiveState) {
  auto registration = connect();
  ASSERT_TRUE(submit("from the desktop").is_object());
  ChannelTurnDraft draft{conversation_, "t", 2, "a", "g", 3, json{{"id", "a"}}};
  service_->turn_drafts.with([&](auto& drafts) { drafts[conversation_] = draft; });

  auto view = run(channel_load_conversation(service_, {conversation_, std::nullopt, 0}));
  ASSERT_TRUE(view) << view.error().what();
  std::vector<std::string> keys;
  for (auto it = view->begin(); it != view->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"conversation", "messages", "nextBeforeSeq", "turns", "deliveries",
                                            "unresolvedDeliveriesComplete", "connected", "connectionError", "draft"}));
  EXPECT_EQ((*view)["turns"].size(), 2u);  // the remote turn and the queued desktop one
  EXPECT_EQ((*view)["deliveries"].size(), 1u);
  EXPECT_EQ((*view)["connected"], true);
  EXPECT_EQ((*view)["draft"]["draftRevision"], 3);

  registration->cancellation.cancel();
  view = run(channel_load_conversation(service_, {conversation_, std::nullopt, std::nullopt}));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["connected"], false);

  auto unknown = run(channel_load_conversation(service_, {"nope", std::nullopt, std::nullopt}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().what().starts_with("app sqlite call: ")) << unknown.error().what();
}

// The page size as the interface gives it: none is 50, 0 counts as 1, and anything above 100 (up to the
// largest unsigned value the decoding takes) counts as 100.
TEST_F(ChannelCommandsTest, LoadHoldsThePageSizeToOneToAHundred) {
  const std::string thread = value("SELECT thread_id FROM channel_conversations WHERE id='" + conversation_ + "'");
  const std::string turn = value("SELECT id FROM channel_turns WHERE conversation_id='" + conversation_ + "'");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120) INSERT INTO channel_messages "
       "(thread_id,seq,message_id,turn_id,created_at,json) SELECT '" + thread + "',i,'m'||i,'" + turn +
       "',i,json_object('id','m'||i,'role','user','parts',json_array()) FROM n");
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t messages;
  } cases[] = {
      {std::nullopt, 50}, {0, 1}, {100, 100}, {101, 100}, {4'294'967'296ULL, 100},
      {std::numeric_limits<std::uint64_t>::max(), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    auto view = run(channel_load_conversation(service_, {conversation_, std::nullopt, c.limit}));
    ASSERT_TRUE(view) << view.error().what();
    EXPECT_EQ((*view)["messages"].size(), c.messages);
  }
}

ChannelAttachmentRecord ready_attachment(std::string id, std::string status = "ready") {
  ChannelAttachmentRecord attachment;
  attachment.id = std::move(id);
  attachment.filename = "a.jpg";
  attachment.kind = "image";
  attachment.status = std::move(status);
  attachment.path = "a.bin";
  attachment.preview_path = "a.preview.jpg";
  return attachment;
}

TEST_F(ChannelCommandsTest, ReadyAttachmentsShowPathsOnlyWhenTheirFilesResolve) {
  ChannelTurnRecord turn;
  turn.status = "completed";
  turn.attachments = {ready_attachment("gone"), ready_attachment("waiting", "pending")};
  resolve_turn_attachment_paths("thread-1", turn);
  EXPECT_EQ(turn.attachments[0].status, "failed");
  EXPECT_EQ(turn.attachments[0].error, "The saved attachment is missing. Send it again in this conversation.");
  EXPECT_EQ(turn.attachments[0].path, std::nullopt);
  EXPECT_EQ(turn.attachments[0].preview_path, std::nullopt);
  EXPECT_EQ(turn.attachments[1].status, "pending");
  EXPECT_EQ(turn.attachments[1].path, std::nullopt);

  turn.status = "cancelled";
  turn.attachments = {ready_attachment("kept")};
  resolve_turn_attachment_paths("thread-1", turn);
  EXPECT_EQ(turn.attachments[0].status, "ready");
  EXPECT_EQ(turn.attachments[0].path, std::nullopt);
}

TEST_F(ChannelCommandsTest, CancelClosesAQueuedTurnAndSignalsARunningOne) {
  connect();
  json submitted = submit("to cancel");
  ASSERT_TRUE(submitted.is_object()) << submitted;
  const std::string queued = submitted["turn"]["id"];
  const std::string before = value("SELECT snapshot_revision FROM channel_conversations");
  ASSERT_TRUE(run(cancel_channel_turn(service_, queued)));
  EXPECT_EQ(value("SELECT status FROM channel_turns WHERE id='" + queued + "'"), "cancelled");
  EXPECT_EQ(value("SELECT status || ' ' || evidence FROM channel_deliveries WHERE kind='prompt'"),
            "skipped cancelled-before-dispatch");
  EXPECT_GT(std::stoll(value("SELECT snapshot_revision FROM channel_conversations")), std::stoll(before));
  ASSERT_TRUE(run(cancel_channel_turn(service_, queued)));  // twice: nothing more

  // The remote turn starts; its executor's stop handle is fired, the row is left to the executor.
  auto started = on_db([&](database::Connection& c) {
    return dispatch_next_channel_turn(c, conversation_, "launch-1", "gen", kNow);
  });
  ASSERT_TRUE(started && *started) << (started ? "nothing started" : started.error().what());
  CancelToken stop;
  service_->turn_cancellations.with([&](auto& running) { running[(*started)->id] = stop; });
  ASSERT_TRUE(run(cancel_channel_turn(service_, (*started)->id)));
  EXPECT_TRUE(stop.cancelled());
  EXPECT_EQ(value("SELECT status FROM channel_turns WHERE id='" + (*started)->id + "'"), "running");

  // This launch's executor registers its handle a moment after the turn went running.
  service_->turn_cancellations.with([](auto& running) { running.clear(); });
  CancelToken late;
  std::thread executor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service_->turn_cancellations.with([&](auto& running) { running[(*started)->id] = late; });
  });
  Status waited = run(cancel_channel_turn(service_, (*started)->id));
  executor.join();
  EXPECT_TRUE(waited) << waited.error().what();
  EXPECT_TRUE(late.cancelled());

  // Without a handle within the wait, or left running by an earlier launch, the turn is refused.
  service_->turn_cancellations.with([](auto& running) { running.clear(); });
  auto never = run(cancel_channel_turn(service_, (*started)->id));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().what(),
            "This interrupted turn is awaiting runtime cleanup; it cannot be replayed or released manually.");
  exec("UPDATE channel_turns SET launch_id='launch-0' WHERE status='running'");
  auto refused = run(cancel_channel_turn(service_, (*started)->id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "This interrupted turn is awaiting runtime cleanup; it cannot be replayed or released manually.");

  auto unknown = run(cancel_channel_turn(service_, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().what().starts_with("app sqlite call: "));
}

// What was prepared for a cancelled turn goes with it: its media work is stopped, a ready attachment's
// stored file is deleted and the row forgets it.
TEST_F(ChannelCommandsTest, CancellingAQueuedTurnStopsItsMediaAndRemovesItsFiles) {
  RemoteMessage message = text_message("m2", "see");
  message.attachments.push_back(file("f1"));
  message.attachments.push_back(file("f2"));
  ASSERT_TRUE(admit(std::move(message), kNow, chat("chat-2")));
  const std::string turn = value("SELECT t.id FROM channel_turns t JOIN channel_conversations c ON "
                                 "c.id=t.conversation_id WHERE c.external_id='chat-2'");
  const std::string thread = value("SELECT thread_id FROM channel_conversations WHERE external_id='chat-2'");
  const std::string ready = value("SELECT id FROM channel_attachments WHERE ordinal=0 AND turn_id='" + turn + "'");
  const std::string pending = value("SELECT id FROM channel_attachments WHERE ordinal=1 AND turn_id='" + turn + "'");
  auto folder = chat::thread_attachments_dir(thread);
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  std::ofstream(*folder / "kept.bin") << "not this turn's";
  std::ofstream(*folder / "a.bin") << "pixels";
  exec("UPDATE channel_attachments SET status='ready',stored_bytes=6,prepared_json='{\"kind\":\"image\","
       "\"path\":\"a.bin\"}' WHERE id='" + ready + "'");
  CancelToken discovery, preparing_ready, preparing_pending, unrelated;
  service_->preparation_cancellations.with([&](auto& tasks) {
    tasks["discovery:" + turn] = discovery;
    tasks[ready] = preparing_ready;
    tasks[pending] = preparing_pending;
    tasks["discovery:other"] = unrelated;
  });

  ASSERT_TRUE(run(cancel_channel_turn(service_, turn)));
  EXPECT_TRUE(discovery.cancelled());
  EXPECT_TRUE(preparing_ready.cancelled());
  EXPECT_TRUE(preparing_pending.cancelled());
  EXPECT_FALSE(unrelated.cancelled());
  EXPECT_FALSE(std::filesystem::exists(*folder / "a.bin"));
  EXPECT_TRUE(std::filesystem::exists(*folder / "kept.bin"));
  EXPECT_EQ(value("SELECT group_concat(status||':'||COALESCE(prepared_json,'-')||':'||stored_bytes,' ') FROM "
                  "channel_attachments WHERE turn_id='" + turn + "' ORDER BY ordinal"),
            "cleared:-:0 cleared:-:0");
  std::filesystem::remove_all(*folder);
}

TEST_F(ChannelCommandsTest, RetryRequeuesOnlyWhatMayBeSentAgain) {
  connect();
  ASSERT_TRUE(submit("to retry").is_object());
  const std::string delivery = delivery_of("prompt");
  exec("UPDATE channel_deliveries SET status='failed',error='boom',retry_at=5,evidence='rejected'");

  auto retried = run(retry_channel_delivery(service_, delivery));
  ASSERT_TRUE(retried) << retried.error().what();
  EXPECT_EQ((*retried)["status"], "pending");
  EXPECT_TRUE((*retried)["error"].is_null());
  EXPECT_TRUE((*retried)["retryAt"].is_null());
  EXPECT_EQ((*retried)["evidence"], "rejected");

  exec("UPDATE channel_deliveries SET status='unknown'");
  retried = run(retry_channel_delivery(service_, delivery));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().what(),
            "app sqlite call: Error(\"an uncertain send needs reconciliation or explicit duplicate-risk "
            "acknowledgement\")");

  service_->adapter_registry.with([](auto& registry) { registry.clear(); });
  exec("UPDATE channel_deliveries SET status='failed'");
  retried = run(retry_channel_delivery(service_, delivery));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().what(), "Reconnect this channel first.");
  EXPECT_EQ(value("SELECT status FROM channel_deliveries"), "failed");
}

TEST_F(ChannelCommandsTest, ResolveSettlesADeliveryByTheUsersWord) {
  connect();
  ASSERT_TRUE(submit("to resolve").is_object());
  const std::string delivery = delivery_of("prompt");
  const struct {
    const char* before;
    const char* resolution;
    const char* after;  // status, evidence, error; or the failure
  } cases[] = {
      {"unknown", "resend", "pending user-authorized-resend -"},
      {"failed", "resend", "pending rejected -"},
      {"unknown", "confirmed", "confirmed user-confirmed interrupted"},
      {"pending", "skip", "skipped user-confirmed interrupted"},
      {"acknowledged", "confirmed", "acknowledged rejected interrupted"},
      {"unknown", "skipped", "Unknown delivery resolution"},
      {"unknown", "Confirmed", "Unknown delivery resolution"},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE channel_deliveries SET status='") + c.before +
         "',evidence='rejected',error='interrupted',retry_at=9");
    auto resolved = run(resolve_channel_delivery(service_, delivery, c.resolution));
    std::string got = resolved ? value("SELECT status || ' ' || evidence || ' ' || COALESCE(error,'-') FROM "
                                       "channel_deliveries")
                               : resolved.error().what();
    EXPECT_EQ(got, c.after) << c.before << " " << c.resolution;
    if (resolved) {
      EXPECT_EQ((*resolved)["status"], value("SELECT status FROM channel_deliveries"));
    }
  }

  auto unknown = run(resolve_channel_delivery(service_, "nope", "bad"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().what().starts_with("app sqlite call: "));

  service_->adapter_registry.with([](auto& registry) { registry.clear(); });
  exec("UPDATE channel_deliveries SET status='unknown'");
  auto offline = run(resolve_channel_delivery(service_, delivery, "resend"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().what(), "Reconnect this channel first.");
}

TEST_F(ChannelCommandsTest, ReadMarkerMovesForwardOnlyUpToTheContent) {
  const std::string content = value(
      "SELECT t.content_revision FROM threads t JOIN channel_conversations c ON c.thread_id=t.id");
  for (std::int64_t revision : {std::int64_t{1'000}, std::int64_t{-5}}) {
    ASSERT_TRUE(run(channel_mark_read(service_, conversation_, revision)));
    EXPECT_EQ(value("SELECT t.last_read_revision FROM threads t JOIN channel_conversations c ON c.thread_id=t.id"),
              content);
  }
  EXPECT_EQ(events().size(), 2u);
  auto unknown = run(channel_mark_read(service_, "nope", 1));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().what().starts_with("app sqlite call: "));
  EXPECT_EQ(events().size(), 2u);
}

// The interface re-reads a conversation on its change event: a command that may have changed it announces
// it even when nothing changed, with the revision as stored; the storage report announces nothing.
TEST_F(ChannelCommandsTest, CommandsAnnounceTheirConversationEvenWhenNothingChanged) {
  connect();
  ASSERT_TRUE(submit("settled").is_object());
  exec("UPDATE channel_turns SET status='completed'");
  exec("UPDATE channel_deliveries SET status='acknowledged'");
  const std::string turn = value("SELECT id FROM channel_turns WHERE origin='desktop'");
  const std::string delivery = delivery_of("prompt");
  const std::string revision = value("SELECT snapshot_revision FROM channel_conversations");

  const std::size_t before = events().size();
  ASSERT_TRUE(run(cancel_channel_turn(service_, turn)));
  ASSERT_TRUE(run(resolve_channel_delivery(service_, delivery, "confirmed")));
  ASSERT_TRUE(run(retry_channel_delivery(service_, delivery)));
  ASSERT_TRUE(run(channel_attachment_storage(service_, conversation_)));
  const std::vector<json> seen = events();
  ASSERT_EQ(seen.size(), before + 3);
  for (std::size_t i = before; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], json({{"conversationId", conversation_}, {"snapshotRevision", std::stoll(revision)}}));
  }
  EXPECT_EQ(value("SELECT status FROM channel_deliveries WHERE id='" + delivery + "'"), "acknowledged");
  EXPECT_EQ(value("SELECT status FROM channel_turns WHERE id='" + turn + "'"), "completed");
}

TEST_F(ChannelCommandsTest, StorageReportAndClearing) {
  auto report = run(channel_attachment_storage(service_, "x"));
  ASSERT_TRUE(report) << report.error().what();
  EXPECT_EQ(report->dump(), R"({"usedBytes":0,"limitBytes":2147483648,"conversationBytes":0,"cleanupRequired":false})");
  auto overall = run(attachment_storage_report(std::nullopt, service_, std::nullopt));
  ASSERT_TRUE(overall);
  EXPECT_EQ(attachment_storage_report_json(*overall).dump(),
            R"({"usedBytes":0,"limitBytes":2147483648,"conversationBytes":null,"cleanupRequired":false})");

  // The remote turn is still queued.
  auto refused = run(clear_channel_attachments(service_, conversation_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "app sqlite call: Error(\"Wait for this conversation's pending requests to finish before clearing "
            "saved attachments.\")");
  exec("UPDATE channel_turns SET status='completed'");
  auto cleared = run(clear_channel_attachments(service_, conversation_));
  ASSERT_TRUE(cleared) << cleared.error().what();
  EXPECT_EQ((*cleared)["conversationBytes"], 0);
  EXPECT_FALSE(cleared->contains("incomplete"));

  EXPECT_TRUE(run(retry_channel_attachment_cleanup(service_)));  // no problem recorded: nothing runs
  service_->attachment_storage_problem.with([](auto& problem) { problem = std::string(kStorageCleanupNotice); });
  report = run(channel_attachment_storage(service_, conversation_));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["cleanupRequired"], true);
  Status retried = run(retry_channel_attachment_cleanup(service_));
  EXPECT_TRUE(retried) << retried.error().what();
  EXPECT_EQ(service_->attachment_storage_problem.copy(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::channels
