// Inbound admission in one transaction: new chats, repeats, contradictions, refusals with their rate
// limited notices, the storage limit, pending limits and albums.
#include "channels/store/admission.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"
#include "core/ids.hpp"
#include "support/log_capture.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;
using O = AdmissionOutcome;

const std::string kCaptionNotice =
    "\xF0\x9F\xA4\x96 I couldn't accept this request. The caption exceeds 8 KB. Shorten it and send it again.";

class ChannelAdmissionTest : public testing::ChannelStoreTest {
 protected:
  std::string count(const std::string& table, const std::string& where = "1") {
    return value("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(ChannelAdmissionTest, ANewChatIsAdmittedThenRepeatsAreDuplicatesAndEditsConflict) {
  auto first = admit(text_message("m1", "hello"));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->outcome, O::Admitted);
  ASSERT_TRUE(first->conversation_id && is_uuid_v4(*first->conversation_id));
  const std::string id = *first->conversation_id;
  EXPECT_EQ(value("SELECT thread_id FROM channel_conversations"), "channel-" + id);
  EXPECT_EQ(value("SELECT seq||':'||origin||':'||submission_key||':'||text||':'||sender||':'||status||':'||accepted_at"
                  " FROM channel_turns"),
            "1:remote:m1:hello:ann:queued:" + std::to_string(kNow));
  EXPECT_EQ(value("SELECT next_turn_seq||':'||snapshot_revision||':'||last_message_at FROM channel_conversations"),
            "2:1:" + std::to_string(kNow));
  EXPECT_EQ(value("SELECT length(input_identity) FROM channel_source_members"), "64");

  EXPECT_EQ(admit(text_message("m1", "hello"), kNow + 5), (AdmissionResult{id, O::Duplicate}));
  EXPECT_EQ(value("SELECT snapshot_revision FROM channel_conversations"), "1");

  EXPECT_EQ(admit(text_message("m1", "hello, edited"), kNow + 9), (AdmissionResult{id, O::Conflict}));
  EXPECT_EQ(value("SELECT conflict_at FROM channel_source_members"), std::to_string(kNow + 9));
  EXPECT_EQ(value("SELECT snapshot_revision FROM channel_conversations"), "2");
  EXPECT_EQ(value("SELECT text FROM channel_turns"), "hello");
  EXPECT_EQ(count("channel_turns"), "1");
}

TEST_F(ChannelAdmissionTest, AnOversizedCaptionIsRefusedWithOneNoticeEveryFiveMinutesWhileItsDeliveryIsOpen) {
  ASSERT_EQ(outcome(text_message("ok", std::string(8192, 'a'))), O::Admitted);
  const std::string id = value("SELECT id FROM channel_conversations");

  EXPECT_EQ(admit(text_message("big", std::string(8193, 'a'))), (AdmissionResult{id, O::Refused}));
  EXPECT_EQ(value("SELECT input_kind||':'||status||':'||text||':'||(submission_key=('notice:'||id))||':'||error||':'||"
                  "(accepted_at=finished_at) FROM channel_turns WHERE input_kind='admission_notice'"),
            "admission_notice:failed::1:The caption exceeds 8 KB. Shorten it and send it again.:1");
  EXPECT_EQ(value("SELECT kind||':'||status||':'||payload FROM channel_deliveries"),
            "reply:pending:" + kCaptionNotice);
  const std::string notice_json = value("SELECT json FROM channel_messages");
  EXPECT_NE(notice_json.find(R"("excludeFromContext":true)"), std::string::npos) << notice_json;
  EXPECT_NE(notice_json.find(R"("role":"assistant")"), std::string::npos) << notice_json;
  EXPECT_EQ(value("SELECT reason||':'||(expires_at-received_at)||':'||(notice_turn_id IS NOT NULL)||':'||"
                  "conversation_id FROM channel_admission_refusals"),
            "The caption exceeds 8 KB. Shorten it and send it again.:604800000:1:" + id);

  // Within five minutes: recorded and counted, no second notice.
  EXPECT_EQ(outcome(text_message("big2", std::string(9000, 'b')), kNow + 299999), O::Refused);
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "1");
  EXPECT_EQ(value("SELECT refusal_count FROM channel_admission_notices"), "2");
  EXPECT_EQ(count("channel_admission_refusals"), "2");
  // Five minutes later the first notice is still undelivered: still none.
  EXPECT_EQ(outcome(text_message("big3", std::string(9000, 'c')), kNow + 300000), O::Refused);
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "1");
  exec("UPDATE channel_deliveries SET status='acknowledged'");
  EXPECT_EQ(outcome(text_message("big4", std::string(9000, 'd')), kNow + 300001), O::Refused);
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "2");

  // A refused message delivered again within the week is a duplicate; after it, it is judged afresh.
  EXPECT_EQ(outcome(text_message("big", std::string(8193, 'a')), kNow + 1000), O::Duplicate);
  EXPECT_EQ(outcome(text_message("big", std::string(8193, 'a')), kNow + 604800001), O::Refused);
}

TEST_F(ChannelAdmissionTest, AFirstRefusalOfAnUnknownChatCreatesTheConversationForItsNotice) {
  auto refused = admit(album_member("m", "g", 6));
  ASSERT_TRUE(refused) << refused.error().what();
  EXPECT_EQ(refused->outcome, O::Refused);
  ASSERT_TRUE(refused->conversation_id);
  EXPECT_EQ(value("SELECT id FROM channel_conversations"), *refused->conversation_id);
  EXPECT_EQ(value("SELECT count(*) FROM threads WHERE id LIKE 'channel-%'"), "1");
  EXPECT_EQ(value("SELECT payload FROM channel_deliveries"),
            "\xF0\x9F\xA4\x96 I couldn't accept this request. Send at most five files in one request.");
  EXPECT_EQ(value("SELECT media_group_key FROM channel_admission_refusals"), "g");
  // A later member of the refused album is refused at once, with nothing written.
  EXPECT_EQ(outcome(album_member("m2", "g")), O::Refused);
  EXPECT_EQ(count("channel_admission_refusals"), "1");
  EXPECT_EQ(value("SELECT refusal_count FROM channel_admission_notices"), "1");
}

TEST_F(ChannelAdmissionTest, TheLastFailingCheckGivesTheReasonAndAgeAndStorageConcernOnlyMedia) {
  struct Case {
    const char* name;
    RemoteMessage message;
    std::string reason;  // empty: accepted
  };
  RemoteMessage six_files_long_text = album_member("a", "g1", 6, std::string(8193, 'x'));
  RemoteMessage old_media = album_member("b", "g2");
  old_media.source_timestamp = kNow - 86400001;
  RemoteMessage old_text = text_message("c", "old but plain");
  old_text.source_timestamp = kNow - 86400001;
  RemoteMessage unknown_age = album_member("d", "g3");
  RemoteMessage long_file_id = album_member("e", "");
  long_file_id.media_group.reset();
  long_file_id.attachments[0].provider_file_id = std::string(1025, 'f');
  RemoteMessage adapter_reason = text_message("f", "hi");
  adapter_reason.refusal = "The adapter says no.";
  RemoteMessage too_many_announced = album_member("g", "g4");
  too_many_announced.media_group->expected_count = 6;
  const Case cases[] = {
      {"files then caption", six_files_long_text, "Send at most five files in one request."},
      {"old media", old_media, "This attachment request is more than 24 hours old. Send it again."},
      {"old text", old_text, ""},
      {"no time stamp", unknown_age, ""},
      {"file id", long_file_id, "The attachment metadata is invalid or too large. Send the files again."},
      {"adapter", adapter_reason, "The adapter says no."},
      {"announced", too_many_announced, "Send at most five files in one request."},
  };
  for (const Case& c : cases) {
    auto admitted = admit(c.message, kNow, chat(std::string("chat-") + c.name));
    ASSERT_TRUE(admitted) << c.name << ": " << admitted.error().what();
    EXPECT_EQ(admitted->outcome, c.reason.empty() ? O::Admitted : O::Refused) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(value("SELECT reason FROM channel_admission_refusals WHERE submission_key='" +
                      c.message.source_message_id + "'"),
                c.reason)
          << c.name;
    }
  }
}

TEST_F(ChannelAdmissionTest, AChatWith1024RefusalsPausesMediaUntilTheEarliestExpiresAndOldRowsArePurgedInBatches) {
  ASSERT_EQ(outcome(text_message("start", "hi")), O::Admitted);
  auto refusals = [&](const std::string& external_id, int rows, std::int64_t first_expiry) {
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows - 1) +
         ") INSERT INTO channel_admission_refusals (platform,account_id,external_id,submission_key,reason,"
         "received_at,expires_at) SELECT 'telegram','bot','" + external_id + "','r'||i,'x',1," +
         std::to_string(first_expiry) + "+i FROM n");
  };
  refusals("chat-1", 1024, kNow + 5000);
  refusals("elsewhere", 200, kNow - 1000);  // expired, of another chat
  exec("INSERT INTO channel_admission_notices (platform,account_id,external_id,refusal_count) VALUES "
       "('telegram','bot','chat-1',1000000)");

  EXPECT_EQ(outcome(text_message("long", std::string(9000, 'x'))), O::Refused);
  EXPECT_EQ(count("channel_admission_refusals", "external_id='chat-1'"), "1024");
  EXPECT_EQ(count("channel_admission_refusals", "external_id='elsewhere'"), "72");
  EXPECT_EQ(value("SELECT overflow_until||'|'||refusal_count FROM channel_admission_notices"),
            std::to_string(kNow + 5000) + "|1000000");

  EXPECT_EQ(outcome(album_member("media", "g")), O::Refused);
  EXPECT_EQ(value("SELECT last_reason FROM channel_admission_notices"),
            "Too many refused attachments. Media intake is temporarily paused for this conversation.");
  EXPECT_EQ(outcome(text_message("plain", "fine")), O::Admitted);
  EXPECT_EQ(outcome(album_member("later", "g2"), kNow + 5000), O::Admitted);
}

TEST_F(ChannelAdmissionTest, ANoticeTheChannelCannotCarryFailsTheWholeAdmission) {
  InboundAdmission request{.conversation = chat(),
                           .message = text_message("big", std::string(8193, 'a')),
                           .message_limit = 5,
                           .length_unit = MessageLengthUnit::Characters,
                           .now = kNow};
  auto admitted = on_db([&](Connection& c) { return record_inbound_admission(c, request); });
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().what(), "The channel's message limit is too small");
  for (const char* table : {"channel_conversations", "channel_turns", "channel_admission_refusals",
                            "channel_admission_notices", "channel_deliveries", "threads"}) {
    EXPECT_EQ(count(table), "0") << table;
  }
}

TEST_F(ChannelAdmissionTest, SavedAttachmentsUpToTwoGibibytesAdmitMediaAndPlainTextAlways) {
  ASSERT_EQ(outcome(album_member("first", "a1")), O::Admitted);
  exec("UPDATE channel_attachments SET stored_bytes=2147483647");
  EXPECT_EQ(outcome(album_member("below", "a2"), kNow + 20000), O::Admitted);
  exec("UPDATE channel_attachments SET stored_bytes=1 WHERE stored_bytes=0");
  EXPECT_EQ(outcome(album_member("at", "a3"), kNow + 40000), O::Refused);
  EXPECT_EQ(value("SELECT reason FROM channel_admission_refusals"),
            "Saved attachments have reached the storage limit. Clear saved attachments in Messaging and try again.");
  EXPECT_EQ(outcome(text_message("text", "still fine"), kNow + 40000), O::Admitted);
}

TEST_F(ChannelAdmissionTest, ConversationsWithManyPendingRequestsRefuseMoreAndMediaSooner) {
  ASSERT_EQ(outcome(text_message("seed", "hi")), O::Admitted);
  const std::string id = value("SELECT id FROM channel_conversations");
  auto add_turns = [&](int from, int to, bool media) {
    for (int i = from; i < to; ++i) {
      exec("INSERT INTO channel_turns (id,conversation_id,seq,origin,submission_key,text,user_message_id,"
           "assistant_message_id,status,accepted_at,media_group_key) VALUES ('p" + std::to_string(i) + "','" + id +
           "'," + std::to_string(100 + i) + ",'remote','p" + std::to_string(i) + "','x','up" + std::to_string(i) +
           "','ap" + std::to_string(i) + "','queued',1," + (media ? "'g'" : "NULL") + ")");
    }
  };
  add_turns(0, 9, true);  // with the seed turn: 10 pending, 9 of them media
  const std::string too_many =
      "This conversation has too many pending requests. Wait for one to finish, then send this request again.";
  EXPECT_EQ(outcome(album_member("media-10", "new-1")), O::Admitted);
  // A member that overfills the open album closes it, and the pending limit still has the last word.
  EXPECT_EQ(outcome(album_member("media-10b", "new-1", 5), kNow + 1000), O::Refused);
  EXPECT_EQ(value("SELECT media_error FROM channel_turns WHERE submission_key='media-10'"),
            "Send at most five files in one album. This album was not processed.");
  EXPECT_EQ(value("SELECT reason FROM channel_admission_refusals WHERE submission_key='media-10b'"), too_many);
  EXPECT_EQ(outcome(album_member("media-11", "new-2"), kNow + 20000), O::Refused);
  EXPECT_EQ(value("SELECT reason FROM channel_admission_refusals WHERE submission_key='media-11'"), too_many);
  EXPECT_EQ(outcome(text_message("text-12", "plain")), O::Admitted);
  add_turns(9, 96, false);  // 99 pending
  EXPECT_EQ(outcome(text_message("text-100", "plain")), O::Admitted);
  EXPECT_EQ(outcome(text_message("text-101", "plain")), O::Refused);
}

TEST_F(ChannelAdmissionTest, AVerifiedAliasOfAnotherConversationIsAConflictAndWritesNothing) {
  ASSERT_EQ(outcome(text_message("m1", "hi")), O::Admitted);
  auto identity = chat("someone-else");
  identity.verified_aliases = {"chat-1"};
  // The line goes to the log (its file included), not to the terminal alone.
  auto log = std::make_shared<test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::info, .writers = {log}}));
  auto ignored = admit(text_message("m2", "hi"), kNow, identity);
  shutdown_logging();
  EXPECT_EQ(log->lines(), std::vector<std::string>{"[channels] ignored conflicting verified conversation aliases"});
  ASSERT_TRUE(ignored) << ignored.error().what();
  EXPECT_EQ(*ignored, (AdmissionResult{std::nullopt, O::Conflict}));
  EXPECT_EQ(count("channel_conversations"), "1");
  EXPECT_EQ(count("channel_turns"), "1");
}

TEST_F(ChannelAdmissionTest, AlbumMembersJoinOneTurnUntilTheQuietTimeAndFiveFilesThenFailTheAlbum) {
  ASSERT_EQ(outcome(text_message("start", "hi")), O::Admitted);
  ASSERT_EQ(outcome(album_member("a1", "G", 1, "one"), kNow), O::Admitted);
  ASSERT_EQ(outcome(album_member("a2", "G", 1, ""), kNow + 1000), O::Admitted);
  ASSERT_EQ(outcome(album_member("a3", "G", 1, "three"), kNow + 2000), O::Admitted);
  const std::string album = "media_group_key='G'";
  EXPECT_EQ(count("channel_turns", album), "1");
  EXPECT_EQ(value("SELECT text||'|'||(group_seal_at-" + std::to_string(kNow) + ")||'|'||(group_deadline-" +
                  std::to_string(kNow) + ") FROM channel_turns WHERE " + album),
            "one\nthree|4000|10000");
  EXPECT_EQ(value("SELECT group_concat(ordinal) FROM (SELECT ordinal FROM channel_attachments ORDER BY ordinal)"),
            "0,1,2");
  EXPECT_EQ(count("channel_source_members"), "4");

  // Two more files fill the album; a sixth fails it without a notice, and the next member is refused outright.
  ASSERT_EQ(outcome(album_member("a4", "G", 2), kNow + 3000), O::Admitted);
  EXPECT_EQ(outcome(album_member("a5", "G", 1), kNow + 4000), O::Refused);
  EXPECT_EQ(value("SELECT media_error||'|'||ifnull(group_seal_at,'closed') FROM channel_turns WHERE " + album),
            "Send at most five files in one album. This album was not processed.|closed");
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "0");
  EXPECT_EQ(outcome(album_member("a6", "G", 1), kNow + 4500), O::Refused);
  EXPECT_EQ(count("channel_admission_refusals"), "1");

  // A member refused for its own reason fails the open album with that reason, again without a notice.
  const std::string caption = "The caption exceeds 8 KB. Shorten it and send it again.";
  ASSERT_EQ(outcome(album_member("k1", "K"), kNow + 5000), O::Admitted);
  EXPECT_EQ(outcome(album_member("k2", "K", 1, std::string(8193, 'x')), kNow + 6000), O::Refused);
  EXPECT_EQ(value("SELECT media_error||'|'||ifnull(group_seal_at,'closed') FROM channel_turns WHERE "
                  "submission_key='k1'"),
            "This album was not processed because one of its files couldn't be accepted. " + caption + "|closed");
  EXPECT_EQ(value("SELECT reason FROM channel_admission_refusals WHERE submission_key='k2'"), caption);
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "0");
  // Refusals without a notice leave the notice gate open for the next refusal that may have one.
  EXPECT_EQ(outcome(text_message("long", std::string(8193, 'x')), kNow + 7000), O::Refused);
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "1");
  EXPECT_EQ(value("SELECT refusal_count||'|'||last_notice_at FROM channel_admission_notices"),
            "3|" + std::to_string(kNow + 7000));
}

// A member whose file list is still to be found hands that discovery to the album turn it joins, so its files
// come in with it; the turn holds one discovery, so a second such member's files go in as it lists them.
TEST_F(ChannelAdmissionTest, AnAlbumMemberWithItsFilesStillToFindKeepsThemInTheAlbumTurn) {
  ASSERT_EQ(outcome(text_message("start", "hi")), O::Admitted);
  ASSERT_EQ(outcome(album_member("a1", "G"), kNow), O::Admitted);
  RemoteMessage pending = album_member("a2", "G");
  pending.discovery_pending = nlohmann::json{{"fileIds", {"a2-f0"}}};
  ASSERT_EQ(outcome(pending, kNow + 500), O::Admitted);
  const std::string album = "media_group_key='G'";
  EXPECT_EQ(count("channel_turns", album), "1");
  EXPECT_EQ(value("SELECT json_extract(discovery_json,'$.source_message_id') FROM channel_turns WHERE " + album),
            "a2");
  EXPECT_EQ(value("SELECT group_concat(provider_file_id) FROM channel_attachments"), "a1-f0");

  RemoteMessage second = album_member("a3", "G");
  second.discovery_pending = nlohmann::json{{"fileIds", {"a3-f0"}}};
  ASSERT_EQ(outcome(second, kNow + 1000), O::Admitted);
  EXPECT_EQ(value("SELECT json_extract(discovery_json,'$.source_message_id') FROM channel_turns WHERE " + album),
            "a2");
  EXPECT_EQ(value("SELECT group_concat(provider_file_id) FROM (SELECT provider_file_id FROM channel_attachments "
                  "ORDER BY ordinal)"),
            "a1-f0,a3-f0");
}

TEST_F(ChannelAdmissionTest, AClosedAlbumTakesFollowOnsAsNewTurnsOrEmptyOnesAsMembers) {
  ASSERT_EQ(outcome(text_message("start", "hi")), O::Admitted);
  ASSERT_EQ(outcome(album_member("a1", "G"), kNow), O::Admitted);
  // 2.5 s of quiet closes an album without an announced count.
  ASSERT_EQ(outcome(album_member("a2", "G"), kNow + 2500), O::Admitted);
  EXPECT_EQ(count("channel_turns", "media_group_key='G'"), "2");
  EXPECT_EQ(value("SELECT source_metadata_json FROM channel_turns WHERE submission_key='a2'"),
            R"({"channelAlbumFollowOn":true})");
  // An empty follow-on only joins the latest turn's members.
  RemoteMessage empty = text_message("a3", "");
  empty.media_group = MediaGroup{"G", std::nullopt};
  ASSERT_EQ(outcome(empty, kNow + 6000), O::Admitted);
  EXPECT_EQ(count("channel_turns", "media_group_key='G'"), "2");
  EXPECT_EQ(value("SELECT t.submission_key FROM channel_source_members s JOIN channel_turns t ON t.id=s.turn_id "
                  "WHERE s.source_message_id='a3'"),
            "a2");

  // With an announced count the album stays open past the quiet time, never past its window.
  RemoteMessage counted = album_member("b1", "H");
  counted.media_group->expected_count = 3;
  ASSERT_EQ(outcome(counted, kNow), O::Admitted);
  ASSERT_EQ(outcome(album_member("b2", "H"), kNow + 5000), O::Admitted);
  ASSERT_EQ(outcome(album_member("b3", "H"), kNow + 10000), O::Admitted);
  EXPECT_EQ(count("channel_turns", "media_group_key='H'"), "2");
  EXPECT_EQ(value("SELECT count(*) FROM channel_attachments a JOIN channel_turns t ON t.id=a.turn_id WHERE "
                  "t.submission_key='b1'"),
            "2");

  // A member of an album whose latest turn failed is refused without a notice.
  exec("UPDATE channel_turns SET media_error='Not all files in this album arrived. Send the album again.' WHERE "
       "submission_key='b3'");
  EXPECT_EQ(outcome(album_member("b4", "H"), kNow + 11000), O::Refused);
  EXPECT_EQ(value("SELECT reason FROM channel_admission_refusals WHERE submission_key='b4'"),
            "This album could not be accepted. Send at most five files as a new request.");
  EXPECT_EQ(count("channel_turns", "input_kind='admission_notice'"), "0");
}

TEST_F(ChannelAdmissionTest, ARepeatedMediaMessageRefreshesItsPendingFilesSources) {
  RemoteMessage message = album_member("m", "G", 2);
  ASSERT_EQ(outcome(message), O::Admitted);
  message.attachments[0].source = {{"ref", 2}};
  ASSERT_EQ(outcome(message, kNow + 100), O::Duplicate);
  auto source_of = [&](std::string file) {
    return on_db([file](Connection& c) -> Result<AttachmentSource> {
      TAVRIN_ASSIGN_OR_RETURN(std::string text,
                              c.query_text("SELECT source_json FROM channel_attachments WHERE provider_file_id='" +
                                           file + "'"));
      return parse_attachment_source(text);
    });
  };
  auto source = source_of("m-f0");
  ASSERT_TRUE(source) << source.error().what();
  EXPECT_EQ(source->attachment.source, (nlohmann::ordered_json{{"ref", 2}}));
  EXPECT_EQ(source->message.source_message_id, "m");
  // Each row keeps only its own file's reference, never its siblings'.
  for (const char* file : {"m-f0", "m-f1"}) {
    auto stored = source_of(file);
    ASSERT_TRUE(stored) << stored.error().what();
    EXPECT_EQ(stored->attachment.provider_file_id, file);
    EXPECT_TRUE(stored->message.attachments.empty()) << file;
  }
}

}  // namespace
}  // namespace tavrin::channels
