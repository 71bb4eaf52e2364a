// Channel attachments after admission: preparation outcomes with their budgets and the storage limit,
// media readiness, discovery failure, recovery, the turn's user message, the attachment's view and clearing.
#include "channels/store/attachments.hpp"

#include <gtest/gtest.h>

#include "channel_store_fixture.hpp"
#include "database/app/bound_statement.hpp"

namespace tavrin::channels {
namespace {

using testing::kNow;
using nlohmann::json;

class ChannelAttachmentStoreTest : public testing::ChannelStoreTest {
 protected:
  // A queued turn with two files; the first is claimed by launch "L". Answers the turn id.
  std::string claimed_turn(std::string text = "") {
    RemoteMessage message = album_member("m", "G", 2, std::move(text));
    message.media_group.reset();
    auto admitted = admit(message);
    EXPECT_TRUE(admitted && admitted->outcome == AdmissionOutcome::Admitted);
    exec("UPDATE channel_attachments SET status='preparing',preparation_launch_id='L' WHERE ordinal=0");
    return value("SELECT id FROM channel_turns");
  }
  std::string first() { return value("SELECT id FROM channel_attachments WHERE ordinal=0"); }
  std::string row() {
    return value("SELECT status||'|'||attempts||'|'||active_ms||'|'||retry_at||'|'||ifnull(error,'-')||'|'||"
                 "stored_bytes FROM channel_attachments WHERE ordinal=0");
  }
  std::string revision() { return value("SELECT snapshot_revision FROM channel_conversations"); }
};

TEST_F(ChannelAttachmentStoreTest, PreparationOutcomesFollowTheAttemptActiveTimeAndStorageBudgets) {
  struct Case {
    const char* name;
    std::string arrange;  // SQL run after the claim
    PreparationOutcome outcome;
    std::int64_t quantity;
    bool still_active;
    bool result;
    std::string row;  // status|attempts|active_ms|retry_at|error|stored_bytes, relative retry_at
  };
  const json doc = {{"kind", "image"}, {"path", "a.jpg"}};
  const Case cases[] = {
      {"prepared up to the limit", "UPDATE channel_attachments SET stored_bytes=2147483548 WHERE ordinal=1",
       ReadyOutcome{doc}, 100, true, true, "ready|0|0|0|-|100"},
      {"one byte over", "UPDATE channel_attachments SET stored_bytes=2147483548 WHERE ordinal=1",
       ReadyOutcome{doc}, 101, true, false,
       "failed|0|0|0|Saved attachments have reached the storage limit. Clear saved attachments in Messaging and try "
       "again.|0"},
      {"failed", "", FailedOutcome{"bad file"}, 0, true, false, "failed|0|0|0|bad file|0"},
      {"first retry", "", RetryCountedOutcome{"later"}, 500, true, false, "pending|1|500|10000|later|0"},
      {"second retry", "UPDATE channel_attachments SET attempts=1", RetryCountedOutcome{"later"}, -5, true, false,
       "pending|2|0|20000|later|0"},
      {"third retry", "UPDATE channel_attachments SET attempts=2", RetryCountedOutcome{"later"}, 1, true, false,
       "failed|3|1|30000|later|0"},
      {"retry past the active budget", "UPDATE channel_attachments SET active_ms=299000", RetryCountedOutcome{"slow"}, 1000,
       true, false, "failed|1|300000|10000|slow|0"},
      {"interrupted at the budget", "UPDATE channel_attachments SET active_ms=299000", DeferredOutcome{"cut"},
       1000, true, false, "failed|0|300000|0|cut|0"},
      {"interrupted below it", "UPDATE channel_attachments SET active_ms=299000", DeferredOutcome{"cut"}, 999,
       true, false, "pending|0|299999|0|cut|0"},
      {"deferred", "", RequeueOutcome{}, 0, true, false, "pending|0|0|10000|-|0"},
      {"cancelled preparation", "", ReadyOutcome{doc}, 100, false, false, "pending|0|0|10000|-|0"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM channel_attachments; DELETE FROM channel_source_members; DELETE FROM channel_turns;");
    claimed_turn();
    if (!c.arrange.empty()) exec(c.arrange);
    const std::string before = revision();
    const std::string id = first();
    auto stored = on_db([&](Connection& conn) {
      return store_prepared_attachment(conn, id, "L", c.outcome, c.quantity, 0, c.still_active);
    });
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().what();
    EXPECT_EQ(*stored, c.result) << c.name;
    EXPECT_EQ(row(), c.row) << c.name;
    EXPECT_EQ(std::stoi(revision()), std::stoi(before) + 1) << c.name;
  }
}

TEST_F(ChannelAttachmentStoreTest, ARepeatedReportIsHarmlessAndALostClaimChangesNothing) {
  claimed_turn();
  const std::string id = first();
  const PreparationOutcome prepared = ReadyOutcome{{{"kind", "image"}}};
  auto store = [&](const std::string& launch) {
    return on_db([&](Connection& c) { return store_prepared_attachment(c, id, launch, prepared, 10, kNow, true); });
  };
  EXPECT_EQ(store("L"), Result<bool>(true));
  const std::string after_first = revision();
  EXPECT_EQ(store("L"), Result<bool>(true));
  EXPECT_EQ(revision(), after_first);

  exec("UPDATE channel_attachments SET status='preparing',prepared_json=NULL,stored_bytes=0 WHERE ordinal=0");
  EXPECT_EQ(store("other-launch"), Result<bool>(false));
  exec("UPDATE channel_turns SET status='cancelled'");
  EXPECT_EQ(store("L"), Result<bool>(false));
  EXPECT_EQ(revision(), after_first);
  EXPECT_EQ(row(), "preparing|0|0|0|-|0");

  // Another launch's claims are released at start, once, keeping their budgets; the current launch's stay.
  exec("UPDATE channel_attachments SET attempts=1,active_ms=700,retry_at=5 WHERE ordinal=0");
  exec("UPDATE channel_attachments SET status='preparing',preparation_launch_id='new' WHERE ordinal=1");
  auto recover = [&] { return on_db([](Connection& c) { return recover_interrupted_preparations(c, "new"); }); };
  EXPECT_EQ(recover(), Result<std::int64_t>(1));
  EXPECT_EQ(recover(), Result<std::int64_t>(0));
  EXPECT_EQ(value("SELECT group_concat(status||':'||ifnull(preparation_launch_id,'-')||':'||attempts||':'||active_ms||"
                  "':'||retry_at,' ') FROM (SELECT * FROM channel_attachments ORDER BY ordinal)"),
            "pending:-:1:700:5 preparing:new:0:0:0");
}

TEST_F(ChannelAttachmentStoreTest, MediaReadinessOfTheHeadTurn) {
  auto state = [&] {
    const std::string conversation = value("SELECT id FROM channel_conversations");
    auto read = on_db([&](Connection& c) { return queued_turn_media_state(c, conversation); });
    EXPECT_TRUE(read) << read.error().what();
    return read.value_or(TurnMediaState::NoTurn);
  };
  const std::string turn = claimed_turn("   ");
  EXPECT_EQ(state(), TurnMediaState::Waiting);
  exec("UPDATE channel_attachments SET status='failed'");
  EXPECT_EQ(state(), TurnMediaState::MediaFailed);  // nothing usable and a blank text
  exec("UPDATE channel_turns SET text=char(12288,10,160)");  // ideographic space, line feed, no-break space
  EXPECT_EQ(state(), TurnMediaState::MediaFailed);
  exec("UPDATE channel_attachments SET status='ready',prepared_json='{\"kind\":\"noSpeech\"}'");
  EXPECT_EQ(state(), TurnMediaState::MediaFailed);
  exec("UPDATE channel_turns SET text='but a question'");
  EXPECT_EQ(state(), TurnMediaState::Runnable);
  exec("UPDATE channel_attachments SET prepared_json='{\"kind\":\"image\"}'; UPDATE channel_turns SET text=''");
  EXPECT_EQ(state(), TurnMediaState::Runnable);
  exec("UPDATE channel_turns SET group_seal_at=1");
  EXPECT_EQ(state(), TurnMediaState::Waiting);

  ASSERT_TRUE(on_db([&](Connection& c) { return fail_turn_media(c, turn, "gone"); }));
  EXPECT_EQ(value("SELECT media_error||ifnull(group_seal_at,'-') FROM channel_turns"), "gone-");
  EXPECT_EQ(state(), TurnMediaState::MediaFailed);
  exec("UPDATE channel_turns SET status='running'");
  EXPECT_EQ(state(), TurnMediaState::Running);
  exec("UPDATE channel_turns SET status='completed'");
  EXPECT_EQ(state(), TurnMediaState::NoTurn);
}

TEST_F(ChannelAttachmentStoreTest, AFailedDiscoveryLeavesAPlaceholderUnlessTheWholeTurnFails) {
  RemoteMessage message = text_message("m", "see files");
  message.discovery_pending = json{{"token", "t"}};
  ASSERT_EQ(outcome(message), AdmissionOutcome::Admitted);
  const std::string turn = value("SELECT id FROM channel_turns");
  EXPECT_EQ(value("SELECT count(*) FROM channel_attachments"), "0");
  EXPECT_NE(value("SELECT discovery_json FROM channel_turns").find(R"("discovery_pending":{"token":"t"})"),
            std::string::npos);
  ASSERT_TRUE(on_db([&](Connection& c) { return fail_attachment_discovery(c, turn, "unavailable", false); }));
  EXPECT_EQ(value("SELECT ifnull(discovery_json,'-')||ifnull(media_error,'-') FROM channel_turns"), "--");
  EXPECT_EQ(value("SELECT ordinal||provider_file_id||filename||kind||source_json||status||error FROM "
                  "channel_attachments"),
            "0unresolved-membershipAttachmentsunsupported{}failedunavailable");

  // The whole-turn form fails the turn's media instead, with no placeholder.
  exec("DELETE FROM channel_attachments; UPDATE channel_turns SET discovery_json='{}'");
  ASSERT_TRUE(on_db([&](Connection& c) { return fail_attachment_discovery(c, turn, "too many", true); }));
  EXPECT_EQ(value("SELECT ifnull(discovery_json,'-')||media_error FROM channel_turns"), "-too many");
  EXPECT_EQ(value("SELECT count(*) FROM channel_attachments"), "0");
  // Failing the media of a turn that no longer waits changes nothing.
  exec("UPDATE channel_turns SET status='completed',media_error=NULL");
  ASSERT_TRUE(on_db([&](Connection& c) { return fail_turn_media(c, turn, "late"); }));
  EXPECT_EQ(value("SELECT ifnull(media_error,'-') FROM channel_turns"), "-");
}

TEST_F(ChannelAttachmentStoreTest, TheUserMessageCarriesEachAttachmentWithinTheTextBudget) {
  const std::string turn_id = claimed_turn();
  const std::string long_text = std::string(5999, 'a') + "\xC3\xA9" + "tail";  // é straddles byte 6000
  exec("UPDATE channel_attachments SET status='ready',prepared_json='" +
       json{{"kind", "document"}, {"extractedText", long_text}, {"sha256", "d"}, {"size", 12}}.dump() +
       "' WHERE ordinal=0");
  exec("UPDATE channel_turns SET source_metadata_json='{\"channelAlbumFollowOn\":true}'");
  auto message = on_db([&](Connection& c) -> Result<json> {
    TAVRIN_ASSIGN_OR_RETURN(auto turn, database::app::read_turn_by_id(c, turn_id));
    return build_turn_user_message(c, turn);
  });
  ASSERT_TRUE(message) << message.error().what();
  ASSERT_EQ((*message)["parts"].size(), 2u);  // empty text: no text part
  const json& prepared = (*message)["parts"][0]["data"];
  EXPECT_EQ((*message)["parts"][0]["type"], "data-channel-attachment");
  EXPECT_EQ(prepared["extractedText"].get<std::string>(), std::string(5999, 'a'));
  EXPECT_EQ(prepared["kind"], "document");
  EXPECT_EQ(prepared["sha256"], "d");
  EXPECT_EQ(prepared["status"], "ready");
  const json& pending = (*message)["parts"][1]["data"];
  EXPECT_EQ(pending, (json{{"id", value("SELECT id FROM channel_attachments WHERE ordinal=1")},
                           {"filename", "photo.jpg"},
                           {"status", "pending"},
                           {"error", nullptr},
                           {"kind", "image"}}));
  EXPECT_EQ((*message)["metadata"], (json{{"channelAlbumFollowOn", true}}));
  EXPECT_EQ((*message)["id"], value("SELECT user_message_id FROM channel_turns"));

  auto records = on_db([&](Connection& c) { return get_channel_turn(c, turn_id); });
  ASSERT_TRUE(records) << records.error().what();
  ASSERT_EQ(records->attachments.size(), 2u);
  EXPECT_EQ(records->attachments[0].kind, "document");
  EXPECT_EQ(records->attachments[0].size, 12u);
  EXPECT_EQ(database::app::channel_attachment_json(records->attachments[1]).dump(),
            R"({"id":")" + records->attachments[1].id +
                R"(","filename":"photo.jpg","mimeType":null,"size":null,"kind":"image","status":"pending",)"
                R"("error":null,"path":null,"previewPath":null,"previewMimeType":null})");
}

TEST_F(ChannelAttachmentStoreTest, AnAttachmentsViewTakesEachPreparedMemberOnlyWhenItHasTheRightType) {
  const std::string turn_id = claimed_turn();
  exec("UPDATE channel_attachments SET advertised_mime='image/png',declared_size=50 WHERE ordinal=0");
  using Text = std::optional<std::string>;
  struct Case {
    Text prepared;  // none: NULL
    Text mime;
    std::optional<std::uint64_t> size;
    std::string kind;
    Text path, preview_path, preview_mime;
  };
  const Case cases[] = {
      {std::nullopt, "image/png", 50, "image", {}, {}, {}},
      {R"({"mimeType":"image/jpeg","size":12,"kind":"noSpeech","path":"a/b.jpg","previewPath":"a/p.jpg",)"
       R"("previewMimeType":"image/webp"})",
       "image/jpeg", 12, "noSpeech", "a/b.jpg", "a/p.jpg", "image/webp"},
      {R"({"mimeType":7,"size":-1,"kind":null,"path":3,"previewPath":["x"]})", "image/png", 50, "image", {}, {}, {}},
      {R"({"size":1.5})", "image/png", 50, "image", {}, {}, {}},
      {R"({"size":0})", "image/png", 0, "image", {}, {}, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(on_db([&](Connection& conn) {
      return database::app::exec_bound(conn, "UPDATE channel_attachments SET prepared_json=?1 WHERE ordinal=0",
                                       c.prepared);
    }));
    auto turn = on_db([&](Connection& conn) { return get_channel_turn(conn, turn_id); });
    ASSERT_TRUE(turn) << turn.error().what();
    const auto& view = turn->attachments.at(0);
    const std::string label = c.prepared.value_or("NULL");
    EXPECT_EQ(view.mime_type, c.mime) << label;
    EXPECT_EQ(view.size, c.size) << label;
    EXPECT_EQ(view.kind, c.kind) << label;
    EXPECT_EQ(view.path, c.path) << label;
    EXPECT_EQ(view.preview_path, c.preview_path) << label;
    EXPECT_EQ(view.preview_mime_type, c.preview_mime) << label;
  }
  // A prepared document that is not JSON fails the read rather than passing for an unprepared file.
  exec("UPDATE channel_attachments SET prepared_json='{not json' WHERE ordinal=0");
  EXPECT_FALSE(on_db([&](Connection& conn) { return get_channel_turn(conn, turn_id); }));
}

TEST(TurnMediaFailureText, NamesUpToFiveErrorsOrSaysWhatWasMissing) {
  std::vector<ChannelAttachmentRecord> failed;
  for (int i = 1; i <= 6; ++i) {
    ChannelAttachmentRecord record;
    record.error = "E" + std::to_string(i) + ".";
    failed.push_back(record);
  }
  EXPECT_EQ(turn_media_failure_text(false, failed),
            "I couldn't read the attachments. E1. E2. E3. E4. E5. Send the files again to retry.");
  EXPECT_EQ(turn_media_failure_text(false, {ChannelAttachmentRecord{}}),
            "No usable content was found in the attachments. Send the files again with a short message.");
  EXPECT_EQ(turn_media_failure_text(true, failed),
            "No speech was detected in the audio. Send a new voice message or add a text prompt.");
}

TEST_F(ChannelAttachmentStoreTest, ClearingStripsFinishedTurnsFilesFromRowsAndTranscriptAndListsThem) {
  const std::string turn_id = claimed_turn();
  const std::string conversation = value("SELECT id FROM channel_conversations");
  const std::string attachment = first();
  exec("UPDATE channel_attachments SET status='ready',stored_bytes=7,prepared_json='" +
       json{{"path", "b.jpg"}, {"imagePaths", {"b.jpg", "a.png"}}, {"derivativePaths", {"c.txt"}},
            {"previewPath", "p.jpg"}, {"extractedText", "x"}}
           .dump() +
       "' WHERE ordinal=0");
  auto transcript = on_db([&](Connection& c) -> Status {
    TAVRIN_ASSIGN_OR_RETURN(auto conv, database::app::get_channel_conversation(c, conversation));
    TAVRIN_ASSIGN_OR_RETURN(auto turn, database::app::read_turn_by_id(c, turn_id));
    TAVRIN_ASSIGN_OR_RETURN(json message, build_turn_user_message(c, turn));
    TAVRIN_RETURN_IF_ERROR(database::app::append_channel_message(c, conv, turn, message, kNow));
    return database::app::append_channel_message(
        c, conv, turn,
        {{"id", "mention"}, {"role", "assistant"}, {"parts", {{{"type", "text"}, {"text", "data-channel-attachment"}}}}},
        kNow);
  });
  ASSERT_TRUE(transcript) << transcript.error().what();
  const std::string mention = value("SELECT json FROM channel_messages WHERE message_id='mention'");

  auto clear = [&](bool cancelled_only) {
    return on_db([&](Connection& c) { return clear_conversation_attachments(c, conversation, cancelled_only); });
  };
  auto refused = clear(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Wait for this conversation's pending requests to finish before clearing saved "
                                    "attachments.");
  auto nothing = clear(true);  // no cancelled turn yet
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  const std::string before = revision();

  exec("UPDATE channel_turns SET status='cancelled'");
  const std::string thread = value("SELECT thread_id FROM channel_conversations");
  const std::vector<ClearedAttachment> expected{{attachment, thread, {"a.png", "b.jpg", "c.txt"}}};
  EXPECT_EQ(clear(true), Result<std::vector<ClearedAttachment>>(expected));
  EXPECT_EQ(std::stoi(revision()), std::stoi(before) + 1);
  EXPECT_EQ(value("SELECT status||stored_bytes||(prepared_json IS NOT NULL) FROM channel_attachments WHERE ordinal=0"),
            "cleared71");
  auto page = on_db([&](Connection& c) { return database::app::page_channel_messages(c, thread, std::nullopt, 10); });
  ASSERT_TRUE(page);
  const json& data = page->back().second["parts"][0]["data"];
  EXPECT_EQ(data["status"], "cleared");
  for (const char* key : {"path", "previewPath", "imagePaths", "derivativePaths", "extractedText"}) {
    EXPECT_FALSE(data.contains(key)) << key;
  }
  EXPECT_EQ(value("SELECT json FROM channel_messages WHERE message_id='mention'"), mention);

  // Until the caller resets the row, it is cleared again and its files stay referenced.
  EXPECT_EQ(clear(false), Result<std::vector<ClearedAttachment>>(expected));
  auto referenced = on_db([](Connection& c) { return list_referenced_attachment_files(c); });
  ASSERT_TRUE(referenced);
  // Both attachments own the folder's files named after them, the unprepared one too.
  const std::vector<std::string> owners = {value("SELECT min(id) FROM channel_attachments"),
                                           value("SELECT max(id) FROM channel_attachments")};
  EXPECT_EQ(*referenced,
            (std::vector<ConversationAttachmentFiles>{{thread, {"b.jpg", "b.jpg", "a.png", "c.txt"}, owners}}));
  auto usage = on_db([&](Connection& c) { return attachment_storage_totals(c, conversation); });
  EXPECT_EQ(usage, Result<AttachmentStorageUsage>(AttachmentStorageUsage{7, 7}));
  auto elsewhere = on_db([&](Connection& c) { return attachment_storage_totals(c, std::string("other")); });
  EXPECT_EQ(elsewhere, Result<AttachmentStorageUsage>(AttachmentStorageUsage{7, 0}));
}

// A stored message that is not JSON fails the clearing whether or not anything was to be cleared, and
// nothing the clearing had changed stays changed.
TEST_F(ChannelAttachmentStoreTest, AnUnreadableTranscriptMessageFailsTheClearingAndRollsItBack) {
  claimed_turn();
  const std::string conversation = value("SELECT id FROM channel_conversations");
  exec("INSERT INTO channel_messages(thread_id,seq,message_id,turn_id,created_at,json) SELECT thread_id,99,'bad',"
       "'t',0,'{\"parts\":[data-channel-attachment' FROM channel_conversations");
  auto clear = [&] {
    return on_db([&](Connection& c) { return clear_conversation_attachments(c, conversation, true); });
  };
  const std::string before = revision();
  EXPECT_FALSE(clear()) << "no prepared attachment yet";

  exec("UPDATE channel_turns SET status='cancelled'");
  exec("UPDATE channel_attachments SET status='ready',prepared_json='{\"path\":\"a.bin\"}' WHERE ordinal=0");
  EXPECT_FALSE(clear());
  EXPECT_EQ(value("SELECT status FROM channel_attachments WHERE ordinal=0"), "ready");
  EXPECT_EQ(revision(), before);
}

TEST_F(ChannelAttachmentStoreTest, ADueFileIsClaimedOnceWithItsStoredSource) {
  RemoteMessage message = album_member("m", "G", 3, "caption");
  message.media_group.reset();
  auto admitted = admit(message);
  ASSERT_TRUE(admitted && admitted->conversation_id);
  const std::string conversation = *admitted->conversation_id;
  auto due = [&](std::int64_t now = kNow) {
    auto ids = on_db([&](Connection& c) { return due_attachment_ids(c, conversation, now); });
    EXPECT_TRUE(ids) << ids.error().what();
    return ids.value_or(std::vector<std::string>{}).size();
  };
  EXPECT_EQ(due(), 2u);  // never more than two at once
  exec("UPDATE channel_attachments SET retry_at=" + std::to_string(kNow + 1) + " WHERE ordinal=0");
  const std::string id = first();
  auto claim = [&](std::int64_t now) {
    return on_db([&](Connection& c) { return claim_attachment_for_preparation(c, id, "L", now); });
  };
  auto early = claim(kNow);
  ASSERT_TRUE(early) << early.error().what();
  EXPECT_FALSE(*early);
  const std::string before = value("SELECT snapshot_revision FROM channel_conversations");
  auto claimed = claim(kNow + 1);
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "not due" : claimed.error().what());
  EXPECT_EQ((*claimed)->conversation_id, conversation);
  EXPECT_EQ((*claimed)->attachment.provider_file_id, "m-f0");
  EXPECT_EQ((*claimed)->message.text, "caption");
  EXPECT_EQ(value("SELECT status||':'||preparation_launch_id FROM channel_attachments WHERE id='" + id + "'"),
            "preparing:L");
  EXPECT_EQ(std::stoi(value("SELECT snapshot_revision FROM channel_conversations")), std::stoi(before) + 1);
  EXPECT_FALSE(*claim(kNow + 2));

  exec("UPDATE channel_turns SET media_error='gone'");
  EXPECT_EQ(due(), 0u);
  EXPECT_EQ(on_db([&](Connection& c) { return reset_cleared_attachment(c, id); }), Result<std::int64_t>(0));
  exec("UPDATE channel_attachments SET status='cleared',prepared_json='{}',stored_bytes=9 WHERE id='" + id + "'");
  EXPECT_EQ(on_db([&](Connection& c) { return reset_cleared_attachment(c, id); }), Result<std::int64_t>(1));
  EXPECT_EQ(value("SELECT ifnull(prepared_json,'-')||':'||stored_bytes||':'||source_json FROM channel_attachments "
                  "WHERE id='" + id + "'"),
            "-:0:{}");
}

}  // namespace
}  // namespace tavrin::channels
