// The records whose interface form is their own row: read from a row of literal values and written back,
// every key in its place and every value in its JSON type, once with each nullable value present and
// once with it NULL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/app/channel_conversations.hpp"
#include "database/app/models.hpp"

namespace tavrin::database::app {
namespace {

class RecordFormsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  // The one row `select` gives, mapped by `map` and written by `write`, or the failure's text.
  template <class Map, class Write>
  std::string form(const std::string& select, Map map, Write write) {
    auto read = db().connection().call_blocking([&](Connection& c) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare(select));
      TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
      if (!found) return fail("no row");
      TAVRIN_ASSIGN_OR_RETURN(auto record, map(stmt));
      return write(record).dump();
    });
    return read ? *read : "error: " + read.error().what();
  }
};

constexpr auto kConversation = [](const Statement& row) { return map_channel_conversation(row); };
constexpr auto kConversationJson = [](const ChannelConversationRecord& r) { return channel_conversation_json(r); };
constexpr auto kTurn = [](const Statement& row) { return map_channel_turn(row); };
constexpr auto kTurnJson = [](const ChannelTurnRecord& r) { return channel_turn_json(r); };
constexpr auto kTask = [](const Statement& row) { return map_scheduled_task(row); };
constexpr auto kRun = [](const Statement& row) { return map_scheduled_run(row); };
constexpr auto kJson = [](const auto& r) { return to_json(r); };

TEST_F(RecordFormsTest, AConversationsRowIsItsFormInColumnOrder) {
  const std::string row =
      "SELECT 'c1' AS id, 'th1' AS thread_id, 'telegram' AS platform, 'acct' AS account_id, 'ext' AS external_id, "
      "'Ann' AS display_name, 1 AS is_self_chat, 0 AS context_reset, 10 AS created_at, 20 AS last_message_at, "
      "5 AS content_revision, 3 AS last_read_revision, 2 AS snapshot_revision, ";
  EXPECT_EQ(form(row + "30 AS mirroring_acknowledged_at, 'nt' AS seeded_native_thread_id", kConversation,
                 kConversationJson),
            R"({"id":"c1","threadId":"th1","platform":"telegram","accountId":"acct","externalId":"ext",)"
            R"("displayName":"Ann","isSelfChat":true,"contextReset":false,"createdAt":10,"lastMessageAt":20,)"
            R"("contentRevision":5,"lastReadRevision":3,"snapshotRevision":2,"mirroringAcknowledgedAt":30,)"
            R"("seededNativeThreadId":"nt"})");
  EXPECT_EQ(form(row + "NULL AS mirroring_acknowledged_at, NULL AS seeded_native_thread_id", kConversation,
                 kConversationJson),
            R"({"id":"c1","threadId":"th1","platform":"telegram","accountId":"acct","externalId":"ext",)"
            R"("displayName":"Ann","isSelfChat":true,"contextReset":false,"createdAt":10,"lastMessageAt":20,)"
            R"("contentRevision":5,"lastReadRevision":3,"snapshotRevision":2,"mirroringAcknowledgedAt":null,)"
            R"("seededNativeThreadId":null})");
  EXPECT_EQ(form(row + "NULL AS mirroring_acknowledged_at", kConversation, kConversationJson),
            "error: Invalid column name: seeded_native_thread_id");
}

TEST_F(RecordFormsTest, ATurnsDocumentsAreParsedAndItsAttachmentsComeLast) {
  auto turn = [](const std::string& nullable) {
    return "SELECT 't1' AS id, 'c1' AS conversation_id, 4 AS seq, 'remote' AS origin, 'k' AS submission_key, "
           "'hi' AS text, " + nullable + ", 'u' AS user_message_id, 'a' AS assistant_message_id, 'running' AS "
           "status, 8 AS accepted_at, 'prompt' AS input_kind";
  };
  const std::string present =
      "'s' AS sender, 7 AS source_timestamp, '{\"b\":1,\"a\":2}' AS source_metadata_json, 9 AS dispatched_at, "
      "11 AS finished_at, 'l' AS launch_id, 'g' AS runtime_generation, 'nt' AS native_thread_id, 'nu' AS "
      "native_turn_id, '{\"id\":\"m\"}' AS model_json, 'e' AS error";
  EXPECT_EQ(form(turn(present), kTurn, kTurnJson),
            R"({"id":"t1","conversationId":"c1","seq":4,"origin":"remote","submissionKey":"k","text":"hi",)"
            R"("sender":"s","sourceTimestamp":7,"sourceMetadata":{"a":2,"b":1},"userMessageId":"u",)"
            R"("assistantMessageId":"a","status":"running","acceptedAt":8,"dispatchedAt":9,"finishedAt":11,)"
            R"("launchId":"l","runtimeGeneration":"g","nativeThreadId":"nt","nativeTurnId":"nu","model":{"id":"m"},)"
            R"("error":"e","inputKind":"prompt","attachments":[]})");
  const std::string absent =
      "NULL AS sender, NULL AS source_timestamp, NULL AS source_metadata_json, NULL AS dispatched_at, NULL AS "
      "finished_at, NULL AS launch_id, NULL AS runtime_generation, NULL AS native_thread_id, NULL AS "
      "native_turn_id, NULL AS model_json, NULL AS error";
  // Every nullable value NULL: the same keys in the same places, those values null.
  const auto written = nlohmann::ordered_json::parse(form(turn(absent), kTurn, kTurnJson));
  const auto full = nlohmann::ordered_json::parse(form(turn(present), kTurn, kTurnJson));
  std::vector<std::string> keys;
  std::vector<std::string> null_keys;
  for (const auto& [key, item] : written.items()) {
    keys.push_back(key);
    if (item.is_null()) null_keys.push_back(key);
  }
  std::vector<std::string> full_keys;
  for (const auto& [key, item] : full.items()) full_keys.push_back(key);
  EXPECT_EQ(keys, full_keys);
  EXPECT_EQ(null_keys, (std::vector<std::string>{"sender", "sourceTimestamp", "sourceMetadata", "dispatchedAt",
                                                 "finishedAt", "launchId", "runtimeGeneration", "nativeThreadId",
                                                 "nativeTurnId", "model", "error"}));

  // A document that does not parse fails the row; a column the row lacks is named first.
  std::string broken = present;
  broken.replace(broken.find("'{\"id\":\"m\"}'"), 12, "'{broken'");
  EXPECT_TRUE(form(turn(broken), kTurn, kTurnJson).starts_with("error: "));
  EXPECT_FALSE(form(turn(broken), kTurn, kTurnJson).starts_with("error: Invalid column name"));
  std::string unnamed = turn(broken);
  unnamed.replace(unnamed.find("'prompt' AS input_kind"), 22, "'prompt' AS kind");
  EXPECT_EQ(form(unnamed, kTurn, kTurnJson), "error: Invalid column name: input_kind");
}

TEST_F(RecordFormsTest, AnAutomationsAndARunsRowsAreTheirForms) {
  const std::string task =
      "SELECT 'a1' AS id, 'T' AS title, 'P' AS prompt, 'daily' AS repeat, 540 AS at_minutes, '1,2' AS days_of_week, "
      "'0 9 * * *' AS cron, 'UTC' AS timezone, 'new_chat' AS delivery, 1 AS notify, 'ag' AS agent_id, 0 AS enabled, "
      "1 AS created_at, 2 AS updated_at, 3 AS next_run_at, 4 AS last_run_at, 'ok' AS last_run_status, "
      "'boom' AS last_error, 'wf' AS workflow_name, 'ask' AS execution_policy, 'ex' AS example_id";
  EXPECT_EQ(form(task, kTask, kJson),
            R"({"id":"a1","title":"T","prompt":"P","repeat":"daily","atMinutes":540,"daysOfWeek":"1,2",)"
            R"("cron":"0 9 * * *","timezone":"UTC","delivery":"new_chat","notify":true,"agentId":"ag",)"
            R"("enabled":false,"createdAt":1,"updatedAt":2,"nextRunAt":3,"lastRunAt":4,"lastRunStatus":"ok",)"
            R"("lastError":"boom","workflowName":"wf","executionPolicy":"ask","exampleId":"ex"})");
  const std::string run =
      "SELECT 'telegram' AS delivery, 7 AS id, 'a1' AS task_id, 10 AS started_at, NULL AS finished_at, "
      "'done' AS status, 'th' AS thread_id, NULL AS error, 'Daily' AS task_title, NULL AS workflow_name, "
      "'manual' AS trigger, 30 AS retry_at, 's' AS summary, NULL AS scheduled_at";
  EXPECT_EQ(form(run, kRun, kJson),
            R"({"delivery":"telegram","id":7,"taskId":"a1","startedAt":10,"finishedAt":null,"status":"done",)"
            R"("threadId":"th","error":null,"taskTitle":"Daily","workflowName":null,"trigger":"manual",)"
            R"("retryAt":30,"summary":"s","scheduledAt":null})");
}

TEST(ChannelAttachmentForm, EveryKeyInOrderAndAnAbsentValueNull) {
  ChannelAttachmentRecord attachment{.id = "f1", .filename = "a.jpg", .mime_type = "image/jpeg", .size = 42,
                                     .kind = "image", .status = "ready", .error = "e", .path = "/p",
                                     .preview_path = "/q", .preview_mime_type = "image/png"};
  EXPECT_EQ(channel_attachment_json(attachment).dump(),
            R"({"id":"f1","filename":"a.jpg","mimeType":"image/jpeg","size":42,"kind":"image","status":"ready",)"
            R"("error":"e","path":"/p","previewPath":"/q","previewMimeType":"image/png"})");
  attachment = {.id = "f2", .filename = "b", .mime_type = std::nullopt, .size = std::nullopt, .kind = "file",
                .status = "failed", .error = std::nullopt, .path = std::nullopt, .preview_path = std::nullopt,
                .preview_mime_type = std::nullopt};
  EXPECT_EQ(channel_attachment_json(attachment).dump(),
            R"({"id":"f2","filename":"b","mimeType":null,"size":null,"kind":"file","status":"failed",)"
            R"("error":null,"path":null,"previewPath":null,"previewMimeType":null})");
}

}  // namespace
}  // namespace tavrin::database::app
