// Deleting a chat and the seeded examples over tavrin-bridge in the running program: an automation run's
// chat goes with its rows and its agent thread's screenshots, the run stays detached and cancelled, and
// the automation views hear of it; an id that is not a folder name leaves other chats' folders alone; the
// examples seeded once are pending until acknowledged.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "e2e/program_database.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DesktopChatDeletion : public SignedInDesktopTest {
 protected:
  DesktopChatDeletion() : SignedInDesktopTest("chat-deletion-e2e") {}

  json call(const std::string& command, const json& args = json::object()) { return bridge({command, args.dump()}); }

  // Runs `sql` on the program's app database, opened as the program opens it.
  void exec_in_program(const std::string& sql) {
    Status done = in_program_database(root_, profile(), [&](database::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().what();
  }

  void upsert_chat(const std::string& id) {
    const json thread = {{"id", id}, {"agentId", "default"}, {"title", id}, {"createdAt", 1}, {"lastMessageAt", 1}, {"model", nullptr},
                         {"pinned", false}};
    ASSERT_EQ(call("chat_upsert_thread", thread).value("ok", false), true) << id;
  }
};

TEST_F(DesktopChatDeletion, ARunsChatGoesWithItsScreenshotsAndTheRunStaysDetached) {
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();
  for (const char* id : {"run-chat", "a_b"}) ASSERT_NO_FATAL_FAILURE(upsert_chat(id));
  const json task = call("scheduled_create", {{"input",
                                               {{"prompt", "Summarise my day"},
                                                {"repeat", "manual"},
                                                {"timezone", "UTC"},
                                                {"delivery", "new_chat"},
                                                {"notify", true}}}});
  ASSERT_EQ(task.value("ok", false), true) << task;
  const std::string task_id = task.at("result").at("id");
  // A run waiting for approval in the chat, and the chat's agent thread "agent-1".
  ASSERT_NO_FATAL_FAILURE(exec_in_program(
      "INSERT INTO scheduled_task_runs (task_id, started_at, status, thread_id, retry_at) VALUES ('" + task_id +
      "', 1, 'approval', 'run-chat', 900001);"
      "INSERT INTO codex_threads (thread_id, codex_thread_id, created_at, updated_at) VALUES ('run-chat', 'agent-1', 1, 1)"));
  // SHA-256("agent-1") begins 6ff3b3bd11c44cac620c43d5b65377bd; the folder of "a_b" must survive "a/b".
  const fs::path captures = profile() / "data" / "computer-use" / "captures";
  for (const fs::path& folder : {captures / "6ff3b3bd11c44cac620c43d5b65377bd", profile() / "chats" / "a_b"}) {
    fs::create_directories(folder);
    std::ofstream(folder / "f") << "x";
  }

  const json deleted = call("chat_delete_thread", {{"threadId", "run-chat"}});
  ASSERT_EQ(deleted.value("ok", false), true) << deleted;
  EXPECT_TRUE(deleted.at("result").is_null());
  EXPECT_FALSE(fs::exists(captures / "6ff3b3bd11c44cac620c43d5b65377bd"));
  const json runs = call("automations_list_runs", {{"taskId", task_id}});
  ASSERT_EQ(runs.value("ok", false), true) << runs;
  ASSERT_EQ(runs.at("result").size(), 1u) << runs;
  EXPECT_EQ(runs["result"][0]["status"], "cancelled") << runs;
  EXPECT_EQ(runs["result"][0]["error"], "Chat deleted") << runs;
  EXPECT_TRUE(runs["result"][0]["threadId"].is_null()) << runs;
  EXPECT_TRUE(test::eventually([&] { return !program_events_named(root_, "scheduled:tasks-changed").empty(); }));

  EXPECT_TRUE(call("chat_delete_thread", {{"threadId", "a/b"}}).at("result").is_null());
  EXPECT_TRUE(fs::exists(profile() / "chats" / "a_b" / "f")) << "\"a/b\" names the folder of chat \"a_b\"";
  const json missing = call("chat_delete_thread", json::object());
  EXPECT_EQ(missing.value("ok", true), false) << missing;
}

TEST_F(DesktopChatDeletion, SeededExamplesArePendingUntilAcknowledged) {
  ASSERT_EQ(call("scheduled_seed_examples", {{"language", "en"}, {"timezone", "UTC"}}).value("ok", false), true);
  const json pending = call("scheduled_pending_examples");
  ASSERT_EQ(pending.value("ok", false), true) << pending;
  const std::vector<std::string> ids = pending.at("result");
  ASSERT_FALSE(ids.empty()) << pending;
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << pending;

  ASSERT_EQ(call("scheduled_acknowledge_examples", {{"exampleIds", {ids.front()}}}).value("ok", false), true);
  std::vector<std::string> left(ids.begin() + 1, ids.end());
  EXPECT_EQ(call("scheduled_pending_examples").at("result"), json(left));
}

}  // namespace
}  // namespace tavrin::e2e
