// Deleting a chat: every row that hangs on it goes in one transaction, its automation runs are
// detached, a messaging conversation's thread is refused with everything left as it was, and the
// thread's files go once its rows are gone.
#include "database/app/thread_deletion.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"

namespace tavrin::database::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildTables[] = {"thread_messages", "artifact_versions", "artifact_grants",
                                        "thread_errors",   "pending_chat_turns", "codex_threads"};

class ThreadDeletionTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  // A thread with one row in every child table.
  void seed(const std::string& id) {
    exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) VALUES ('" + id + "','default','',1,1);"
         "INSERT INTO thread_messages (thread_id, messages_json) VALUES ('" + id + "','[]');"
         "INSERT INTO artifact_versions (thread_id, artifact_id, source, kind, title, rel_path, commit_sha, created_at) "
         "VALUES ('" + id + "','a','model','html','','a.html','sha',1);"
         "INSERT INTO artifact_grants (thread_id, artifact_id, method, state, updated_at) VALUES ('" + id +
         "','a','http.get','granted',1);"
         "INSERT INTO thread_errors (thread_id, error) VALUES ('" + id + "','boom');"
         "INSERT INTO pending_chat_turns (thread_id) VALUES ('" + id + "');"
         "INSERT INTO codex_threads (thread_id, codex_thread_id, created_at, updated_at) VALUES ('" + id + "','c',1,1);");
  }
  std::string rows_of(const std::string& id) {
    std::string out = value("SELECT count(*) FROM threads WHERE id='" + id + "'");
    for (const char* table : kChildTables) out += value(std::string("SELECT count(*) FROM ") + table + " WHERE thread_id='" + id + "'");
    return out;
  }
  std::string remove(const std::string& id, std::int64_t now = 5000) {
    Status deleted = db().connection().call_blocking([&](Connection& c) { return delete_thread(c, id, now); });
    return deleted ? "ok" : deleted.error().what();
  }
};

TEST_F(ThreadDeletionTest, AChatsRowsGoAndOtherChatsStay) {
  seed("t1");
  seed("t2");
  exec("INSERT INTO chat_meta (k, v) VALUES ('active_thread', 't1')");
  EXPECT_EQ(rows_of("t1"), "1111111");
  EXPECT_EQ(remove("t1"), "ok");
  EXPECT_EQ(rows_of("t1"), "0000000");
  EXPECT_EQ(rows_of("t2"), "1111111");
  EXPECT_EQ(value("SELECT v FROM chat_meta WHERE k='active_thread'"), "t1");
  EXPECT_EQ(remove("never-existed"), "ok");
}

TEST_F(ThreadDeletionTest, RunsAreDetachedAndOpenOnesCancelled) {
  seed("t1");
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, finished_at, status, thread_id, error, retry_at) VALUES "
       "(1, 'task', 1, NULL, 'running', 't1', NULL, 77), (2, 'task', 1, 900, 'error', 't1', 'timeout', 88), "
       "(3, 'task-2', 1, NULL, 'running', 'other', NULL, 99)");
  EXPECT_EQ(remove("t1", 4242), "ok");
  auto run = [&](int id) {
    return value("SELECT status || '|' || coalesce(error, 'NULL') || '|' || coalesce(finished_at, 'NULL') || '|' || "
                 "coalesce(thread_id, 'NULL') || '|' || coalesce(retry_at, 'NULL') FROM scheduled_task_runs WHERE id=" +
                 std::to_string(id));
  };
  EXPECT_EQ(run(1), "cancelled|Chat deleted|4242|NULL|NULL");
  EXPECT_EQ(run(2), "error|timeout|900|NULL|NULL");
  EXPECT_EQ(run(3), "running|NULL|NULL|other|99");
}

TEST_F(ThreadDeletionTest, AMessagingConversationsThreadIsRefusedWithNothingChanged) {
  seed("channel");
  exec("INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, created_at, "
       "last_message_at) VALUES ('c1', 'channel', 'telegram', 'bot', 'chat-1', 'Ann', 1, 1);"
       "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES (1, 'task', 1, 'running', 'channel')");
  EXPECT_NE(remove("channel").find("Messaging conversations cannot be deleted as ordinary chats"), std::string::npos);
  EXPECT_EQ(rows_of("channel"), "1111111");
  EXPECT_EQ(value("SELECT status || thread_id FROM scheduled_task_runs"), "runningchannel");
}

TEST_F(ThreadDeletionTest, TheThreadsFilesGoWithItsRowsUnlessAnotherThreadSharesTheFolder) {
  const fs::path profile = temp() / "profile";
  auto files = [&](const std::string& folder) { return profile / "chats" / folder / "artifacts"; };
  for (const char* folder : {"t_1", "t_2"}) {
    fs::create_directories(files(folder) / ".versions");
    std::ofstream(files(folder) / ".versions" / "sha") << "bytes";
  }
  fs::create_directories(temp() / "outside");
  std::ofstream(temp() / "outside" / "keep") << "x";
  fs::create_directory_symlink(temp() / "outside", files("t_1") / "link");
  seed("t.1");
  seed("t.2");
  seed("t 2");  // shares the folder "t_2"

  auto delete_and_clean = [&](const std::string& id) {
    EXPECT_EQ(remove(id), "ok");
    Status removed = db().connection().call_blocking([&](Connection& c) { return remove_thread_files(c, profile, id); });
    EXPECT_TRUE(removed) << removed.error().what();
  };
  delete_and_clean("t.1");
  EXPECT_FALSE(fs::exists(profile / "chats" / "t_1"));
  EXPECT_TRUE(fs::exists(temp() / "outside" / "keep")) << "a link inside is removed, not followed";

  delete_and_clean("t.2");
  EXPECT_TRUE(fs::exists(files("t_2") / ".versions" / "sha")) << "\"t 2\" still uses the folder";
  delete_and_clean("t 2");
  EXPECT_FALSE(fs::exists(profile / "chats" / "t_2"));
  delete_and_clean("t 2");  // nothing left: no error
}

}  // namespace
}  // namespace tavrin::database::app
