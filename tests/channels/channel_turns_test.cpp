// A channel turn's life in the store: submission checks and idempotency, the pending limit and the
// mirroring acknowledgement, starting the head turn, completing it with its reply, and cancelling.
#include "channels/store/turns.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"
#include "database/app/bound_statement.hpp"

namespace tavrin::channels {
namespace {

using database::app::ChannelConversationRecord;
using testing::kNow;

class ChannelTurns : public testing::ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    auto made = on_db([](database::Connection& c) {
      return database::app::ensure_channel_conversation(c, chat(), std::nullopt, kNow);
    });
    ASSERT_TRUE(made) << made.error().what();
    conversation = *made;
  }

  ChannelTurnSubmission remote(std::string key, std::string text = "hello", std::string sender = "ann") const {
    return {.conversation_id = conversation.id, .origin = "remote", .submission_key = std::move(key),
            .text = std::move(text), .sender = std::move(sender), .accepted_at = kNow};
  }
  ChannelTurnSubmission desktop(std::string key, bool acknowledge, std::int64_t at = kNow) const {
    return {.conversation_id = conversation.id, .origin = "desktop", .submission_key = std::move(key),
            .text = "from desk", .delivery_intents = {{"from desk", std::nullopt}},
            .acknowledge_mirroring = acknowledge, .accepted_at = at};
  }
  Result<EnqueuedChannelTurn> enqueue(const ChannelTurnSubmission& s) {
    return on_db([&](database::Connection& c) { return enqueue_channel_turn(c, s); });
  }
  ChannelTurnRecord queued(std::string key) {
    auto turn = enqueue(remote(std::move(key)));
    EXPECT_TRUE(turn) << turn.error().what();
    return turn ? turn->turn : ChannelTurnRecord{};
  }
  Result<std::optional<ChannelTurnRecord>> dispatch(std::int64_t now = kNow + 10) {
    return on_db([&](database::Connection& c) {
      return dispatch_next_channel_turn(c, conversation.id, "launch-1", "gen-1", now);
    });
  }
  std::int64_t count(const std::string& sql) {
    auto n = on_db([&](database::Connection& c) -> Result<std::int64_t> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
      return stmt.query_int64();
    });
    EXPECT_TRUE(n) << sql << ": " << n.error().what();
    return n.value_or(-1);
  }
  std::int64_t snapshot() {
    return count("SELECT snapshot_revision FROM channel_conversations WHERE id='" + conversation.id + "'");
  }
  ChannelTurnCompletion completion(const ChannelTurnRecord& turn) const {
    return {.turn_id = turn.id, .status = "completed", .finished_at = kNow + 20,
            .model = nlohmann::json{{"id", "m1"}},
            .assistant_message = {{"id", turn.assistant_message_id}, {"role", "assistant"}, {"parts", nlohmann::json::array()}},
            .reply_intents = {{"one", std::nullopt}, {"two", std::nullopt}}};
  }

  ChannelConversationRecord conversation;
};

TEST_F(ChannelTurns, SubmissionChecksComeBeforeAnyDatabaseWork) {
  std::string emoji;
  for (int i = 0; i < 24'000; ++i) emoji += "\xF0\x9F\x98\x80";
  struct Case {
    ChannelTurnSubmission submission;
    const char* error;  // nullptr: accepted
  };
  auto missing = [](ChannelTurnSubmission s) { s.conversation_id = "nowhere"; return s; };
  auto with = [](ChannelTurnSubmission s, auto change) { change(s); return s; };
  const Case cases[] = {
      {with(missing(remote("k")), [](auto& s) { s.origin = "web"; }), "invalid channel origin"},
      {missing(remote("")), "message and submission key are required"},
      {missing(remote("k", " \n\t")), "message and submission key are required"},
      {missing(remote("k", "\u3000\u00a0")), "message and submission key are required"},
      {with(missing(remote("k")), [](auto& s) { s.delivery_intents = {{"x", std::nullopt}}; }),
       "remote prompts must not be mirrored"},
      {with(missing(desktop("k", true)), [&](auto& s) { s.text = emoji + "a"; }),
       "channel prompt exceeds the 24,000-character limit"},
      {with(missing(desktop("k", true)), [](auto& s) { s.delivery_intents.clear(); }),
       "desktop prompts require delivery intents"},
      {missing(remote("k")), "Query returned no rows"},
      {with(desktop("k1", true), [&](auto& s) { s.text = emoji; }), nullptr},
      {remote("k2", emoji + emoji), nullptr},  // remote texts are not measured
  };
  for (const Case& c : cases) {
    auto result = enqueue(c.submission);
    if (c.error) {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().what(), std::string(c.error));
    } else {
      EXPECT_TRUE(result) << c.submission.submission_key << ": " << result.error().what();
    }
  }
}

TEST_F(ChannelTurns, ARepeatedKeyAnswersTheFirstTurnEvenPastThePendingLimit) {
  const std::int64_t before = snapshot();
  auto first = enqueue(remote("k0"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->turn.seq, 1);
  EXPECT_EQ(first->turn.status, "queued");
  EXPECT_EQ(snapshot(), before + 1);

  for (int i = 1; i < 99; ++i) queued("k" + std::to_string(i));
  ASSERT_TRUE(enqueue(remote("k99")));  // the 100th pending turn
  auto over = enqueue(remote("k100"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(),
            "This conversation already has 100 pending requests. Wait for a request to finish before sending another.");

  const std::int64_t full = snapshot();
  auto again = enqueue(remote("k0"));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->turn.id, first->turn.id);
  EXPECT_EQ(snapshot(), full);
  auto other_sender = enqueue(remote("k0", "hello", "bob"));
  ASSERT_FALSE(other_sender);
  EXPECT_EQ(other_sender.error().what(), "submission key already belongs to different input");
  // The two origins keep separate key spaces.
  EXPECT_FALSE(enqueue(desktop("k0", true)).error().what().starts_with("submission key"));
}

TEST_F(ChannelTurns, ADesktopPromptNeedsOneAcknowledgementAndMirrorsIntoTheChat) {
  auto refused = enqueue(desktop("d1", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "acknowledge sharing with this destination before sending");
  ASSERT_TRUE(enqueue(desktop("d1", true, kNow + 5)));
  ASSERT_TRUE(enqueue(desktop("d2", true, kNow + 9)));
  auto later = enqueue(desktop("d3", false));
  ASSERT_TRUE(later) << later.error().what();
  auto stored = on_db([&](database::Connection& c) { return database::app::get_channel_conversation(c, conversation.id); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mirroring_acknowledged_at, kNow + 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries WHERE kind='prompt' AND message_order=0 AND chunk_index=0 "
                  "AND status='pending' AND message_id='" + later->turn.user_message_id + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_messages"), 0);  // the user message waits for the start

  // A remote prompt with the flag changes nothing about mirroring.
  auto other = on_db([](database::Connection& c) {
    return database::app::ensure_channel_conversation(c, chat("chat-2"), std::nullopt, kNow);
  });
  ASSERT_TRUE(other);
  ChannelTurnSubmission flagged = remote("r1");
  flagged.conversation_id = other->id;
  flagged.acknowledge_mirroring = true;
  ASSERT_TRUE(enqueue(flagged));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_conversations WHERE id='" + other->id +
                  "' AND mirroring_acknowledged_at IS NULL"),
            1);
}

TEST_F(ChannelTurns, DispatchStartsOneHeadTurnInSeqOrderAndAppendsItsUserMessage) {
  auto idle = dispatch();
  ASSERT_TRUE(idle) << idle.error().what();
  EXPECT_FALSE(*idle);

  ChannelTurnRecord cancelled = queued("a");
  ASSERT_TRUE(on_db([&](database::Connection& c) { return cancel_queued_channel_turn(c, cancelled.id, kNow + 1); }));
  ChannelTurnRecord second = queued("b");
  EXPECT_EQ(second.seq, 2);
  queued("c");

  const std::int64_t before = snapshot();
  auto started = dispatch();
  ASSERT_TRUE(started) << started.error().what();
  ASSERT_TRUE(*started);
  EXPECT_EQ((*started)->id, second.id);
  EXPECT_EQ((*started)->status, "running");
  EXPECT_EQ((*started)->launch_id, "launch-1");
  EXPECT_EQ((*started)->runtime_generation, "gen-1");
  EXPECT_EQ((*started)->dispatched_at, kNow + 10);
  EXPECT_EQ(snapshot(), before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_messages WHERE message_id='" + second.user_message_id +
                  "' AND json_extract(json,'$.role')='user'"),
            1);

  auto busy = dispatch();
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  EXPECT_EQ(snapshot(), before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_turns WHERE status='queued'"), 1);
}

TEST_F(ChannelTurns, CompletionWritesReplyDeliveriesAndStatusOnlyForARunningTurn) {
  ChannelTurnRecord turn = queued("a");
  auto early = on_db([&](database::Connection& c) { return complete_channel_turn(c, completion(turn)); });
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto bad_status = completion(turn);
  bad_status.status = "cancelled";
  bad_status.turn_id = "nowhere";
  auto refused = on_db([&](database::Connection& c) { return complete_channel_turn(c, bad_status); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "invalid terminal channel status");

  ASSERT_TRUE(dispatch());
  auto foreign = completion(turn);
  foreign.assistant_message["id"] = turn.user_message_id;
  auto wrong = on_db([&](database::Connection& c) { return complete_channel_turn(c, foreign); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "assistant message identity does not belong to this turn");

  database::app::ArtifactVersion version{.thread_id = conversation.thread_id, .artifact_id = "art", .source = "model",
                                         .kind = "code", .title = "t", .language = std::nullopt, .rel_path = "a.txt",
                                         .commit_sha = std::string(64, 'a'), .created_at = kNow,
                                         .source_message_id = turn.assistant_message_id};
  auto stray = version;
  stray.thread_id = "another-thread";
  auto mixed = completion(turn);
  mixed.artifact_versions = {version, stray};
  auto rolled_back = on_db([&](database::Connection& c) { return complete_channel_turn(c, mixed); });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().what(), "artifact association does not belong to this channel turn");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_messages"), 1);

  auto good = completion(turn);
  good.artifact_versions = {version};
  const std::int64_t before = snapshot();
  auto done = on_db([&](database::Connection& c) { return complete_channel_turn(c, good); });
  ASSERT_TRUE(done) << done.error().what();
  EXPECT_TRUE(*done);
  EXPECT_EQ(snapshot(), before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries WHERE kind='reply' AND message_order=1 AND "
                  "message_id='" + turn.assistant_message_id + "' AND created_at=" + std::to_string(kNow + 20)),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_turns WHERE status='completed' AND finished_at=" +
                  std::to_string(kNow + 20) + " AND json_extract(model_json,'$.id')='m1'"),
            1);
  auto twice = on_db([&](database::Connection& c) { return complete_channel_turn(c, good); });
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_messages"), 2);
}

TEST_F(ChannelTurns, CancellingAQueuedTurnClearsUnpreparedFilesAndSkipsPendingDeliveries) {
  ChannelTurnRecord head = enqueue(desktop("d1", true))->turn;
  ChannelTurnSubmission two_chunks = desktop("d2", true);
  two_chunks.delivery_intents.push_back({"second", std::nullopt});
  ChannelTurnRecord turn = enqueue(two_chunks)->turn;
  for (const char* status : {"pending", "preparing", "failed", "ready"}) {
    ASSERT_TRUE(on_db([&](database::Connection& c) {
      return database::app::exec_bound(c,
                                       "INSERT INTO channel_attachments (id,turn_id,ordinal,provider_file_id,filename,"
                                       "kind,status,source_json) VALUES (?1,?2,(SELECT COUNT(*) FROM "
                                       "channel_attachments),'p','f','image',?1,'{\"x\":1}')",
                                       std::string(status), turn.id);
    }));
  }
  ASSERT_TRUE(on_db([&](database::Connection& c) {
    return database::app::exec_bound(c, "UPDATE channel_deliveries SET status='sending' WHERE turn_id=?1 AND chunk_index=0",
                                     turn.id);
  }));

  ASSERT_TRUE(dispatch());  // the first turn runs
  auto running = on_db([&](database::Connection& c) { return cancel_queued_channel_turn(c, head.id, kNow); });
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  const std::int64_t before = snapshot();
  auto cancelled = on_db([&](database::Connection& c) { return cancel_queued_channel_turn(c, turn.id, kNow + 30); });
  ASSERT_TRUE(cancelled) << cancelled.error().what();
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(snapshot(), before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_attachments WHERE status='cleared' AND source_json='{}'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_attachments WHERE id='ready' AND status='ready'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_deliveries WHERE turn_id='" + turn.id +
                  "' AND status='skipped' AND evidence='cancelled-before-dispatch'"),
            1);  // the chunk already being sent is left to its outcome
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_turns WHERE status='cancelled' AND finished_at=" +
                  std::to_string(kNow + 30)),
            1);
}

TEST_F(ChannelTurns, ClearingTheSeedMarksTheContextLost) {
  ASSERT_TRUE(on_db([&](database::Connection& c) {
    return database::app::exec_bound(c, "UPDATE channel_conversations SET seeded_native_thread_id='n1',seed_turn_id='t' "
                                        "WHERE id=?1", conversation.id);
  }));
  const std::int64_t before = snapshot();
  ASSERT_TRUE(on_db([&](database::Connection& c) { return clear_conversation_seed(c, conversation.id); }));
  ASSERT_TRUE(on_db([&](database::Connection& c) { return clear_conversation_seed(c, "nowhere"); }));
  EXPECT_EQ(snapshot(), before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_conversations WHERE seeded_native_thread_id IS NULL AND seed_turn_id "
                  "IS NULL AND context_reset=1"),
            1);
}

}  // namespace
}  // namespace tavrin::channels
