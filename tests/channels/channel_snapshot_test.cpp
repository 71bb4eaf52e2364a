// Pages of a conversation as the conversation view loads them: transcript paging, and on the newest page
// the pending and cancelled turns and the unresolved deliveries that lie outside the page.
#include "channels/store/snapshot.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"
#include "channels/store/turns.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;

class ConversationSnapshot : public testing::ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    auto made = on_db([](Connection& c) {
      return database::app::ensure_channel_conversation(c, chat(), std::nullopt, kNow);
    });
    ASSERT_TRUE(made) << made.error().what();
    conversation = *made;
  }
  ChannelTurnRecord enqueue(std::string key) {
    ChannelTurnSubmission s{.conversation_id = conversation.id, .origin = "remote", .submission_key = key,
                            .text = "hi " + key, .sender = "ann", .accepted_at = kNow};
    auto turn = on_db([&](Connection& c) { return enqueue_channel_turn(c, s); });
    EXPECT_TRUE(turn) << turn.error().what();
    return turn ? turn->turn : ChannelTurnRecord{};
  }
  // `count` transcript messages of one finished turn, seq 1 to count.
  void transcript(int count) {
    const ChannelTurnRecord turn = enqueue("old");
    exec("UPDATE channel_turns SET status='completed' WHERE id='" + turn.id + "'");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) +
         ") INSERT INTO channel_messages (thread_id,seq,message_id,turn_id,created_at,json) SELECT '" +
         conversation.thread_id + "',i,'m'||i,'" + turn.id + "',i,json_object('id','m'||i) FROM n");
    exec("UPDATE channel_conversations SET next_message_seq=" + std::to_string(count + 1));
  }
  Result<ChannelConversationSnapshot> load(std::optional<std::int64_t> before, std::int64_t limit) {
    return on_db([&](Connection& c) { return load_conversation_snapshot(c, conversation.id, before, limit); });
  }

  database::app::ChannelConversationRecord conversation;
};

TEST_F(ConversationSnapshot, PagesWalkBackThroughTheTranscript) {
  transcript(120);
  struct Case {
    std::optional<std::int64_t> before;
    std::int64_t limit;
    std::int64_t first, last;
    std::optional<std::int64_t> next;
  };
  const Case cases[] = {
      {std::nullopt, 50, 71, 120, 71}, {71, 50, 21, 70, 21},  {21, 50, 1, 20, std::nullopt},
      {21, 20, 1, 20, std::nullopt},   {std::nullopt, 0, 120, 120, 120}, {std::nullopt, 500, 21, 120, 21},
  };
  for (const Case& c : cases) {
    auto page = load(c.before, c.limit);
    ASSERT_TRUE(page) << page.error().what();
    ASSERT_FALSE(page->messages.empty());
    EXPECT_EQ(page->messages.front().first, c.first) << c.limit;
    EXPECT_EQ(page->messages.back().first, c.last) << c.limit;
    EXPECT_EQ(page->messages.size(), static_cast<std::size_t>(c.last - c.first + 1));
    EXPECT_EQ(page->next_before_seq, c.next) << c.limit;
    EXPECT_EQ(page->messages.front().second["id"], "m" + std::to_string(c.first));
    EXPECT_EQ(page->turns.size(), 1u);  // the one turn behind every message
  }
}

TEST_F(ConversationSnapshot, TheNewestPageAddsPendingAndCancelledTurnsAndUnresolvedDeliveriesOnce) {
  auto empty = load(std::nullopt, 50);
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_TRUE(empty->turns.empty());
  EXPECT_TRUE(empty->unresolved_deliveries_complete);

  const ChannelTurnRecord running = enqueue("a");
  const ChannelTurnRecord cancelled = enqueue("b");
  const ChannelTurnRecord waiting = enqueue("c");
  ASSERT_TRUE(on_db([&](Connection& c) { return cancel_queued_channel_turn(c, cancelled.id, kNow); }));
  auto started = on_db([&](Connection& c) { return dispatch_next_channel_turn(c, conversation.id, "l", "g", kNow); });
  ASSERT_TRUE(started && *started);
  // 101 unresolved chunks on the running turn.
  std::vector<DeliveryChunk> chunks(101, DeliveryChunk{"x", std::nullopt});
  ASSERT_TRUE(on_db([&](Connection& c) {
    return insert_turn_deliveries(c, conversation, running, "reply", chunks, kNow);
  }));

  auto page = load(std::nullopt, 50);
  ASSERT_TRUE(page) << page.error().what();
  ASSERT_EQ(page->messages.size(), 1u);  // the running turn's user message
  std::vector<std::string> turns;
  for (const auto& t : page->turns) turns.push_back(t.id);
  EXPECT_EQ(turns, (std::vector<std::string>{running.id, waiting.id, cancelled.id}));  // page, live, cancelled
  EXPECT_EQ(page->deliveries.size(), 101u);  // the page's own, none added twice
  EXPECT_FALSE(page->unresolved_deliveries_complete);

  exec("UPDATE channel_deliveries SET status='acknowledged' WHERE chunk_index=100");
  exec("DELETE FROM channel_messages");
  auto without_page = load(std::nullopt, 50);
  ASSERT_TRUE(without_page);
  EXPECT_EQ(without_page->deliveries.size(), 100u);
  EXPECT_TRUE(without_page->unresolved_deliveries_complete);

  auto older = load(1, 50);
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->turns.empty());
  EXPECT_TRUE(older->deliveries.empty());
  EXPECT_FALSE(older->unresolved_deliveries_complete);
}

TEST_F(ConversationSnapshot, AConversationWithoutItsThreadIsNotFoundButStillOwnsTheThread) {
  exec("PRAGMA foreign_keys=OFF");
  exec("DROP TRIGGER IF EXISTS protect_channel_thread_delete");
  exec("DELETE FROM threads WHERE id='" + conversation.thread_id + "'");
  auto missing = load(std::nullopt, 50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "Query returned no rows");
  auto owned = on_db([&](Connection& c) { return database::app::conversation_owns_thread(c, conversation.thread_id); });
  ASSERT_TRUE(owned);
  EXPECT_TRUE(*owned);
  auto listed = on_db([](Connection& c) { return database::app::list_channel_conversations(c, std::nullopt); });
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace tavrin::channels
