// The chat's small state (errors, pending turns, the open thread) and the chat state load that
// rebuilds the interface's whole chat view.
#include "database/app/chat_state.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/app_records_fixture.hpp"
#include "database/app/chat.hpp"

namespace tavrin::database::app {
namespace {

class ChatStateTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  ChatState load() {
    auto state = run_current_thread(load_chat_state(db()));
    EXPECT_TRUE(state) << state.error().what();
    return state.value_or(ChatState{});
  }
  void ok(Task<Status> task) {
    Status done = run_current_thread(std::move(task));
    ASSERT_TRUE(done) << done.error().what();
  }
  void thread(const std::string& id, int last = 1) {
    exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) VALUES ('" + id + "','default','',1," +
         std::to_string(last) + ")");
  }
};

TEST_F(ChatStateTest, AFreshDatabaseLoadsEmpty) {
  EXPECT_EQ(to_json(load()).dump(),
            R"({"threads":[],"activeThreadId":null,"activeMessages":null,"activeArtifacts":[],"threadErrors":{},)"
            R"("pendingThreadIds":[]})");
}

TEST_F(ChatStateTest, ErrorsAndPendingMarkersAreOnePerThread) {
  thread("t1");
  ok(set_thread_error(db(), "t1", "first"));
  ok(set_thread_error(db(), "t1", "second"));
  ok(set_thread_error(db(), "ghost", "nobody sees this"));
  ok(set_pending_turn(db(), "t1", true));
  ok(set_pending_turn(db(), "t1", true));
  ok(set_pending_turn(db(), "never-set", false));
  ChatState state = load();
  EXPECT_EQ(state.thread_errors, (std::map<std::string, std::string>{{"t1", "second"}}));
  EXPECT_EQ(state.pending_thread_ids, std::vector<std::string>{"t1"});

  ok(set_thread_error(db(), "t1", std::nullopt));
  ok(set_pending_turn(db(), "t1", false));
  state = load();
  EXPECT_TRUE(state.thread_errors.empty());
  EXPECT_TRUE(state.pending_thread_ids.empty());

  // Rows of threads the list leaves out (a channel's) are still returned.
  exec("INSERT INTO thread_errors (thread_id, error) VALUES ('channel-thread', 'e');"
       "INSERT INTO pending_chat_turns (thread_id) VALUES ('channel-thread')");
  state = load();
  EXPECT_EQ(state.thread_errors.at("channel-thread"), "e");
  EXPECT_EQ(state.pending_thread_ids, std::vector<std::string>{"channel-thread"});
}

TEST_F(ChatStateTest, TheActiveThreadCarriesItsMessagesAndArtifacts) {
  thread("t1", 2);
  thread("t2", 1);
  exec("INSERT INTO thread_messages (thread_id, messages_json) VALUES ('t1', '[{\"role\":\"user\"}]');"
       "INSERT INTO artifact_versions (thread_id, artifact_id, source, kind, title, rel_path, commit_sha, created_at) "
       "VALUES ('t1','b','model','html','','b.html','s2',1), ('t1','a','model','html','','a.html','s1',1), "
       "('t2','c','model','html','','c.html','s3',1)");
  ok(set_active_thread(db(), "t1"));
  ChatState state = load();
  EXPECT_EQ(state.active_thread_id, "t1");
  EXPECT_EQ(state.active_messages->dump(), R"([{"role":"user"}])");
  ASSERT_EQ(state.active_artifacts.size(), 2u);
  EXPECT_EQ(state.active_artifacts[0].artifact_id, "a");
  EXPECT_EQ(state.active_artifacts[1].artifact_id, "b");

  ok(set_active_thread(db(), "t2"));  // no message row: messages null, artifacts listed
  state = load();
  EXPECT_EQ(state.active_thread_id, "t2");
  EXPECT_FALSE(state.active_messages);
  EXPECT_EQ(state.active_artifacts.size(), 1u);

  ok(set_active_thread(db(), std::nullopt));
  EXPECT_EQ(value("SELECT count(*) FROM chat_meta"), "0");
  EXPECT_FALSE(load().active_thread_id);
}

TEST_F(ChatStateTest, APointerToAThreadThatIsNotListedLoadsAsNoActiveThread) {
  thread("channel");
  exec("INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, created_at, "
       "last_message_at) VALUES ('c1', 'channel', 'telegram', 'bot', 'chat-1', 'Ann', 1, 1)");
  for (const char* id : {"deleted", "channel"}) {
    SCOPED_TRACE(id);
    ok(set_active_thread(db(), std::string(id)));
    ChatState state = load();
    EXPECT_FALSE(state.active_thread_id);
    EXPECT_FALSE(state.active_messages);
    EXPECT_TRUE(state.active_artifacts.empty());
    EXPECT_EQ(value("SELECT v FROM chat_meta"), id) << "the stale pointer stays";
  }
  exec("UPDATE chat_meta SET v=NULL");
  ChatState state = load();
  EXPECT_FALSE(state.active_thread_id) << "a null pointer names no thread";
  EXPECT_FALSE(state.active_messages);
}

TEST_F(ChatStateTest, UnreadableMessagesLeaveTheThreadClosedAndTheTextAsItWas) {
  thread("t1");
  exec("INSERT INTO thread_messages (thread_id, messages_json) VALUES ('t1', '[{broken')");
  ok(set_active_thread(db(), "t1"));
  ChatState state = load();
  EXPECT_FALSE(state.active_thread_id);
  EXPECT_FALSE(state.active_messages);
  EXPECT_EQ(state.threads.size(), 1u);
  EXPECT_EQ(value("SELECT messages_json FROM thread_messages"), "[{broken");
}

TEST_F(ChatStateTest, AnOpenAutomationRunIsTheThreadsActiveRun) {
  thread("t1");
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id, task_title) VALUES "
       "(4, 'task', 10, 'running', 't1', 'Daily')");
  ChatState state = load();
  ASSERT_TRUE(state.threads[0].active_scheduled_run);
  EXPECT_EQ(state.threads[0].active_scheduled_run->id, 4);
  EXPECT_EQ(to_json(state)["threads"][0]["activeScheduledRun"]["taskTitle"], "Daily");

  exec("UPDATE scheduled_task_runs SET finished_at=20, status='ok'");
  EXPECT_FALSE(load().threads[0].active_scheduled_run);
}

}  // namespace
}  // namespace tavrin::database::app
