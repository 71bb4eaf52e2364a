// Outbound deliveries: splitting to a channel's limit, planning a send's outcome, creating a turn's
// rows, recovering sends an earlier launch left open, and requeueing.
#include "channels/store/deliveries.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;

const std::string kRobot = "\xF0\x9F\xA4\x96 ";
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four UTF-8 bytes
const std::string kEuro = "\xE2\x82\xAC";      // U+20AC: three UTF-8 bytes

TEST(ReplySplitting, CutsGreedilyByTheChannelsUnitAndRefusesTooSmallALimit) {
  using U = MessageLengthUnit;
  struct Case {
    std::string text;
    bool marker;
    std::uint64_t limit;
    U unit;
    std::vector<std::string> chunks;  // empty: "The channel's message limit is too small"
  };
  const Case cases[] = {
      {"", true, 10, U::Characters, {kRobot}},
      {"", false, 0, U::Characters, {""}},
      {"abc", true, 5, U::Characters, {kRobot + "abc"}},
      {"abcdefg", false, 6, U::Characters, {"abcdef", "g"}},
      {"abcdefghi", true, 7, U::Utf16CodeUnits, {kRobot + "abcd", kRobot + "efgh", kRobot + "i"}},
      {"abc", true, 6, U::Utf16CodeUnits, {kRobot + "abc"}},
      {"abcd", true, 6, U::Utf16CodeUnits, {}},
      {"abc", false, 3, U::Characters, {"abc"}},
      {"abcd", false, 3, U::Characters, {}},
      {kGrin + kGrin + kGrin + kGrin + kGrin, false, 9, U::Utf16CodeUnits, {kGrin + kGrin + kGrin + kGrin, kGrin}},
      {"a" + kGrin + kGrin, false, 4, U::Utf16CodeUnits, {"a" + kGrin, kGrin}},  // a pair is never cut
      {kEuro + kEuro, false, 5, U::Utf8Bytes, {kEuro, kEuro}},
      {"abcdabcd", false, 4, U::Characters, {"abcd", "abcd"}},
      {"line\r\nnext", false, 5, U::Characters, {"line\r", "\nnext"}},
  };
  for (const Case& c : cases) {
    auto split = split_channel_message(c.text, c.marker, c.limit, c.unit);
    if (c.chunks.empty()) {
      ASSERT_FALSE(split) << c.text;
      EXPECT_EQ(split.error().what(), "The channel's message limit is too small");
    } else {
      ASSERT_TRUE(split) << c.text << ": " << split.error().what();
      EXPECT_EQ(*split, c.chunks) << c.text << " limit " << c.limit;
    }
  }
}

TEST(DeliveryOutcomePlan, BacksOffRejectionsWithinBudgetAndRefundsSendsThatNeverLeft) {
  struct Case {
    const char* name;
    std::int64_t attempts;
    std::optional<std::int64_t> first_dispatched_at;
    TransportSendResult result;
    DeliveryOutcome expected;
  };
  auto outcome = [](std::string status, std::optional<std::int64_t> retry_at, std::optional<std::string> evidence,
                    std::optional<std::string> error, bool refund = false, std::optional<std::string> provider = {}) {
    DeliveryOutcome o;
    o.status = std::move(status);
    o.retry_at = retry_at;
    o.provider_id = std::move(provider);
    o.evidence = std::move(evidence);
    o.error = std::move(error);
    o.refund_attempt = refund;
    return o;
  };
  const Case cases[] = {
      {"accepted", 1, kNow, SendAccepted{"p-1", "provider_accepted"},
       outcome("acknowledged", {}, "provider_accepted", {}, false, "p-1")},
      {"retryable", 1, kNow, SendRejected{true, "busy", {}}, outcome("retrying", kNow + 2044, "rejected", "busy")},
      {"hint 60 s", 1, kNow, SendRejected{true, "slow", 60}, outcome("retrying", kNow + 60044, "rejected", "slow")},
      {"hint below the back-off", 3, kNow, SendRejected{true, "x", 1}, outcome("retrying", kNow + 8044, "rejected", "x")},
      {"attempt 6", 6, kNow, SendRejected{true, "busy", {}}, outcome("failed", {}, "rejected", "busy")},
      {"attempt 5", 5, std::nullopt, SendRejected{true, "busy", {}}, outcome("retrying", kNow + 32044, "rejected", "busy")},
      {"past 15 minutes", 1, kNow - 899000, SendRejected{true, "busy", {}}, outcome("failed", {}, "rejected", "busy")},
      {"not retryable", 1, kNow, SendRejected{false, "no", {}}, outcome("failed", {}, "rejected", "no")},
      {"huge hint", 1, kNow, SendRejected{true, "x", UINT64_MAX}, outcome("failed", {}, "rejected", "x")},
      {"unknown", 2, kNow, SendUnknown{"lost"}, outcome("unknown", {}, {}, "lost")},
      {"not dispatched", 4, kNow, SendNotDispatched{"offline"},
       outcome("retrying", kNow + 10044, "not_dispatched", "offline", true)},
  };
  for (const Case& c : cases) {
    ChannelDeliveryRecord delivery;
    delivery.id = "abc";
    delivery.attempts = c.attempts;
    delivery.first_dispatched_at = c.first_dispatched_at;
    EXPECT_EQ(plan_delivery_outcome(delivery, c.result, kNow), c.expected) << c.name;
  }
}

class ChannelDeliveriesTest : public testing::ChannelStoreTest {
 protected:
  // A conversation with one queued turn, made by admitting a message.
  std::pair<database::app::ChannelConversationRecord, database::app::ChannelTurnRecord> conversation_with_turn() {
    auto admitted = admit(text_message("m1", "hello"));
    EXPECT_TRUE(admitted && admitted->conversation_id);
    auto read = on_db([&](Connection& c) -> Result<std::pair<ChannelConversationRecord, ChannelTurnRecord>> {
      TAVRIN_ASSIGN_OR_RETURN(auto conversation, database::app::read_conversation_by_id(c, *admitted->conversation_id));
      TAVRIN_ASSIGN_OR_RETURN(auto turns, database::app::list_unfinished_channel_turns(c));
      return std::pair{conversation, turns.front()};
    });
    EXPECT_TRUE(read) << read.error().what();
    return *read;
  }
};

TEST_F(ChannelDeliveriesTest, ATurnsChunksBecomeOrderedPendingRowsOfItsMessage) {
  auto [conversation, turn] = conversation_with_turn();
  auto made = on_db([&](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, conversation, turn, "reply", {{"a", {}}, {"b", "w-2"}, {"c", {}}}, 7));
    return insert_turn_deliveries(c, conversation, turn, "prompt", {{"typed", {}}}, 8);
  });
  ASSERT_TRUE(made) << made.error().what();
  EXPECT_EQ(value("SELECT group_concat(kind||':'||message_order||':'||chunk_index||':'||payload||':'||"
                  "ifnull(wire_id,'-')||':'||status||':'||created_at||':'||updated_at||':'||attempts||':'||"
                  "(message_id='" + turn.assistant_message_id + "'), ' ') FROM (SELECT * FROM channel_deliveries "
                  "ORDER BY message_order DESC, chunk_index)"),
            "reply:1:0:a:-:pending:7:7:0:1 reply:1:1:b:w-2:pending:7:7:0:1 reply:1:2:c:-:pending:7:7:0:1 "
            "prompt:0:0:typed:-:pending:8:8:0:0");
  EXPECT_EQ(value("SELECT message_id FROM channel_deliveries WHERE kind='prompt'"), turn.user_message_id);
  EXPECT_EQ(value("SELECT count(DISTINCT id) FROM channel_deliveries"), "4");
  EXPECT_EQ(value("SELECT platform||account_id||external_id FROM channel_deliveries LIMIT 1"), "telegrambotchat-1");

  auto echo = on_db([](Connection& c) { return is_own_delivery_echo(c, "telegram", "bot", "chat-1", "w-2"); });
  auto stranger = on_db([](Connection& c) { return is_own_delivery_echo(c, "telegram", "bot", "chat-2", "w-2"); });
  ASSERT_TRUE(echo && stranger);
  EXPECT_TRUE(*echo);
  EXPECT_FALSE(*stranger);
}

TEST_F(ChannelDeliveriesTest, SendsOfEarlierLaunchesBecomeUncertainAndOnlyAnAcknowledgedRiskRequeuesThem) {
  auto [conversation, turn] = conversation_with_turn();
  ASSERT_TRUE(on_db([&](Connection& c) {
    return insert_turn_deliveries(c, conversation, turn, "reply", {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}}, 1);
  }));
  exec("UPDATE channel_deliveries SET status='sending',dispatch_launch_id='old' WHERE chunk_index=0");
  exec("UPDATE channel_deliveries SET status='sending' WHERE chunk_index=1");
  exec("UPDATE channel_deliveries SET status='sending',dispatch_launch_id='this' WHERE chunk_index=2");
  exec("UPDATE channel_deliveries SET status='failed',evidence='rejected',retry_at=5,error='no' WHERE chunk_index=3");
  const std::string before = value("SELECT snapshot_revision FROM channel_conversations");

  auto marked = on_db([](Connection& c) { return recover_interrupted_sends(c, "this", 50); });
  ASSERT_TRUE(marked) << marked.error().what();
  ASSERT_EQ(marked->size(), 2u);
  for (const auto& d : *marked) {
    EXPECT_EQ(d.status, "unknown");
    EXPECT_EQ(d.error, "Send acknowledgement was interrupted");
    EXPECT_EQ(d.updated_at, 50);
  }
  EXPECT_EQ(std::stoi(value("SELECT snapshot_revision FROM channel_conversations")), std::stoi(before) + 2);
  EXPECT_EQ(value("SELECT status FROM channel_deliveries WHERE chunk_index=2"), "sending");

  const std::string uncertain = marked->front().id;
  const std::string failed = value("SELECT id FROM channel_deliveries WHERE chunk_index=3");
  const std::string sending = value("SELECT id FROM channel_deliveries WHERE chunk_index=2");
  auto requeue = [&](const std::string& id, bool acknowledged) {
    return on_db([&](Connection& c) { return requeue_channel_delivery(c, id, 60, acknowledged); });
  };
  auto refused = requeue(uncertain, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "an uncertain send needs reconciliation or explicit duplicate-risk acknowledgement");
  EXPECT_EQ(requeue(uncertain, true), Result<bool>(true));
  EXPECT_EQ(requeue(failed, false), Result<bool>(true));
  EXPECT_EQ(requeue(sending, true), Result<bool>(false));
  EXPECT_EQ(value("SELECT group_concat(chunk_index||':'||status||':'||ifnull(evidence,'-')||':'||ifnull(retry_at,'-')||"
                  "':'||ifnull(error,'-'), ' ') FROM (SELECT * FROM channel_deliveries ORDER BY chunk_index)"),
            "0:pending:user-authorized-resend:-:- 1:unknown:-:-:Send acknowledgement was interrupted "
            "2:sending:-:-:- 3:pending:rejected:-:-");
  auto missing = on_db([](Connection& c) { return get_channel_delivery(c, "nope"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "Query returned no rows");
}

}  // namespace
}  // namespace tavrin::channels
