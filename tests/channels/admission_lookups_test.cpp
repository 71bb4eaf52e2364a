// The admission transaction's lookups at their boundaries: empty sums, a media turn counted once, the
// newest album turn, refusals and pauses that end at their own time, and the remote key space.
#include "channels/store/admission_lookups.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"
#include "channels/store/turns.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;

class AdmissionLookups : public testing::ChannelStoreTest {};

TEST_F(AdmissionLookups, AnswerAtTheirBoundaries) {
  auto made = on_db([](Connection& c) { return database::app::ensure_channel_conversation(c, chat(), std::nullopt, kNow); });
  ASSERT_TRUE(made);
  const std::string id = made->id;
  EXPECT_EQ(on_db([&](Connection& c) { return count_pending_turns(c, id); }), Result<PendingTurnCounts>(PendingTurnCounts{}));
  EXPECT_EQ(on_db([](Connection& c) { return total_stored_bytes(c); }), Result<std::int64_t>(0));

  // Two album turns of one key; the second has two files and an open discovery as well.
  ASSERT_EQ(outcome(album_member("a1", "G", 1)), AdmissionOutcome::Admitted);
  exec("UPDATE channel_turns SET group_seal_at=NULL,status='completed'");
  ASSERT_EQ(outcome(album_member("a2", "G", 2), kNow + 1), AdmissionOutcome::Admitted);
  const std::string newest = value("SELECT id FROM channel_turns ORDER BY seq DESC LIMIT 1");
  exec("UPDATE channel_turns SET discovery_json='{}' WHERE id='" + newest + "'");
  ASSERT_EQ(outcome(text_message("t1", "plain"), kNow + 2), AdmissionOutcome::Admitted);
  EXPECT_EQ(on_db([&](Connection& c) { return count_pending_turns(c, id); }),
            Result<PendingTurnCounts>(PendingTurnCounts{.pending = 2, .with_media = 1}));
  EXPECT_EQ(on_db([&](Connection& c) { return latest_album_turn(c, id, "G"); }),
            Result<std::optional<std::string>>(newest));
  EXPECT_EQ(on_db([&](Connection& c) { return count_turn_attachments(c, newest); }), Result<std::int64_t>(2));
  auto state = on_db([&](Connection& c) { return album_turn_state(c, newest); });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "queued");
  EXPECT_EQ(state->media_error, std::nullopt);

  exec("INSERT INTO channel_admission_refusals (platform,account_id,external_id,submission_key,media_group_key,"
       "reason,received_at,expires_at) VALUES ('telegram','bot','chat-1','k','R','no'," + std::to_string(kNow) + "," +
       std::to_string(kNow + 10) + ")");
  exec("INSERT INTO channel_admission_notices (platform,account_id,external_id,overflow_until) VALUES "
       "('telegram','bot','chat-1'," + std::to_string(kNow + 10) + ")");
  for (auto [now, standing] : {std::pair{kNow + 9, true}, std::pair{kNow + 10, false}}) {
    EXPECT_EQ(on_db([&](Connection& c) { return album_refused(c, "telegram", "bot", "chat-1", "R", now); }),
              Result<bool>(standing));
    EXPECT_EQ(on_db([&](Connection& c) { return media_overflow_active(c, "telegram", "bot", "chat-1", now); }),
              Result<bool>(standing));
  }

  ChannelTurnSubmission desktop{.conversation_id = id, .origin = "desktop", .submission_key = "d-key", .text = "x",
                                .delivery_intents = {{"x", std::nullopt}}, .acknowledge_mirroring = true,
                                .accepted_at = kNow};
  ASSERT_TRUE(on_db([&](Connection& c) { return enqueue_channel_turn(c, desktop); }));
  EXPECT_EQ(on_db([&](Connection& c) { return remote_submission_content(c, id, "d-key"); }),
            Result<std::optional<RemoteSubmissionContent>>(std::nullopt));
  EXPECT_EQ(on_db([&](Connection& c) { return remote_submission_content(c, id, "t1"); }),
            Result<std::optional<RemoteSubmissionContent>>(RemoteSubmissionContent{"plain", "ann"}));
}

}  // namespace
}  // namespace tavrin::channels
