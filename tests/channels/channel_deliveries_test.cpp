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
      TAVRIN_ASSIGN_OR_RETURN(auto conversation, database::app::get_channel_conversation(c, *admitted->conversation_id));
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

// A running turn with three reply chunks, for the pump's and the user's transactions.
class DeliveryTransactions : public ChannelDeliveriesTest {
 protected:
  void SetUp() override {
    ChannelDeliveriesTest::SetUp();
    std::tie(conversation, turn) = conversation_with_turn();
    ASSERT_TRUE(on_db([&](Connection& c) {
      return insert_turn_deliveries(c, conversation, turn, "reply", {{"a", {}}, {"b", {}}, {"c", {}}}, 1);
    }));
  }
  std::string chunk(int index) {
    return value("SELECT id FROM channel_deliveries WHERE chunk_index=" + std::to_string(index));
  }
  std::string due(std::int64_t now = 100, std::int64_t limit = 10) {
    auto rows = on_db([&](Connection& c) { return list_due_channel_deliveries(c, conversation.id, now, limit); });
    EXPECT_TRUE(rows) << rows.error().what();
    std::string out;
    for (const auto& d : rows.value_or(std::vector<ChannelDeliveryRecord>{})) out += d.payload;
    return out;
  }
  std::int64_t snapshot() { return std::stoll(value("SELECT snapshot_revision FROM channel_conversations")); }

  database::app::ChannelConversationRecord conversation;
  database::app::ChannelTurnRecord turn;
};

TEST_F(DeliveryTransactions, AChunkIsDueOnlyOnceItsTurnStartedAndEveryEarlierChunkIsSettled) {
  struct Step {
    const char* sql;
    const char* due;
  };
  const Step steps[] = {
      {"SELECT 1", ""},  // the turn is still queued
      {"UPDATE channel_turns SET status='running'", "a"},
      {"UPDATE channel_deliveries SET status='failed' WHERE chunk_index=0", ""},
      {"UPDATE channel_deliveries SET status='unknown' WHERE chunk_index=0", ""},
      {"UPDATE channel_deliveries SET status='skipped' WHERE chunk_index=0", "b"},
      {"UPDATE channel_deliveries SET status='confirmed' WHERE chunk_index=1", "c"},
      {"UPDATE channel_deliveries SET status='retrying',retry_at=101 WHERE chunk_index=2", ""},
      {"UPDATE channel_deliveries SET retry_at=100 WHERE chunk_index=2", "c"},
      {"UPDATE channel_turns SET status='completed'", "c"},
      {"UPDATE channel_turns SET status='cancelled'", ""},
  };
  for (const Step& step : steps) {
    exec(step.sql);
    EXPECT_EQ(due(), step.due) << step.sql;
  }
}

TEST_F(DeliveryTransactions, DueListsKeepQueueOrderPerConversationWithinTheClampedLimit) {
  exec("UPDATE channel_turns SET status='running'");
  // A later turn whose chunks were made earlier, and another chat's turn.
  auto later = admit(text_message("m2", "again"));
  auto other = admit(text_message("o1", "elsewhere"), kNow, chat("chat-2"));
  ASSERT_TRUE(later && other);
  ASSERT_TRUE(on_db([&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto turns, database::app::list_unfinished_channel_turns(c));
    for (const auto& t : turns) {
      if (t.id == turn.id) continue;
      TAVRIN_ASSIGN_OR_RETURN(auto owner, database::app::get_channel_conversation(c, t.conversation_id));
      TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, owner, t, "reply", {{t.text == "again" ? "x" : "o", {}}}, 0));
    }
    return {};
  }));
  exec("UPDATE channel_turns SET status='running'");
  exec("UPDATE channel_deliveries SET status='acknowledged' WHERE turn_id='" + turn.id + "' AND chunk_index<2");
  EXPECT_EQ(due(), "cx");
  EXPECT_EQ(due(100, 0), "c");
  EXPECT_EQ(due(100, 500), "cx");
}

// Which rows the due list picks, over turns and chunks written straight into the tables: a turn is
// "name:seq:status", a chunk "turn:message:chunk:status" with an optional ":retry_at"; a chunk's payload
// is its turn, message and chunk ("b10"). Every case has a conversation of its own.
TEST_F(ChannelDeliveriesTest, TheDueListPicksEachTurnsFirstUnsettledChunkInQueueOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> turns;
    std::vector<std::string> chunks;
    const char* first;  // limit 1
    const char* all;    // limit 10
  };
  const Case cases[] = {
      {"queue order is the turns' seq, not their ids or the rows' age",
       {"b:2:running", "a:1:running", "c:3:running"},
       {"b:0:0:pending", "c:0:0:pending", "a:0:0:pending"},
       "a00",
       "a00 b00 c00"},
      {"the prompt goes before the reply, chunks in their order",
       {"t:1:running"},
       {"t:1:1:pending", "t:1:0:pending", "t:0:0:pending"},
       "t00",
       "t00"},
      {"settled chunks are passed over, whatever settled them",
       {"t:1:running"},
       {"t:0:0:acknowledged", "t:0:1:confirmed", "t:0:2:skipped", "t:0:4:pending", "t:0:7:pending"},
       "t04",
       "t04"},
      {"an earlier message's settled chunks let the next message go",
       {"t:1:running"},
       {"t:0:0:acknowledged", "t:1:0:pending", "t:1:1:pending"},
       "t10",
       "t10"},
      {"an unsettled chunk holds back the rest of its turn, not the next turn",
       {"a:1:running", "b:2:running", "c:3:running", "d:4:running"},
       {"a:0:0:sending", "a:0:1:pending", "b:0:0:failed", "b:1:0:pending", "c:0:0:unknown", "c:0:1:pending",
        "d:0:0:pending"},
       "d00",
       "d00"},
      {"a retry waits for its time and holds its turn meanwhile",
       {"a:1:running", "b:2:running"},
       {"a:0:0:retrying:101", "a:0:1:pending", "b:0:0:retrying:100", "b:0:1:pending"},
       "b00",
       "b00"},
      {"a retry without a time is due at once",
       {"a:1:running"},
       {"a:0:0:retrying"},
       "a00",
       "a00"},
      {"queued and cancelled turns wait, finished ones still send",
       {"q:1:queued", "x:2:cancelled", "c:3:completed", "f:4:failed", "i:5:interrupted", "r:6:running"},
       {"q:0:0:pending", "x:0:0:pending", "c:0:0:pending", "f:0:0:pending", "i:0:0:pending", "r:0:0:pending"},
       "c00",
       "c00 f00 i00 r00"},
      {"a chunk whose turn is gone is never due",
       {"a:2:running"},
       {"gone:0:0:pending", "a:0:0:pending"},
       "a00",
       "a00"},
      {"nothing open",
       {"a:1:running"},
       {"a:0:0:acknowledged", "a:0:1:skipped"},
       "",
       ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string conversation = "conversation-" + std::to_string(++number);
    auto fields = [](const std::string& text) {
      std::vector<std::string> out;
      std::string::size_type start = 0;
      for (std::string::size_type colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
        out.push_back(text.substr(start, colon - start));
      }
      out.push_back(text.substr(start));
      return out;
    };
    auto turn_id = [&](const std::string& name) { return conversation + "/" + name; };
    for (const std::string& turn : c.turns) {
      const auto f = fields(turn);
      exec("INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,user_message_id,"
           "assistant_message_id,status,accepted_at) VALUES ('" + turn_id(f[0]) + "','" + conversation + "'," + f[1] +
           ",'remote','" + turn_id(f[0]) + "','hi','" + turn_id(f[0]) + "/u','" + turn_id(f[0]) + "/a','" + f[2] +
           "',1)");
    }
    int row = 0;
    for (const std::string& chunk : c.chunks) {
      const auto f = fields(chunk);
      // Ids and ages run against the queue order, so neither can stand in for it.
      const std::string id = turn_id("d" + std::to_string(100 - ++row));
      exec("INSERT INTO channel_deliveries (id,conversation_id,turn_id,message_id,kind,message_order,chunk_index,"
           "platform,account_id,external_id,payload,status,created_at,updated_at,retry_at) VALUES ('" + id + "','" +
           conversation + "','" + turn_id(f[0]) + "','m','" + (f[1] == "0" ? "prompt" : "reply") + "'," + f[1] + "," +
           f[2] + ",'telegram','bot','chat-1','" + f[0] + f[1] + f[2] + "','" + f[3] + "'," + std::to_string(row) +
           "," + std::to_string(row) + "," + (f.size() > 4 ? f[4] : "NULL") + ")");
    }
    auto due = [&](std::int64_t limit) {
      auto rows = on_db([&](Connection& conn) { return list_due_channel_deliveries(conn, conversation, 100, limit); });
      EXPECT_TRUE(rows) << rows.error().what();
      std::string out;
      for (const auto& d : rows.value_or(std::vector<ChannelDeliveryRecord>{})) out += (out.empty() ? "" : " ") + d.payload;
      return out;
    };
    EXPECT_EQ(due(1), c.first) << c.name;
    EXPECT_EQ(due(10), c.all) << c.name;
  }
}

TEST_F(DeliveryTransactions, OnManyChunkRepliesOnlyEachTurnsFirstUnsettledChunkIsDueOrClaimable) {
  auto later = admit(text_message("m2", "again"));
  ASSERT_TRUE(later);
  std::vector<DeliveryChunk> chunks;
  for (int i = 0; i < 300; ++i) chunks.push_back({"x" + std::to_string(i) + " ", {}});
  ASSERT_TRUE(on_db([&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto turns, database::app::list_unfinished_channel_turns(c));
    for (const auto& t : turns) {
      if (t.id != turn.id) TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, conversation, t, "reply", chunks, 0));
    }
    return {};
  }));
  exec("UPDATE channel_turns SET status='running'");
  const std::string first = "turn_id='" + turn.id + "'";
  const std::string second = "turn_id!='" + turn.id + "'";
  auto claimable = [&](int index, std::int64_t now) {
    const std::string id = value("SELECT id FROM channel_deliveries WHERE " + second + " AND chunk_index=" +
                                 std::to_string(index));
    auto claimed = on_db([&](Connection& c) { return claim_channel_delivery(c, id, "launch", now); });
    EXPECT_TRUE(claimed) << claimed.error().what();
    return claimed && claimed->has_value();
  };
  EXPECT_EQ(due(), "ax0 ");
  exec("UPDATE channel_deliveries SET status='acknowledged' WHERE " + first + " AND chunk_index=0 OR " + second +
       " AND chunk_index<150");
  EXPECT_EQ(due(), "bx150 ");
  exec("UPDATE channel_deliveries SET status='unknown' WHERE " + second + " AND chunk_index=150");
  EXPECT_EQ(due(), "b");
  EXPECT_FALSE(claimable(151, 100));
  exec("UPDATE channel_deliveries SET status='skipped' WHERE " + second + " AND chunk_index=150");
  exec("UPDATE channel_deliveries SET status='confirmed' WHERE " + second + " AND chunk_index=151");
  exec("UPDATE channel_deliveries SET status='retrying',retry_at=101 WHERE " + second + " AND chunk_index=152");
  EXPECT_EQ(due(), "b");
  EXPECT_EQ(due(101), "bx152 ");
  EXPECT_EQ(due(101, 1), "b");
  EXPECT_FALSE(claimable(153, 101));
  EXPECT_TRUE(claimable(152, 101));
  EXPECT_EQ(due(101), "b");
}

// A profile that once carried an index of unsettled deliveries as a 31st migration keeps the index and its
// record; the runner leaves both alone, and the chunks still go out one by one in their order.
TEST_F(DeliveryTransactions, AProfileThatKeptTheRetiredOpenDeliveriesIndexStillSendsInOrder) {
  exec("CREATE INDEX IF NOT EXISTS idx_channel_deliveries_open ON channel_deliveries (conversation_id, turn_id, "
       "message_order, chunk_index) WHERE status NOT IN ('acknowledged','confirmed','skipped');"
       "INSERT INTO _migrations (name) VALUES ('0031_channel_open_deliveries.sql')");
  open();
  EXPECT_EQ(value("SELECT count(*) FROM _migrations"), "31");
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name='idx_channel_deliveries_open'"), "1");

  exec("UPDATE channel_turns SET status='running'");
  std::string sent;
  for (int cycle = 0; cycle < 4; ++cycle) {
    auto listed = on_db([&](Connection& c) { return list_due_channel_deliveries(c, conversation.id, 100, 1); });
    ASSERT_TRUE(listed) << listed.error().what();
    if (listed->empty()) break;
    const ChannelDeliveryRecord& candidate = listed->front();
    if (candidate.chunk_index == 0) {  // the next chunk waits while this one is sending
      const std::string next = chunk(1);
      auto early = on_db([&](Connection& c) { return claim_channel_delivery(c, next, "launch", 100); });
      ASSERT_TRUE(early);
      EXPECT_FALSE(*early);
    }
    auto claimed = on_db([&](Connection& c) { return claim_channel_delivery(c, candidate.id, "launch", 100); });
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ(due(), "");
    auto stored = on_db([&](Connection& c) {
      return record_delivery_outcome(c, candidate.id, {.status = "acknowledged"}, (*claimed)->attempts, 101);
    });
    ASSERT_EQ(stored, Result<bool>(true));
    sent += candidate.payload;
  }
  EXPECT_EQ(sent, "abc");
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name='idx_channel_deliveries_open'"), "1");
}

TEST_F(DeliveryTransactions, AClaimCountsTheAttemptAndAStaleOrFinalResultStoresNothing) {
  exec("UPDATE channel_turns SET status='running'");
  exec("UPDATE channel_deliveries SET status='retrying',attempts=2,first_dispatched_at=7,retry_at=101 "
       "WHERE chunk_index=0");
  const std::string id = chunk(0);
  auto claim = [&](std::int64_t now) {
    return on_db([&](Connection& c) { return claim_channel_delivery(c, id, "launch", now); });
  };
  auto early = claim(100);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto tagged = on_db([&](Connection& c) -> Result<std::optional<ChannelDeliveryRecord>> {
    TAVRIN_RETURN_IF_ERROR(assign_delivery_wire_id(c, id, "w-0"));
    return claim_channel_delivery(c, id, "launch", 100);
  });
  ASSERT_TRUE(tagged);
  EXPECT_FALSE(*tagged);  // still not due, and the wire id stays
  EXPECT_EQ(value("SELECT wire_id || ' ' || status || ' ' || attempts FROM channel_deliveries WHERE id='" + id + "'"),
            "w-0 retrying 2");
  const std::int64_t before = snapshot();
  auto claimed = claim(101);
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "not due" : claimed.error().what());
  EXPECT_EQ((*claimed)->status, "sending");
  EXPECT_EQ((*claimed)->attempts, 3);
  EXPECT_EQ((*claimed)->dispatched_at, 101);
  EXPECT_EQ((*claimed)->first_dispatched_at, 7);
  EXPECT_EQ((*claimed)->retry_at, std::nullopt);
  EXPECT_EQ((*claimed)->dispatch_launch_id, "launch");
  EXPECT_EQ(snapshot(), before + 1);
  EXPECT_FALSE(*claim(102));  // already sending

  auto record = [&](DeliveryOutcome outcome, std::int64_t expected) {
    return on_db([&](Connection& c) { return record_delivery_outcome(c, id, outcome, expected, 200); });
  };
  auto refused = record({.status = "retrying"}, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "retry needs a durable schedule");
  EXPECT_EQ(record({.status = "sending"}, 3).error().what(), "invalid transport result");
  EXPECT_EQ(record({.status = "failed"}, 2), Result<bool>(false));  // an older attempt's result

  EXPECT_EQ(record({.status = "unknown", .error = "lost"}, 3), Result<bool>(true));
  exec("UPDATE channel_deliveries SET provider_id='p-0' WHERE id='" + id + "'");
  EXPECT_EQ(record({.status = "acknowledged", .evidence = "found"}, 3), Result<bool>(true));  // settled later
  EXPECT_EQ(value("SELECT status||':'||provider_id||':'||evidence||':'||ifnull(error,'-')||':'||updated_at FROM "
                  "channel_deliveries WHERE id='" + id + "'"),
            "acknowledged:p-0:found:-:200");
  EXPECT_EQ(record({.status = "failed"}, 3), Result<bool>(false));  // final
}

// The revision the pump's change event carries is read as the event reads its conversation: one
// whose chat thread is missing cannot be read, so the change is counted and nothing is sent.
TEST_F(DeliveryTransactions, AnOutcomesRevisionIsReadOnlyForAConversationThatCanBeRead) {
  exec("UPDATE channel_deliveries SET status='sending',attempts=1 WHERE chunk_index=0");
  exec("UPDATE channel_deliveries SET status='sending',attempts=1 WHERE chunk_index=1");
  const DeliveryOutcome accepted{.status = "acknowledged", .provider_id = "p", .evidence = "provider_accepted"};
  auto record = [&](int index) {
    const std::string id = chunk(index);
    return on_db([&](Connection& c) { return record_delivery_outcome_and_revision(c, id, accepted, 1, 200); });
  };
  auto readable = record(0);
  ASSERT_TRUE(readable) << readable.error().what();
  EXPECT_EQ(*readable, std::optional<std::int64_t>(snapshot()));

  exec("DROP TRIGGER protect_channel_thread_delete");
  exec("DELETE FROM threads WHERE id='" + conversation.thread_id + "'");
  EXPECT_EQ(value("SELECT COUNT(*) FROM threads t JOIN channel_conversations cc ON cc.thread_id=t.id"), "0");
  auto threadless = record(1);
  ASSERT_TRUE(threadless) << threadless.error().what();
  EXPECT_EQ(*threadless, std::nullopt);
  EXPECT_EQ(value("SELECT status FROM channel_deliveries WHERE chunk_index=1"), "acknowledged");
}

TEST_F(DeliveryTransactions, ARefundedFirstAttemptCountsAsNeverMade) {
  exec("UPDATE channel_deliveries SET status='sending',attempts=1,first_dispatched_at=5 WHERE chunk_index=0");
  exec("UPDATE channel_deliveries SET status='sending',attempts=3,first_dispatched_at=5 WHERE chunk_index=1");
  const DeliveryOutcome refund{.status = "retrying", .retry_at = 300, .evidence = "not_dispatched", .refund_attempt = true};
  for (auto [index, attempts] : {std::pair{0, 1}, std::pair{1, 3}}) {
    const std::string id = chunk(index);
    EXPECT_EQ(on_db([&](Connection& c) { return record_delivery_outcome(c, id, refund, attempts, 200); }),
              Result<bool>(true));
  }
  EXPECT_EQ(value("SELECT group_concat(attempts||':'||ifnull(first_dispatched_at,'-')||':'||retry_at, ' ') FROM "
                  "(SELECT * FROM channel_deliveries WHERE chunk_index<2 ORDER BY chunk_index)"),
            "0:-:300 2:5:300");
}

TEST_F(DeliveryTransactions, InterruptionsEchoesAndTheUsersWordCloseOnlyOpenSends) {
  const std::int64_t start = snapshot();
  ASSERT_TRUE(on_db([&](Connection& c) { return mark_conversation_sends_interrupted(c, conversation.id, 50); }));
  EXPECT_EQ(snapshot(), start);  // nothing was being sent

  exec("UPDATE channel_turns SET status='running'");
  const std::string first_id = chunk(0);
  auto wired = on_db([&](Connection& c) -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(auto first, assign_delivery_wire_id(c, first_id, "w-1"));
    TAVRIN_ASSIGN_OR_RETURN(auto again, assign_delivery_wire_id(c, first_id, "w-9"));
    return *first.wire_id + *again.wire_id;
  });
  ASSERT_TRUE(wired) << wired.error().what();
  EXPECT_EQ(*wired, "w-1w-1");  // written once
  exec("UPDATE channel_deliveries SET status='sending' WHERE chunk_index<2");
  ASSERT_TRUE(on_db([&](Connection& c) { return mark_conversation_sends_interrupted(c, conversation.id, 50); }));
  EXPECT_EQ(snapshot(), start + 1);
  auto unknown = on_db([&](Connection& c) { return list_unknown_channel_deliveries(c, conversation.id); });
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->size(), 2u);
  EXPECT_EQ(unknown->front().error, "Send acknowledgement was interrupted");

  auto echo = [&](const char* chat_id) {
    return on_db([&](Connection& c) {
      return acknowledge_delivery_by_wire_id(c, "telegram", "bot", chat_id, "w-1", "p-1", 60);
    });
  };
  EXPECT_EQ(echo("chat-2"), Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(echo("chat-1"), Result<std::optional<std::string>>(conversation.id));
  EXPECT_EQ(echo("chat-1"), Result<std::optional<std::string>>(std::nullopt));  // already acknowledged
  EXPECT_EQ(value("SELECT status||':'||provider_id||':'||evidence FROM channel_deliveries WHERE chunk_index=0"),
            "acknowledged:p-1:provider_accepted");

  auto resolve = [&](int index, const char* status) {
    const std::string id = chunk(index);
    return on_db([&](Connection& c) { return record_user_delivery_resolution(c, id, status, 70); });
  };
  exec("UPDATE channel_deliveries SET status='sending' WHERE chunk_index=1");
  EXPECT_EQ(resolve(1, "confirmed"), Result<bool>(false));
  exec("UPDATE channel_deliveries SET status='failed',error='no',retry_at=9 WHERE chunk_index=1");
  EXPECT_EQ(resolve(1, "confirmed"), Result<bool>(true));
  EXPECT_EQ(resolve(0, "skipped"), Result<bool>(false));
  for (const char* other : {"pending", "failed", "skip", ""}) {
    auto refused = resolve(1, other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().what(), std::string("resolution must be confirmed or skipped"));
  }
  EXPECT_EQ(value("SELECT status||':'||evidence||':'||error||':'||ifnull(retry_at,'-') FROM channel_deliveries WHERE "
                  "chunk_index=1"),
            "confirmed:user-confirmed:no:-");

  auto unfinished = [&] { return on_db([&](Connection& c) { return has_unfinished_channel_deliveries(c, conversation.id); }); };
  EXPECT_EQ(unfinished(), Result<bool>(true));  // the third chunk is pending
  exec("UPDATE channel_deliveries SET status='failed' WHERE chunk_index=2");
  EXPECT_EQ(unfinished(), Result<bool>(false));
}

TEST_F(ChannelDeliveriesTest, ADeliverysRowIsItsFormInColumnOrder) {
  auto form = [&](const std::string& nullable) {
    auto read = on_db([&](Connection& c) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT 'd1' AS id, 'c1' AS conversation_id, 't1' AS turn_id, 'm1' AS "
                                                   "message_id, 'reply' AS kind, 2 AS chunk_index, 'slack' AS platform, "
                                                   "'acct' AS account_id, 'ext' AS external_id, 'hello' AS payload, "
                                                   "'sent' AS status, 3 AS attempts, 10 AS created_at, 20 AS updated_at, " +
                                                   nullable));
      TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
      if (!found) return fail("no row");
      TAVRIN_ASSIGN_OR_RETURN(ChannelDeliveryRecord record, map_channel_delivery(stmt));
      return channel_delivery_json(record).dump();
    });
    return read ? *read : "error: " + read.error().what();
  };
  EXPECT_EQ(form("'w' AS wire_id, 'p' AS provider_id, 11 AS dispatched_at, 12 AS first_dispatched_at, 'l' AS "
                 "dispatch_launch_id, 30 AS retry_at, 'ev' AS evidence, 'e' AS error"),
            R"({"id":"d1","conversationId":"c1","turnId":"t1","messageId":"m1","kind":"reply","chunkIndex":2,)"
            R"("platform":"slack","accountId":"acct","externalId":"ext","payload":"hello","wireId":"w",)"
            R"("providerId":"p","status":"sent","attempts":3,"createdAt":10,"dispatchedAt":11,)"
            R"("firstDispatchedAt":12,"dispatchLaunchId":"l","updatedAt":20,"retryAt":30,"evidence":"ev",)"
            R"("error":"e"})");
  EXPECT_EQ(form("NULL AS wire_id, NULL AS provider_id, NULL AS dispatched_at, NULL AS first_dispatched_at, NULL AS "
                 "dispatch_launch_id, NULL AS retry_at, NULL AS evidence, NULL AS error"),
            R"({"id":"d1","conversationId":"c1","turnId":"t1","messageId":"m1","kind":"reply","chunkIndex":2,)"
            R"("platform":"slack","accountId":"acct","externalId":"ext","payload":"hello","wireId":null,)"
            R"("providerId":null,"status":"sent","attempts":3,"createdAt":10,"dispatchedAt":null,)"
            R"("firstDispatchedAt":null,"dispatchLaunchId":null,"updatedAt":20,"retryAt":null,"evidence":null,)"
            R"("error":null})");
}

}  // namespace
}  // namespace tavrin::channels
