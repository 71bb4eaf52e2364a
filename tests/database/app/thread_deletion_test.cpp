// Deleting a chat: every row that hangs on it goes in one transaction, its automation runs are
// detached, a messaging conversation's thread is refused with everything left as it was, and the
// thread's files go once its rows are gone. The interface's deletion stops the chat's run first and
// removes the agent thread's screenshots too.
#include "database/app/thread_deletion.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/app/app_records_fixture.hpp"
#include "database/app/codex_threads.hpp"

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

// A thread's folder is named by its id made path-safe, so ids that differ only in the characters replaced
// share one ("t_1", "t/1", "t.1"): it goes with the last of them, and an id's own folder goes with it even
// when the name is made from the id ("t.1" in "t_1", the empty id in "thread").
TEST_F(ThreadDeletionTest, TheThreadsFolderGoesWithTheLastThreadThatNamesIt) {
  const fs::path profile = temp() / "profile";
  auto files = [&](const std::string& folder) { return profile / "chats" / folder / "artifacts"; };
  for (const char* folder : {"t_1", "t-2", "thread"}) {
    fs::create_directories(files(folder) / ".versions");
    std::ofstream(files(folder) / ".versions" / "sha") << "bytes";
  }
  fs::create_directories(temp() / "outside");
  std::ofstream(temp() / "outside" / "keep") << "x";
  fs::create_directory_symlink(temp() / "outside", files("t_1") / "link");
  for (const char* id : {"t_1", "t/1", "t.1", "t-2", "t+2", ""}) seed(id);

  auto delete_and_clean = [&](const std::string& id) {
    EXPECT_EQ(remove(id), "ok");
    Status removed = db().connection().call_blocking([&](Connection& c) { return remove_thread_files(c, profile, id); });
    EXPECT_TRUE(removed) << removed.error().what();
  };
  for (const char* id : {"t/1", "t_1", "t+2"}) delete_and_clean(id);
  for (const char* folder : {"t_1", "t-2", "thread"}) {
    EXPECT_TRUE(fs::exists(files(folder) / ".versions" / "sha")) << folder << " is still another chat's";
  }
  delete_and_clean("t.1");
  EXPECT_FALSE(fs::exists(profile / "chats" / "t_1"));
  EXPECT_TRUE(fs::exists(temp() / "outside" / "keep")) << "a link inside is removed, not followed";
  delete_and_clean("");
  EXPECT_FALSE(fs::exists(profile / "chats" / "thread"));
  delete_and_clean("t-2");
  EXPECT_FALSE(fs::exists(profile / "chats" / "t-2"));
  delete_and_clean("t-2");  // nothing left: no error
}

// The interface's deletion: the chat's run stopped first, then rows, folder and screenshots.
class ChatDeletionTest : public ThreadDeletionTest {
 protected:
  void SetUp() override {
    ThreadDeletionTest::SetUp();
    profile_ = temp() / "profile";
  }

  ChatDeletionServices services() {
    return ChatDeletionServices{
        .database = db(),
        // Noted with how many chats are left by then; it answers whether the run let go in time.
        .stop_run = [this](std::int64_t run_id) -> Task<bool> {
          stopped_.push_back(std::to_string(run_id) + ":" + value("SELECT count(*) FROM threads"));
          co_return run_lets_go_;
        },
        .profile_dir = [this]() -> Result<fs::path> { return profile_; },
        .tasks_changed = [this] { ++announced_; },
        // Noted with how many rows of the chat's thread are left by then. A chat's turn that was starting
        // records its agent thread "late" while it is stopped.
        .release_agent_thread =
            [this](std::string thread_id, std::optional<std::string> agent_thread_id) -> Task<void> {
              released_.push_back(thread_id + ":" + agent_thread_id.value_or("none") + ":" +
                                  value("SELECT count(*) FROM threads WHERE id='" + thread_id + "'"));
              if (thread_id == starting_turn_ && !agent_thread_id) {
                exec("INSERT INTO codex_threads (thread_id, codex_thread_id, created_at, updated_at) VALUES ('" +
                     thread_id + "','late',1,1)");
              }
              co_return;
            },
    };
  }
  std::string delete_chat_now(const std::string& id) {
    Status deleted = run_current_thread(delete_chat(services(), id));
    return deleted ? "ok" : deleted.error().what();
  }
  fs::path chat_folder(const std::string& name) const { return profile_ / "chats" / name; }
  fs::path screenshots(const std::string& name) const { return profile_ / "data" / "computer-use" / "captures" / name; }

  fs::path profile_;
  std::vector<std::string> stopped_;  // "run id:chats left", one a stop
  bool run_lets_go_ = true;           // whether a run asked to stop lets go in time
  int announced_ = 0;
  std::vector<std::string> released_;  // "chat:agent thread:rows left", one a release
  std::string starting_turn_;          // the chat whose turn records its agent thread as it is stopped
};

TEST_F(ChatDeletionTest, StopsTheChatsRunThenRemovesItsRowsFolderAndScreenshots) {
  seed("t1");  // its agent thread is "c"
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, finished_at, status, thread_id) VALUES "
       "(4, 'task', 1, 2, 'ok', 't1'), (5, 'task', 3, NULL, 'running', 't1')");
  // SHA-256("c") begins 2e7d2c03a9507ae265ecf5b5356885a5.
  for (const fs::path& folder : {chat_folder("t1"), screenshots("2e7d2c03a9507ae265ecf5b5356885a5"), screenshots("other")}) {
    fs::create_directories(folder);
    std::ofstream(folder / "f") << "x";
  }

  EXPECT_EQ(delete_chat_now("t1"), "ok");
  EXPECT_EQ(stopped_, (std::vector<std::string>{"5:1"})) << "the newest run is stopped before the rows go";
  EXPECT_EQ(rows_of("t1"), "0000000");
  EXPECT_EQ(value("SELECT group_concat(id || ':' || status || ':' || coalesce(thread_id, 'NULL'), ' ') FROM "
                  "scheduled_task_runs"),
            "4:ok:NULL 5:cancelled:NULL");
  EXPECT_FALSE(fs::exists(chat_folder("t1")));
  EXPECT_FALSE(fs::exists(screenshots("2e7d2c03a9507ae265ecf5b5356885a5")));
  EXPECT_TRUE(fs::exists(screenshots("other") / "f"));
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(released_, (std::vector<std::string>{"t1:c:0"})) << "the agent thread goes once the rows have gone";
}

TEST_F(ChatDeletionTest, ALinkedFolderOnTheWayToTheChatsFilesIsNotFollowed) {
  // SHA-256("c") begins 2e7d2c03a9507ae265ecf5b5356885a5: the agent thread seed() gives the chat.
  const fs::path elsewhere = temp() / "elsewhere";
  const std::vector<fs::path> kept = {elsewhere / "t1" / "f",
                                      elsewhere / "computer-use" / "captures" / "2e7d2c03a9507ae265ecf5b5356885a5" / "f"};
  for (const fs::path& file : kept) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  fs::create_directories(profile_);
  fs::create_directory_symlink(elsewhere, profile_ / "chats");
  fs::create_directory_symlink(elsewhere, profile_ / "data");
  seed("t1");

  EXPECT_EQ(delete_chat_now("t1"), "ok") << "a folder left behind does not fail the deletion";
  EXPECT_EQ(rows_of("t1"), "0000000");
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(ChatDeletionTest, ARunThatDoesNotStopInTimeKeepsTheChatUntilItHasStopped) {
  seed("t1");
  exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES (5, 'task', 1, 'running', 't1')");
  run_lets_go_ = false;
  EXPECT_EQ(delete_chat_now("t1"), kRunStillStopping);
  EXPECT_EQ(stopped_, (std::vector<std::string>{"5:1"}));
  EXPECT_EQ(rows_of("t1"), "1111111");
  EXPECT_EQ(value("SELECT status || ':' || thread_id FROM scheduled_task_runs"), "running:t1");
  EXPECT_EQ(announced_, 0);
  EXPECT_TRUE(released_.empty()) << "a chat that stays keeps its agent thread";

  run_lets_go_ = true;  // the run's task has finished meanwhile
  EXPECT_EQ(delete_chat_now("t1"), "ok");
  EXPECT_EQ(rows_of("t1"), "0000000");
  EXPECT_EQ(announced_, 1);
}

TEST_F(ChatDeletionTest, ChatsWithoutARunOrOfAChannelOrWithAnUnsafeIdTouchNothingElse) {
  seed("plain");
  seed("channel");
  seed("a_b");
  seed("a/b");
  exec("INSERT INTO channel_conversations (id, thread_id, platform, account_id, external_id, display_name, created_at, "
       "last_message_at) VALUES ('c1', 'channel', 'telegram', 'bot', 'chat-1', 'Ann', 1, 1);"
       "INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) VALUES (1, 'task', 1, 'running', 'channel')");
  fs::create_directories(chat_folder("a_b"));
  run_lets_go_ = false;  // any wait would time out
  struct Case {
    std::string id;
    std::string answer;
    std::string rows_after;
  };
  for (const Case& c : std::vector<Case>{{"plain", "ok", "0000000"},
                                         {"nope", "ok", "0000000"},
                                         {"channel", std::string(kChannelOwnedThread), "1111111"},
                                         {"a/b", "ok", "0000000"}}) {
    EXPECT_EQ(delete_chat_now(c.id), c.answer) << c.id;
    EXPECT_EQ(rows_of(c.id), c.rows_after) << c.id;
  }
  EXPECT_TRUE(stopped_.empty()) << "no run was asked to stop";
  EXPECT_EQ(announced_, 0);
  EXPECT_EQ(value("SELECT status || ':' || thread_id FROM scheduled_task_runs"), "running:channel");
  EXPECT_TRUE(fs::exists(chat_folder("a_b"))) << "\"a/b\" does not remove the folder of chat \"a_b\"";
  // A chat without an agent thread has only its turn stopped; a refused one not even that.
  EXPECT_EQ(released_, (std::vector<std::string>{"plain:c:0", "nope:none:0", "a/b:c:0"}));
}

TEST_F(ChatDeletionTest, AnAgentThreadRecordedByTheStoppedTurnAfterTheRowsWentIsReleasedAndForgotten) {
  exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) VALUES ('new','default','',1,1)");
  starting_turn_ = "new";
  EXPECT_EQ(delete_chat_now("new"), "ok");
  EXPECT_EQ(released_, (std::vector<std::string>{"new:none:0", "new:late:0"}));
  EXPECT_EQ(value("SELECT count(*) FROM codex_threads"), "0");
}

}  // namespace
}  // namespace tavrin::database::app
