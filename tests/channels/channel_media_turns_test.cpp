// The media work of queued turns: the day-long expiry and album sealing, attachment-list discovery and
// its budget, and closing a head turn whose media failed with a reply to the sender.
#include "channels/store/media_turns.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;

constexpr std::int64_t kDay = 86'400'000;

class MediaTurns : public testing::ChannelStoreTest {
 protected:
  // A queued album turn of its own chat, accepted `age` ms before kNow; answers its turn id.
  std::string album(const std::string& chat_id, std::int64_t age, int files, const std::string& set) {
    auto admitted = admit(album_member(chat_id + "-m", chat_id + "-g", files, "caption"), kNow - age, chat(chat_id));
    EXPECT_TRUE(admitted && admitted->conversation_id) << chat_id;
    const std::string turn = value("SELECT t.id FROM channel_turns t JOIN channel_conversations c ON "
                                   "c.id=t.conversation_id WHERE c.external_id='" + chat_id + "'");
    exec("UPDATE channel_turns SET group_seal_at=NULL,group_deadline=NULL,group_expected_count=NULL" +
         (set.empty() ? "" : "," + set) + " WHERE id='" + turn + "'");
    return turn;
  }
  std::string turn_field(const std::string& turn, const std::string& expression) {
    return value("SELECT ifnull(" + expression + ",'-') FROM channel_turns WHERE id='" + turn + "'");
  }
  Result<std::vector<std::string>> sweep(std::int64_t now = kNow) {
    return on_db([&](Connection& c) { return sweep_media_turns(c, now); });
  }
};

TEST_F(MediaTurns, TheSweepExpiresDayOldMediaTurnsAndSealsDueAlbums) {
  const std::string seal_now = "group_seal_at=" + std::to_string(kNow);
  const std::string seal_later = "group_seal_at=" + std::to_string(kNow + 1);
  const std::string long_text = "text=substr(replace(hex(zeroblob(8193)),'0','x'),1,";
  struct Case {
    const char* chat;
    std::int64_t age;
    int files;
    std::string set;
    const char* open;  // "1": the album is still open after the sweep
    const char* error;
  };
  const Case cases[] = {
      {"expired", kDay, 1, seal_later, "0", "This attachment request expired after 24 hours. Send it again."},
      {"young", kDay - 1, 1, seal_later, "1", "-"},
      {"expecting", 0, 2, seal_now + ",group_expected_count=3", "1", "-"},
      {"deadline", 0, 2, seal_later + ",group_expected_count=3,group_deadline=" + std::to_string(kNow), "0",
       "Not all files in this album arrived. Send the album again."},
      {"no files", 0, 0, seal_now, "0", "Not all files in this album arrived. Send the album again."},
      {"more than announced", 0, 3, seal_later + ",group_expected_count=2", "0", "-"},
      {"long captions", 0, 2,
       seal_later + ",group_expected_count=3,group_deadline=" + std::to_string(kNow) + "," + long_text + "8193)", "0",
       "The combined album captions exceed 8 KB. Shorten them and send the album again."},
      {"captions at the limit", 0, 1, seal_now + "," + long_text + "8192)", "0", "-"},
  };
  std::vector<std::string> turns;
  for (const Case& c : cases) turns.push_back(album(c.chat, c.age, c.files, c.set));
  auto changed = sweep();
  ASSERT_TRUE(changed) << changed.error().what();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(turn_field(turns[i], "group_seal_at IS NOT NULL"), cases[i].open) << cases[i].chat;
    EXPECT_EQ(turn_field(turns[i], "media_error"), cases[i].error) << cases[i].chat;
  }
  EXPECT_EQ(changed->size(), 6u);
  EXPECT_TRUE(std::is_sorted(changed->begin(), changed->end()));

  // A day later every media turn without an error expires, sealed or not; those that already failed
  // are not reported again.
  auto again = sweep(kNow + kDay);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
}

// The interface is told once per conversation: two albums sealed and a turn expired in one chat raise its
// snapshot revision by one.
TEST_F(MediaTurns, OneSweepRaisesAConversationsRevisionOnce) {
  auto expired = admit(album_member("old-m", "old", 1, "caption"), kNow - kDay);
  ASSERT_TRUE(expired && expired->conversation_id);
  for (const char* group : {"g1", "g2"}) {
    auto admitted = admit(album_member(std::string(group) + "-m", group, 1, "caption"));
    ASSERT_TRUE(admitted && admitted->conversation_id == expired->conversation_id) << group;
  }
  ASSERT_EQ(value("SELECT COUNT(*) FROM channel_turns"), "3");
  exec("UPDATE channel_turns SET group_seal_at=" + std::to_string(kNow) +
       ",group_deadline=NULL,group_expected_count=NULL");
  const int before = std::stoi(value("SELECT snapshot_revision FROM channel_conversations"));

  auto changed = sweep();
  ASSERT_TRUE(changed) << changed.error().what();
  EXPECT_EQ(*changed, std::vector<std::string>{*expired->conversation_id});
  EXPECT_EQ(std::stoi(value("SELECT snapshot_revision FROM channel_conversations")), before + 1);
  EXPECT_EQ(value("SELECT group_concat(ifnull(media_error,'sealed'),'|') FROM (SELECT media_error FROM channel_turns "
                  "ORDER BY seq)"),
            "This attachment request expired after 24 hours. Send it again.|sealed|sealed");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_turns WHERE group_seal_at IS NOT NULL"), "0");
}

TEST_F(MediaTurns, SealingGivesTheAlbumItsProvidersOrder) {
  const std::string turn = album("order", 0, 3, "group_seal_at=" + std::to_string(kNow));
  exec("UPDATE channel_attachments SET provider_ordinal=CASE ordinal WHEN 0 THEN 2 WHEN 1 THEN 0 ELSE 1 END");
  const std::string before = value("SELECT group_concat(id,' ') FROM (SELECT id FROM channel_attachments ORDER BY id)");
  ASSERT_TRUE(sweep());
  EXPECT_EQ(value("SELECT group_concat(ordinal,' ') FROM (SELECT ordinal FROM channel_attachments ORDER BY "
                  "provider_ordinal)"),
            "0 1 2");
  EXPECT_EQ(value("SELECT group_concat(id,' ') FROM (SELECT id FROM channel_attachments ORDER BY id)"), before);
}

TEST_F(MediaTurns, DiscoveryWaitsSpendsItsBudgetAndTakesOneToFiveFiles) {
  auto admitted = admit(text_message("d1", "look"));
  ASSERT_TRUE(admitted && admitted->conversation_id);
  const std::string conversation = *admitted->conversation_id;
  const std::string turn = value("SELECT id FROM channel_turns");
  RemoteMessage request = text_message("d1", "look");
  request.discovery_pending = nlohmann::json{{"files", 2}};
  auto stored = remote_message_text(request);
  ASSERT_TRUE(stored);
  exec("UPDATE channel_turns SET discovery_json='" + *stored + "' WHERE id='" + turn + "'");

  auto due = [&](std::int64_t now) {
    auto next = on_db([&](Connection& c) { return next_due_discovery(c, conversation, now); });
    EXPECT_TRUE(next) << next.error().what();
    return next && *next ? (*next)->turn_id : std::string("-");
  };
  auto record = [&](DiscoveryOutcome outcome, std::int64_t spent, bool fail_turn = false) {
    ASSERT_TRUE(on_db([&](Connection& c) { return record_discovery_outcome(c, turn, outcome, kNow, spent, fail_turn); }));
  };
  ASSERT_EQ(due(kNow), turn);
  record(DiscoveryNotYet{}, 0);
  EXPECT_EQ(due(kNow + 9'999), "-");
  EXPECT_EQ(turn_field(turn, "discovery_retry_at||':'||discovery_active_ms"), std::to_string(kNow + 10'000) + ":0");
  record(DiscoveryNotYet{}, 10'000);
  EXPECT_EQ(turn_field(turn, "discovery_retry_at||':'||discovery_active_ms"), std::to_string(kNow) + ":10000");
  EXPECT_EQ(due(kNow), turn);
  record(DiscoveryNotYet{}, 289'999);
  EXPECT_EQ(turn_field(turn, "discovery_json IS NULL"), "0");
  record(DiscoveryNotYet{}, 1);
  EXPECT_EQ(turn_field(turn, "discovery_json IS NULL"), "1");
  EXPECT_EQ(value("SELECT status||':'||error FROM channel_attachments WHERE turn_id='" + turn + "'"),
            "failed:The complete attachment list is still unavailable. Open the original message in your messaging "
            "app, then send it again.");
  EXPECT_EQ(turn_field(turn, "media_error"), "-");  // the turn still runs on its text

  // A result for a closed discovery is dropped.
  const std::string snapshot = value("SELECT snapshot_revision FROM channel_conversations");
  record(DiscoveryFailed{"late"}, 0, true);
  EXPECT_EQ(value("SELECT snapshot_revision FROM channel_conversations"), snapshot);

  struct Case {
    int files;
    const char* attachments;
    const char* error;
  };
  const Case cases[] = {
      {2, "pending pending", "-"},
      {6, "", "The attachment list is empty or exceeds five files."},
      {0, "", "The attachment list is empty or exceeds five files."},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM channel_attachments");
    exec("UPDATE channel_turns SET discovery_json='" + *stored + "',media_error=NULL WHERE id='" + turn + "'");
    RemoteMessage found = request;
    found.discovery_pending.reset();
    for (int i = 0; i < c.files; ++i) found.attachments.push_back(file("f" + std::to_string(i)));
    record(DiscoveryComplete{found}, 0);
    EXPECT_EQ(value("SELECT ifnull(group_concat(status,' '),'') FROM channel_attachments"), c.attachments) << c.files;
    EXPECT_EQ(turn_field(turn, "media_error"), c.error) << c.files;
    EXPECT_EQ(turn_field(turn, "discovery_json IS NULL"), "1");
  }
}

// Files an album turn's discovery finds join the files its other members brought, within the album's five.
TEST_F(MediaTurns, DiscoveredFilesKeepTheAlbumWithinFiveFiles) {
  RemoteMessage request = text_message("announced", "");
  request.discovery_pending = nlohmann::json{{"files", 3}};
  auto stored = remote_message_text(request);
  ASSERT_TRUE(stored);
  struct Case {
    const char* chat;
    int found;
    const char* files;  // the album's rows afterwards
    const char* open;
    const char* error;
  };
  const Case cases[] = {
      {"fits", 2, "0 1 2 3 4", "1", "-"},
      {"too many", 3, "0 1 2", "0", "Send at most five files in one album. This album was not processed."},
  };
  for (const Case& c : cases) {
    const std::string turn = album(c.chat, 0, 3, "group_seal_at=" + std::to_string(kNow + 2000) + ",discovery_json='" +
                                                     *stored + "'");
    RemoteMessage found = request;
    found.discovery_pending.reset();
    for (int i = 0; i < c.found; ++i) found.attachments.push_back(file(std::string(c.chat) + std::to_string(i)));
    ASSERT_TRUE(on_db([&](Connection& conn) {
      return record_discovery_outcome(conn, turn, DiscoveryComplete{found}, kNow, 0, false);
    }));
    EXPECT_EQ(value("SELECT group_concat(ordinal,' ') FROM (SELECT ordinal FROM channel_attachments WHERE turn_id='" +
                    turn + "' ORDER BY ordinal)"),
              c.files)
        << c.chat;
    EXPECT_EQ(turn_field(turn, "group_seal_at IS NOT NULL"), c.open) << c.chat;
    EXPECT_EQ(turn_field(turn, "media_error"), c.error) << c.chat;
    EXPECT_EQ(turn_field(turn, "discovery_json IS NULL"), "1") << c.chat;
  }
}

TEST_F(MediaTurns, AHeadTurnWithFailedMediaIsClosedWithItsReply) {
  auto admitted = admit(text_message("c1", "photo please"));
  ASSERT_TRUE(admitted && admitted->conversation_id);
  const std::string conversation = *admitted->conversation_id;
  const std::string turn = value("SELECT id FROM channel_turns");
  auto close = [&](std::uint64_t limit = 4096) {
    return on_db([&](Connection& c) {
      return close_media_failed_turn(c, conversation, limit, MessageLengthUnit::Utf16CodeUnits, kNow + 5);
    });
  };
  EXPECT_EQ(close(), Result<bool>(false));  // runnable
  exec("UPDATE channel_turns SET media_error='The album was refused.' WHERE id='" + turn + "'");
  auto too_small = close(5);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().what(), "The channel's message limit is too small");
  EXPECT_EQ(turn_field(turn, "status"), "queued");
  EXPECT_EQ(value("SELECT COUNT(*) FROM channel_messages"), "0");

  EXPECT_EQ(close(), Result<bool>(true));
  EXPECT_EQ(turn_field(turn, "status||':'||error||':'||finished_at"),
            "failed:The album was refused.:" + std::to_string(kNow + 5));
  EXPECT_EQ(value("SELECT group_concat(json_extract(json,'$.role'),' ') FROM (SELECT json FROM channel_messages ORDER "
                  "BY seq)"),
            "user assistant");
  EXPECT_EQ(value("SELECT payload FROM channel_deliveries WHERE kind='reply'"),
            "\xF0\x9F\xA4\x96 The album was refused.");

  // Audio without speech and a blank text: every file ready, none usable.
  auto voice = admit(text_message("c2", ""), kNow, chat("chat-2"));
  ASSERT_TRUE(voice && voice->conversation_id);
  const std::string voice_turn = value("SELECT id FROM channel_turns WHERE conversation_id='" + *voice->conversation_id + "'");
  exec("INSERT INTO channel_attachments (id,turn_id,ordinal,provider_file_id,filename,kind,source_json,status,"
       "prepared_json) VALUES ('v','" + voice_turn + "',0,'p','voice.ogg','audio','{}','ready','{\"kind\":\"noSpeech\"}')");
  auto closed = on_db([&](Connection& c) {
    return close_media_failed_turn(c, *voice->conversation_id, 4096, MessageLengthUnit::Utf16CodeUnits, kNow);
  });
  ASSERT_TRUE(closed) << closed.error().what();
  EXPECT_TRUE(*closed);
  EXPECT_EQ(turn_field(voice_turn, "status||':'||ifnull(error,'none')"), "completed:none");
}

TEST_F(MediaTurns, AFailedDiscoveryOnATurnThatAlreadyHoldsFilesAddsItsPlaceholderAfterThem) {
  const std::string turn = album("mixed", 0, 1, "discovery_json='{}'");
  ASSERT_TRUE(on_db([&](Connection& c) {
    return record_discovery_outcome(c, turn, DiscoveryFailed{"Slack file identities are missing."}, kNow, 0, false);
  }));
  EXPECT_EQ(value("SELECT group_concat(ordinal||':'||status,' ') FROM (SELECT * FROM channel_attachments ORDER BY "
                  "ordinal)"),
            "0:pending 1:failed");
}

}  // namespace
}  // namespace tavrin::channels
