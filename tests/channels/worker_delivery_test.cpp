// The delivery pump and the settlement of uncertain sends, against the real store and a scripted
// transport: order and limits of a run, what each send result leaves, confirmation spacing, wire ids,
// refusals and stopping.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "channels/conversations/delivery_pump.hpp"
#include "channels/conversations/settlement.hpp"
#include "worker_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;

class DeliveryPumpTest : public testing::WorkerTest {
 protected:
  Status pump(const database::app::ChannelConversationRecord& conversation) {
    return run_current_thread(pump_conversation_deliveries(service, conversation, registration));
  }
};

TEST_F(DeliveryPumpTest, SendsChunksInOrderUpToThirtyTwoPerRunAndIsCaughtUpOnlyAfterAQuietRun) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back("c" + std::to_string(i));
  auto conversation = conversation_with_reply(chunks);

  ASSERT_TRUE(pump(conversation));
  auto sent = transport->sent_texts();
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent.front(), "c0");
  EXPECT_EQ(sent.back(), "c31");
  EXPECT_EQ(changes(conversation.id), 32u);  // one per send
  EXPECT_FALSE(caught_up(conversation.id));

  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(transport->sent_texts().size(), 40u);
  EXPECT_EQ(transport->sent_texts().back(), "c39");
  EXPECT_FALSE(caught_up(conversation.id));  // it sent, so the count moved
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_deliveries WHERE status='acknowledged' AND attempts=1"), "40");
  EXPECT_EQ(value("SELECT dispatch_launch_id FROM channel_deliveries LIMIT 1"), "launch-1");

  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(transport->sent_texts().size(), 40u);
  EXPECT_TRUE(caught_up(conversation.id));
}

TEST_F(DeliveryPumpTest, EachSendResultLeavesItsStatusAndAnUncertainSendIsSettledAtOnce) {
  struct Case {
    const char* name;
    ChannelSendResult result;
    std::optional<DeliveryConfirmation> confirmation;
    const char* status;
    const char* attempts;
    const char* retry_at;  // relative to now, or NULL
    std::size_t confirmations;
  };
  const Case cases[] = {
      {"accepted", SendAccepted{"p-9", "provider_accepted"}, {}, "acknowledged", "1", "NULL", 0},
      {"refused, retryable", SendRejected{true, "busy", {}}, {}, "retrying", "1", "2000+jitter", 0},
      {"refused for good", SendRejected{false, "no", {}}, {}, "failed", "1", "NULL", 0},
      {"never left", SendNotDispatched{"offline"}, {}, "retrying", "0", "10000+jitter", 0},
      {"uncertain, then found", SendUnknown{"lost"}, DeliveryConfirmed{"p-7", "provider_accepted"}, "acknowledged", "1",
       "NULL", 1},
      {"uncertain, nothing known", SendUnknown{"lost"}, DeliveryUndetermined{}, "unknown", "1", "NULL", 1},
      {"uncertain, provably absent", SendUnknown{"lost"}, DeliveryNotSent{}, "retrying", "1", "2000+jitter", 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM channel_deliveries");
    auto conversation = conversation_with_reply({"only"}, "chat-" + std::to_string(round++));
    transport->results = {c.result};
    transport->answers.clear();
    if (c.confirmation) transport->answers.push_back(*c.confirmation);
    transport->confirmations.clear();

    ASSERT_TRUE(pump(conversation)) << c.name;
    EXPECT_EQ(statuses(), c.status) << c.name;
    EXPECT_EQ(value("SELECT attempts FROM channel_deliveries"), c.attempts) << c.name;
    int jitter = 0;
    for (unsigned char ch : value("SELECT id FROM channel_deliveries")) jitter += ch;
    std::string retry = value("SELECT retry_at - " + std::to_string(kNow) + " FROM channel_deliveries");
    if (retry != "NULL") retry = std::to_string(std::stoll(retry) - jitter % 250) + "+jitter";
    EXPECT_EQ(retry, c.retry_at) << c.name;
    EXPECT_EQ(transport->confirmations.size(), c.confirmations) << c.name;
  }
  EXPECT_EQ(value("SELECT error FROM channel_deliveries"), std::string(kProviderNotSentText));
}

TEST_F(DeliveryPumpTest, AnInterruptedSendIsConfirmedAtTheNextRunAndAgainOnlyAfterSixtySeconds) {
  auto conversation = conversation_with_reply({"a"});
  exec("UPDATE channel_deliveries SET status='sending',attempts=1,dispatch_launch_id='launch-1'");

  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(statuses(), "unknown");
  EXPECT_EQ(value("SELECT error FROM channel_deliveries"), "Send acknowledgement was interrupted");
  EXPECT_EQ(transport->confirmations.size(), 1u);
  EXPECT_TRUE(transport->sent.empty());  // never re-sent on its own

  clock->advance(std::chrono::milliseconds(59'999));
  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(transport->confirmations.size(), 1u);

  clock->advance(std::chrono::milliseconds(1));
  transport->answers = {DeliveryConfirmed{"p-1", "found"}};
  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(transport->confirmations.size(), 2u);
  EXPECT_EQ(statuses(), "acknowledged");
  EXPECT_EQ(value("SELECT provider_id || ' ' || evidence FROM channel_deliveries"), "p-1 found");
  EXPECT_TRUE(service->confirmation_attempts.copy().empty());
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(DeliveryPumpTest, WireIdsAreStoredBeforeTheSendAndAnEmptyOneEndsTheRunBeforeAnyClaim) {
  auto conversation = conversation_with_reply({"a", "b"});
  transport->wire_ids = {"w-1", std::nullopt};
  ASSERT_TRUE(pump(conversation));
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(transport->sent[0].wire_id, "w-1");
  EXPECT_EQ(transport->sent[1].wire_id, std::nullopt);
  EXPECT_EQ(value("SELECT group_concat(COALESCE(wire_id,'NULL'),' ') FROM (SELECT wire_id FROM channel_deliveries ORDER BY chunk_index)"), "w-1 NULL");

  auto other = conversation_with_reply({"c"}, "chat-2");
  transport->wire_ids = {""};
  Status run = pump(other);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().what(), "wire id must not be empty");
  EXPECT_EQ(value("SELECT status || ' ' || attempts FROM channel_deliveries WHERE payload='c'"), "pending 0");
}

TEST_F(DeliveryPumpTest, AWireIdIsStoredBeforeItsClaimAndKeptWhenTheClaimFails) {
  auto conversation = conversation_with_reply({"a"});
  const std::string row = "SELECT status || ' ' || COALESCE(wire_id,'NULL') || ' ' || attempts FROM channel_deliveries";
  exec("CREATE TRIGGER refuse_claim BEFORE UPDATE OF status ON channel_deliveries WHEN NEW.status='sending' "
       "BEGIN SELECT RAISE(ABORT,'disk full'); END");
  transport->wire_ids = {"w-1"};
  ASSERT_FALSE(pump(conversation));
  EXPECT_EQ(value(row), "pending w-1 0");  // the wire id was on disk before the claim failed
  EXPECT_TRUE(transport->sent.empty());

  exec("DROP TRIGGER refuse_claim");
  transport->wire_ids = {"w-2"};
  std::string at_send;
  transport->on_send = [&] { at_send = value(row); };
  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(at_send, "sending w-1 1");  // a delivery that has a wire id keeps it
  EXPECT_EQ(value(row), "acknowledged w-1 1");
}

TEST_F(DeliveryPumpTest, ARefusedChatSendsNothingHoldsTheConversationAndPublishesOnlyAChangedRefusal) {
  auto conversation = conversation_with_reply({"a"});
  transport->refusal = "The Telegram account changed";
  Status run = pump(conversation);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().what(), "The Telegram account changed");
  EXPECT_EQ(statuses(), "pending");
  EXPECT_EQ(transport->authorization_checks, std::vector<std::string>{"chat-1"});
  EXPECT_EQ(service->authorization_refusals.copy().at(conversation.id), "The Telegram account changed");
  EXPECT_EQ(service->authorization_holds.copy().at(conversation.id),
            clock->monotonic_now() + std::chrono::seconds(30));
  EXPECT_EQ(changes(conversation.id), 1u);

  ASSERT_FALSE(pump(conversation));
  EXPECT_EQ(changes(conversation.id), 1u);  // the same text again is no change

  transport->refusal.reset();
  ASSERT_TRUE(pump(conversation));
  EXPECT_EQ(statuses(), "acknowledged");
  EXPECT_TRUE(service->authorization_refusals.copy().empty());
  EXPECT_TRUE(service->authorization_holds.copy().empty());
  EXPECT_EQ(changes(conversation.id), 3u);  // the approval, then the send
}

TEST_F(DeliveryPumpTest, AStopBetweenClaimAndSendLeavesTheChunkDueWithItsAttemptCounted) {
  auto conversation = conversation_with_reply({"a", "b"});
  transport->on_wire_id = [this] { registration->cancellation.cancel(); };
  ASSERT_TRUE(pump(conversation));
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(statuses(), "retrying pending");
  EXPECT_EQ(value("SELECT attempts || ' ' || (retry_at = " + std::to_string(kNow) +
                  ") FROM channel_deliveries WHERE payload='a'"),
            "1 1");

  registration->cancellation.cancel();
  ASSERT_TRUE(pump(conversation));  // a stopped registration does nothing at all
  EXPECT_TRUE(transport->confirmations.empty());
}

// The listing that follows an outcome is read with it; its failure (the turns table gone during the send)
// ends the run only when the run goes on to list.
TEST_F(DeliveryPumpTest, AListingThatFailsAfterAnOutcomeEndsTheRunOnlyWhenTheRunGoesOn) {
  struct Case {
    const char* chat;
    bool stop_during_send;
  };
  for (const Case& c : {Case{"chat-1", false}, Case{"chat-2", true}}) {
    exec("DELETE FROM channel_deliveries");
    auto conversation = conversation_with_reply({"a", "b"}, c.chat);
    transport->on_send = [&] {
      exec("ALTER TABLE channel_turns RENAME TO channel_turns_away");
      if (c.stop_during_send) registration->cancellation.cancel();
    };
    Status run = pump(conversation);
    transport->on_send = nullptr;
    exec("ALTER TABLE channel_turns_away RENAME TO channel_turns");
    EXPECT_EQ(statuses(), "acknowledged pending") << c.chat;  // the outcome was stored either way
    if (c.stop_during_send) {
      EXPECT_TRUE(run) << run.error().what();
    } else {
      ASSERT_FALSE(run);
      EXPECT_NE(run.error().what().find("channel_turns"), std::string::npos) << run.error().what();
    }
  }
}

// With nothing uncertain, the run's first listing is read in its opening job; its failure (the turns table
// gone before the run) ends the run, unless a stop comes before the first cycle, which then ends cleanly.
TEST_F(DeliveryPumpTest, AFirstListingThatFailsEndsTheRunOnlyWhenTheRunGetsToIt) {
  for (const bool stop_during_opening : {false, true}) {
    exec("DELETE FROM channel_deliveries");
    auto conversation = conversation_with_reply({"a", "b"}, stop_during_opening ? "chat-2" : "chat-1");
    exec("ALTER TABLE channel_turns RENAME TO channel_turns_away");
    if (stop_during_opening) {
      // The stop lands in the opening job's first statement, after the run's own first look.
      ASSERT_TRUE(on_db([&](database::Connection& c) -> Result<bool> {
        sqlite3_progress_handler(c.raw(), 1, [](void* token) {
          static_cast<CancelToken*>(token)->cancel();
          return 0;
        }, &registration->cancellation);
        return true;
      }));
    }
    Status run = pump(conversation);
    ASSERT_TRUE(on_db([](database::Connection& c) -> Result<bool> {
      sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
      return true;
    }));
    exec("ALTER TABLE channel_turns_away RENAME TO channel_turns");
    EXPECT_EQ(statuses(), "pending pending") << stop_during_opening;
    EXPECT_TRUE(transport->sent_texts().empty()) << stop_during_opening;
    if (stop_during_opening) {
      EXPECT_TRUE(run) << run.error().what();
    } else {
      ASSERT_FALSE(run);
      EXPECT_NE(run.error().what().find("channel_turns"), std::string::npos) << run.error().what();
    }
  }
}

class SettlementTest : public testing::WorkerTest {};

TEST_F(SettlementTest, RecordsTheAnswerForTheAttemptItWasGivenAndAlwaysClosesItsNote) {
  struct Case {
    const char* name;
    std::int64_t attempts;
    DeliveryConfirmation answer;
    const char* requeue_first;  // a user's move while the lookup ran, or empty
    const char* expected;       // status, provider id, error
    bool note_kept;             // also: no change is announced
  };
  const Case cases[] = {
      {"found", 1, DeliveryConfirmed{"p-new", "provider_accepted"}, "", "acknowledged p-new NULL", false},
      {"absent, first attempt", 1, DeliveryNotSent{}, "", "retrying p-old The provider confirmed this message was not sent",
       false},
      {"absent, sixth attempt", 6, DeliveryNotSent{}, "", "failed p-old The provider confirmed this message was not sent",
       false},
      {"cannot tell", 1, DeliveryUndetermined{}, "", "unknown p-old lost", true},
      {"resolved meanwhile", 1, DeliveryConfirmed{"p-new", "x"}, "skipped", "skipped p-old lost", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM channel_deliveries");
    service->confirmation_attempts.with([](auto& notes) { notes.clear(); });
    auto conversation = conversation_with_reply({"a"}, "chat-" + std::to_string(round++));
    exec("UPDATE channel_deliveries SET status='unknown',provider_id='p-old',error='lost',attempts=" +
         std::to_string(c.attempts) + ",first_dispatched_at=" + std::to_string(kNow - 20'000));
    auto delivery = run_current_thread(get_channel_delivery(db(), value("SELECT id FROM channel_deliveries")));
    ASSERT_TRUE(delivery);
    if (*c.requeue_first) exec(std::string("UPDATE channel_deliveries SET status='") + c.requeue_first + "'");
    transport->answers = {c.answer};
    const std::uint64_t changes_before = changes(conversation.id);

    ASSERT_TRUE(run_current_thread(settle_delivery_attempt(service, registration, *delivery))) << c.name;
    EXPECT_EQ(changes(conversation.id), changes_before + (c.note_kept ? 0u : 1u)) << c.name;
    EXPECT_EQ(value("SELECT status || ' ' || COALESCE(provider_id,'NULL') || ' ' || COALESCE(error,'NULL') FROM "
                    "channel_deliveries"),
              c.expected)
        << c.name;
    EXPECT_EQ(service->confirmation_attempts.copy().contains(delivery->id), c.note_kept) << c.name;
  }
}

TEST_F(SettlementTest, AStoppedRegistrationOrARefusedChatRecordsNothing) {
  auto conversation = conversation_with_reply({"a"});
  exec("UPDATE channel_deliveries SET status='unknown',attempts=1");
  auto delivery = run_current_thread(get_channel_delivery(db(), value("SELECT id FROM channel_deliveries")));
  ASSERT_TRUE(delivery);

  transport->refusal = "This Telegram chat is no longer allowed";
  Status refused = run_current_thread(settle_delivery_attempt(service, registration, *delivery));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "This Telegram chat is no longer allowed");
  EXPECT_TRUE(service->confirmation_attempts.copy().contains(delivery->id));
  EXPECT_TRUE(transport->confirmations.empty());

  service->confirmation_attempts.with([](auto& notes) { notes.clear(); });
  registration->cancellation.cancel();
  ASSERT_TRUE(run_current_thread(settle_delivery_attempt(service, registration, *delivery)));
  EXPECT_TRUE(service->confirmation_attempts.copy().empty());
  EXPECT_EQ(statuses(), "unknown");
}

}  // namespace
}  // namespace tavrin::channels
