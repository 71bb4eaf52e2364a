// Chat threads, their message lists and the automation rows the chat side reads, on one encrypted app
// database per test.
#include "database/app/chat.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/app/models.hpp"

namespace tavrin::database::app {
namespace {

class ChatTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  template <class T>
  T ok(Task<Result<T>> task) {
    auto result = run_current_thread(std::move(task));
    EXPECT_TRUE(result) << result.error().what();
    return result ? std::move(*result) : T{};
  }
  void ok(Task<Status> task) {
    auto result = run_current_thread(std::move(task));
    EXPECT_TRUE(result) << result.error().what();
  }
  template <class T>
  std::string error_of(Task<Result<T>> task) {
    auto result = run_current_thread(std::move(task));
    return result ? "no error" : result.error().what();
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const Thread& t : ok(list_threads(db()))) ids.push_back(t.id);
    return ids;
  }
};

ThreadUpsert chat(std::string id, std::int64_t created, std::int64_t last, bool pinned = false) {
  return {.id = std::move(id),
          .agent_id = "default",
          .title = "Title",
          .model_json = "null",
          .created_at = created,
          .last_message_at = last,
          .pinned = pinned};
}

TEST_F(ChatTest, UpsertRoundTripsEveryColumnAndAnUpdateKeepsWhatItMayNotChange) {
  ok(upsert_thread(db(), {.id = "t1",
                          .agent_id = "agent-a",
                          .title = "Plans",
                          .model_json = R"({"kind":"harness","harnessId":"codex"})",
                          .created_at = 100,
                          .last_message_at = 200,
                          .pinned = true,
                          .access_level = "full",
                          .workspace_path = "/home/u/work",
                          .approval_mode_id = std::nullopt}));
  auto threads = ok(list_threads(db()));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(to_json(threads[0]).dump(),
            R"({"activeScheduledRun":null,"scheduledTaskId":null,"contentRevision":0,"lastReadRevision":0,)"
            R"("id":"t1","agentId":"agent-a","title":"Plans","model":{"kind":"harness","harnessId":"codex"},)"
            R"("createdAt":100,"lastMessageAt":200,"pinned":true,"accessLevel":"full",)"
            R"("workspacePath":"/home/u/work","approvalModeId":"approve-for-me"})");

  exec("UPDATE threads SET content_revision=3, last_read_revision=2, scheduled_task_id='task-1' WHERE id='t1'");
  ok(upsert_thread(db(), {.id = "t1",
                          .agent_id = "agent-b",
                          .title = "Renamed",
                          .model_json = "null",
                          .created_at = 999,
                          .last_message_at = 300,
                          .pinned = false,
                          .approval_mode_id = "full-access"}));
  threads = ok(list_threads(db()));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(to_json(threads[0]).dump(),
            R"({"activeScheduledRun":null,"scheduledTaskId":"task-1","contentRevision":3,"lastReadRevision":2,)"
            R"("id":"t1","agentId":"agent-b","title":"Renamed","model":null,"createdAt":100,"lastMessageAt":300,)"
            R"("pinned":false,"accessLevel":null,"workspacePath":null,"approvalModeId":"approve-for-me"})");
  EXPECT_EQ(value("SELECT model_json FROM threads"), "null") << "a null model is stored as JSON text";

  auto bad = chat("t2", 1, 1);
  bad.approval_mode_id = "yolo";
  EXPECT_NE(error_of(upsert_thread(db(), bad)).find("CHECK constraint failed"), std::string::npos);
  EXPECT_EQ(value("SELECT count(*) FROM threads"), "1");
}

TEST_F(ChatTest, TheListOrdersPinnedThenNewestAndLeavesChannelThreadsOut) {
  ok(upsert_thread(db(), chat("old-pinned", 1, 10, true)));
  ok(upsert_thread(db(), chat("newest", 1, 50)));
  ok(upsert_thread(db(), chat("tie-older", 5, 40)));
  ok(upsert_thread(db(), chat("tie-newer", 6, 40)));
  ok(upsert_thread(db(), chat("channel", 1, 99)));
  exec(
      "INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, created_at, "
      "last_message_at) VALUES ('c1', 'channel', 'telegram', 'bot', 'chat-1', 'Ann', 1, 99)");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"old-pinned", "newest", "tie-newer", "tie-older"}));
}

TEST_F(ChatTest, ListedRecordsResolveTheirAutomationAndTolerateBadModels) {
  ok(upsert_thread(db(), chat("by-runs", 1, 30)));
  ok(upsert_thread(db(), chat("by-column", 1, 20)));
  ok(upsert_thread(db(), chat("bad-model", 1, 10)));
  exec(
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, finished_at, status, thread_id) VALUES "
      "(7, 'task-late', 1, 2, 'ok', 'by-runs'), (3, 'task-early', 1, 2, 'ok', 'by-runs'), "
      "(8, 'task-run', 1, 2, 'ok', 'by-column');"
      "UPDATE threads SET scheduled_task_id='task-column' WHERE id='by-column';"
      "UPDATE threads SET model_json='{not json' WHERE id='bad-model';");
  auto threads = ok(list_threads(db()));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].scheduled_task_id, "task-late");
  EXPECT_EQ(threads[1].scheduled_task_id, "task-column");
  EXPECT_EQ(threads[2].scheduled_task_id, std::nullopt);
  EXPECT_TRUE(threads[2].model.is_null());
  EXPECT_EQ(value("SELECT scheduled_task_id FROM threads WHERE id='by-runs'"), "NULL") << "listing writes nothing";

  // A row that cannot be mapped fails the whole list.
  exec("INSERT INTO threads (id, agent_id, created_at, last_message_at) VALUES ('no-agent', NULL, 1, 1)");
  EXPECT_EQ(error_of(list_threads(db())),
            "app sqlite call: Error(\"Invalid column type Null at index: 1, name: agent_id\")");
}

TEST_F(ChatTest, ApprovalModeModelAndWorkingFolderLookups) {
  ok(upsert_thread(db(), chat("t1", 1, 1)));
  ok(set_approval_mode(db(), "t1", "ask-for-approval"));
  EXPECT_EQ(ok(get_approval_mode(db(), "t1")), "ask-for-approval");
  EXPECT_EQ(ok(get_approval_mode(db(), "missing")), std::nullopt);
  EXPECT_EQ(error_of(set_approval_mode(db(), "missing", "full-access")),
            "app sqlite call: Error(\"Query returned no rows\")");
  EXPECT_NE(error_of(set_approval_mode(db(), "t1", "yolo")).find("CHECK constraint failed"), std::string::npos);
  EXPECT_EQ(ok(get_approval_mode(db(), "t1")), "ask-for-approval");
  exec("UPDATE threads SET approval_mode_id=NULL WHERE id='t1'");
  EXPECT_EQ(error_of(get_approval_mode(db(), "t1")),
            "app sqlite call: Error(\"Invalid column type Null at index: 0, name: approval_mode_id\")");

  exec(
      "INSERT INTO threads (id, agent_id, model_json, created_at, last_message_at, workspace_path) VALUES "
      "('no-model', 'default', NULL, 1, 1, '/srv/project')");
  EXPECT_EQ(ok(get_thread_model(db(), "missing")), ThreadModelLookup{});
  EXPECT_EQ(ok(get_thread_model(db(), "no-model")), ThreadModelLookup{std::optional<std::string>{}});
  EXPECT_EQ(ok(get_thread_model(db(), "t1")), ThreadModelLookup{std::optional<std::string>{"null"}});
  EXPECT_EQ(ok(get_workspace_path(db(), "no-model")), "/srv/project");
  EXPECT_EQ(ok(get_workspace_path(db(), "t1")), std::nullopt);
  EXPECT_EQ(ok(get_workspace_path(db(), "missing")), std::nullopt);

  exec("UPDATE threads SET model_json='{\"kind\":\"local\"}', last_message_at=5 WHERE id='t1'");
  EXPECT_EQ(ok(list_recent_thread_models(db(), 5)), (std::vector<std::string>{R"({"kind":"local"})"}));
  EXPECT_EQ(ok(list_thread_models(db())).size(), 1u);
}

TEST_F(ChatTest, MarkingReadNeverMovesBackwardsNorPastTheContent) {
  ok(upsert_thread(db(), chat("t1", 1, 1)));
  struct Case {
    std::int64_t content, read, mark, expected;
  };
  for (const Case& c : std::vector<Case>{{5, 0, 3, 3}, {5, 0, 9, 5}, {5, 4, 2, 4}, {5, 4, -1, 4}}) {
    exec("UPDATE threads SET content_revision=" + std::to_string(c.content) +
         ", last_read_revision=" + std::to_string(c.read));
    ok(mark_thread_read(db(), "t1", c.mark));
    EXPECT_EQ(value("SELECT last_read_revision FROM threads"), std::to_string(c.expected)) << c.mark;
  }
  ok(mark_thread_read(db(), "missing", 3));
}

TEST(SanitizeThreadId, KeepsOneCharacterPerInputCharacter) {
  struct Case {
    std::string id, folder;
  };
  for (const Case& c : std::vector<Case>{{"chat/1 \xC3\xA9", "chat_1__"},
                                         {"", "thread"},
                                         {"Ab-9_x.y", "Ab-9_x_y"},
                                         {"..", "__"},
                                         {"\xF0\x9F\x98\x80z", "_z"}}) {
    EXPECT_EQ(sanitize_thread_id(c.id), c.folder) << c.id;
  }
}

TEST_F(ChatTest, MessageSavesReturnTheRevisionAndKeepTheMessagesOfAThreadNotYetSaved) {
  ok(upsert_thread(db(), chat("t1", 1, 1)));
  EXPECT_EQ(ok(load_messages(db(), "t1")), std::nullopt);
  EXPECT_EQ(ok(save_messages(db(), "t1", R"([{"role":"user","content":"hi"}])", 10, false)), 0);
  EXPECT_EQ(ok(save_messages(db(), "t1", R"([{"role":"user","content":"hi"},{"role":"assistant"}])", 20, true)), 1);
  EXPECT_EQ(ok(save_messages(db(), "t1", R"([{"z":1,"a":2}])", 30, true)), 2);
  auto loaded = ok(load_messages(db(), "t1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dump(), R"([{"z":1,"a":2}])") << "member order is the interface's";
  EXPECT_EQ(value("SELECT last_message_at FROM threads"), "30");

  // The messages of a chat whose row is not there (yet) are kept; no thread row is made for them.
  EXPECT_EQ(ok(save_messages(db(), "later", R"(["kept"])", 40, true)), 0);
  EXPECT_EQ(value("SELECT messages_json FROM thread_messages WHERE thread_id='later'"), R"(["kept"])");
  EXPECT_EQ(value("SELECT count(*) FROM threads"), "1");
  ok(upsert_thread(db(), chat("later", 2, 2)));
  EXPECT_EQ(ok(load_messages(db(), "later"))->dump(), R"(["kept"])");
  exec("DELETE FROM thread_messages WHERE thread_id='later'; DELETE FROM threads WHERE id='later'");

  // Stored text that does not parse is an error, and stays for repair instead of being overwritten.
  exec("UPDATE thread_messages SET messages_json='[{\"role\":' WHERE thread_id='t1'");
  std::string error = error_of(load_messages(db(), "t1"));
  EXPECT_TRUE(error.starts_with("app sqlite call: Error(\"the saved messages of this chat could not be read (")) << error;
  EXPECT_TRUE(error.ends_with("; data preserved\")")) << error;
  EXPECT_EQ(value("SELECT messages_json FROM thread_messages"), "[{\"role\":");
}

TEST_F(ChatTest, RunChatsStartUnreadAndLinkTheirRunExactlyOnce) {
  exec(
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status) VALUES (1, 'task-a', 1, 'running');"
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, finished_at, status) VALUES (2, 'task-b', 1, 2, 'ok');"
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES "
      "(3, 'task-c', 1, 'running', 'other');");
  RunThreadSave first{.run_id = 1,
                      .thread_id = "run-chat",
                      .agent_id = "default",
                      .title = "Morning brief",
                      .model_json = "null",
                      .messages_json = "[1]",
                      .scheduled_task_id = "task-a",
                      .error = "Partial result",
                      .time = 1000};
  ok(save_run_thread(db(), first));
  EXPECT_EQ(value("SELECT content_revision || ',' || last_read_revision || ',' || approval_mode_id || ',' || "
                  "scheduled_task_id FROM threads"),
            "1,0,approve-for-me,task-a");
  EXPECT_EQ(value("SELECT thread_id FROM scheduled_task_runs WHERE id=1"), "run-chat");
  EXPECT_EQ(value("SELECT error FROM thread_errors"), "Partial result");

  exec("UPDATE threads SET pinned=1, access_level='full', workspace_path='/w', created_at=5 WHERE id='run-chat'");
  RunThreadSave again = first;
  again.run_id.reset();
  again.error.reset();
  again.scheduled_task_id = "ignored";
  again.messages_json = "[1,2]";
  again.time = 2000;
  ok(save_run_thread(db(), again));
  EXPECT_EQ(value("SELECT content_revision || ',' || pinned || ',' || ifnull(access_level, 'NULL') || ',' || "
                  "workspace_path || ',' || created_at || ',' || last_message_at || ',' || scheduled_task_id "
                  "FROM threads"),
            "2,0,NULL,/w,5,2000,task-a");
  EXPECT_EQ(value("SELECT count(*) FROM thread_errors"), "0");
  EXPECT_EQ(value("SELECT messages_json FROM thread_messages"), "[1,2]");

  // The link must change exactly one run; otherwise the whole save is undone.
  struct Case {
    std::string name;
    std::int64_t run_id;
  };
  for (const Case& c : std::vector<Case>{{"linked already", 1}, {"finished", 2}, {"linked elsewhere", 3}, {"unknown", 9}}) {
    RunThreadSave link = first;
    link.thread_id = "new-" + c.name;
    link.run_id = c.run_id;
    EXPECT_EQ(error_of(save_run_thread(db(), link)), "app sqlite call: Error(\"Query returned no rows\")") << c.name;
  }
  EXPECT_EQ(value("SELECT count(*) FROM threads"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM thread_messages"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM thread_errors"), "0");
}

TEST_F(ChatTest, UnattendedUpdatesWriteOnlyIntoChatsThatStillExist) {
  EXPECT_FALSE(ok(update_run_thread_if_present(db(), "gone", "[1]", 10, std::string("boom"))));
  EXPECT_EQ(value("SELECT (SELECT count(*) FROM threads) + (SELECT count(*) FROM thread_messages) + "
                  "(SELECT count(*) FROM thread_errors)"),
            "0");

  ok(upsert_thread(db(), chat("bare", 1, 1)));
  EXPECT_TRUE(ok(update_run_thread_if_present(db(), "bare", "[1]", 10, std::string("boom"))));
  EXPECT_EQ(value("SELECT count(*) FROM thread_messages"), "0") << "a chat without a message row keeps none";
  EXPECT_EQ(value("SELECT content_revision || ',' || last_message_at FROM threads"), "1,10");
  EXPECT_EQ(value("SELECT error FROM thread_errors"), "boom");

  EXPECT_EQ(ok(save_messages(db(), "bare", "[0]", 11, false)), 1);
  EXPECT_TRUE(ok(update_run_thread_if_present(db(), "bare", "[2]", 12, std::nullopt)));
  EXPECT_EQ(value("SELECT messages_json FROM thread_messages"), "[2]");
  EXPECT_EQ(value("SELECT count(*) FROM thread_errors"), "0");
  EXPECT_EQ(value("SELECT content_revision FROM threads"), "2");
}

TEST_F(ChatTest, AutomationRowsMapByNameIntoTheirInterfaceObjects) {
  exec(
      "INSERT INTO scheduled_tasks (id, title, prompt, repeat, at_minutes, days_of_week, cron, timezone, notify, "
      "enabled, created_at, updated_at) VALUES ('task-1', 'Digest', 'Summarise', 'custom', NULL, NULL, '0 9 * * 1', "
      "'Europe/Paris', 0, 2, 10, 20);"
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id, task_title, delivery) VALUES "
      "(1, 'task-1', 100, 'running', 't1', 'Digest', NULL),"
      "(2, 'task-2', 100, 'running', NULL, 'Other', 'new_chat'),"
      "(3, 'task-3', 100, 'deferred', 't3', 'Later', 'telegram');"
      "INSERT INTO scheduled_task_runs (id, task_id, started_at, finished_at, status, thread_id, task_title) VALUES "
      "(4, 'task-4', 100, 200, 'ok', 't4', 'Done');");

  auto task = ok(read_scheduled_task(db(), "task-1"));
  ASSERT_TRUE(task);
  EXPECT_EQ(to_json(*task).dump(),
            R"({"id":"task-1","title":"Digest","prompt":"Summarise","repeat":"custom","atMinutes":null,)"
            R"("daysOfWeek":null,"cron":"0 9 * * 1","timezone":"Europe/Paris","delivery":"new_chat","notify":false,)"
            R"("agentId":null,"enabled":true,"createdAt":10,"updatedAt":20,"nextRunAt":null,"lastRunAt":null,)"
            R"("lastRunStatus":null,"lastError":null,"workflowName":null,"executionPolicy":"immediate",)"
            R"("exampleId":null})");
  EXPECT_EQ(ok(read_scheduled_task(db(), "missing")), std::nullopt);

  auto open_runs = ok(list_open_thread_runs(db()));
  ASSERT_EQ(open_runs.size(), 2u);
  ASSERT_TRUE(open_runs.contains("t1") && open_runs.contains("t3"));
  EXPECT_EQ(to_json(open_runs["t1"]).dump(),
            R"({"delivery":null,"id":1,"taskId":"task-1","startedAt":100,"finishedAt":null,"status":"running",)"
            R"("threadId":"t1","error":null,"taskTitle":"Digest","workflowName":null,"trigger":"schedule",)"
            R"("retryAt":null,"summary":null,"scheduledAt":null})");

  // The run carried by a thread sits in its own JSON member.
  ok(upsert_thread(db(), chat("t1", 1, 1)));
  Thread thread = ok(list_threads(db())).at(0);
  thread.active_scheduled_run = open_runs["t1"];
  EXPECT_EQ(to_json(thread)["activeScheduledRun"]["taskId"], "task-1");
}

}  // namespace
}  // namespace tavrin::database::app
