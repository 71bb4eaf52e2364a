// The thread record commands as the interface reaches them: a thread created and refreshed, its stored
// approval mode kept, bad modes refused, and its error line set and cleared.
#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_app.hpp"
#include "app/timings.hpp"
#include "core/crypto.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/harness.hpp"
#include "scheduler/run_cancellation.hpp"

namespace tavrin::app::commands {
namespace {

namespace fw = platform::framework;
using nlohmann::json;
using ThreadReply = std::pair<bool, nlohmann::ordered_json>;

class ChatCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override {
    // The encrypting engine before the app database opens; OpenSSL set up on this (the main) thread.
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    start_app("chat-commands");
    database_ = keep_app_database();
    ASSERT_TRUE(database_) << database_.error().what();
  }

  // One column of the thread's row as text ("<none>" without a row).
  std::string column(const std::string& sql) {
    if (!database_) return "<no database>";
    auto value = run_current_thread(database_->call([sql](database::Connection& c) { return c.query_text(sql); }));
    return value ? *value : "<none>";
  }

  Result<database::app::AppDatabase> database_ = database::app::app_database_not_open();

  json thread(json extra = json::object()) {
    json args = {{"id", "t1"},        {"agentId", "a"}, {"title", "Hello"}, {"model", {{"z", 1}, {"a", nullptr}}},
                 {"createdAt", 1000}, {"lastMessageAt", 2000}, {"pinned", false}};
    args.update(extra);
    return args;
  }
};

TEST_F(ChatCommands, UpsertCreatesThenRefreshesKeepingCreationAndApprovalMode) {
  EXPECT_EQ(call("chat_upsert_thread", thread({{"workspacePath", "/w"}, {"accessLevel", "x"}})), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT model_json FROM threads WHERE id='t1'"), R"({"a":null,"z":1})");
  EXPECT_EQ(column("SELECT approval_mode_id FROM threads WHERE id='t1'"), "approve-for-me");
  EXPECT_EQ(column("SELECT content_revision || '/' || last_read_revision FROM threads WHERE id='t1'"), "0/0");

  EXPECT_EQ(call("chat_upsert_thread", thread({{"createdAt", 5}, {"approvalModeId", "full-access"},
                                               {"title", "Renamed"}, {"model", nullptr}})),
            ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT created_at || ' ' || approval_mode_id || ' ' || title || ' ' || model_json FROM threads"),
            "1000 approve-for-me Renamed null");
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM threads WHERE workspace_path IS NULL AND access_level IS NULL"), "1");

  for (const char* bad : {"Full-Access", ""}) {
    EXPECT_EQ(call("chat_upsert_thread", thread({{"id", "t2"}, {"approvalModeId", bad}})),
              ThreadReply(false, "\"" + std::string(bad) + "\" is not an approval mode"));
  }
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM threads"), "1");
  EXPECT_EQ(call("chat_upsert_thread", thread({{"id", "t3"}, {"approvalModeId", "ask-for-approval"}})), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT approval_mode_id FROM threads WHERE id='t3'"), "ask-for-approval");
}

TEST_F(ChatCommands, ThreadErrorIsSetClearedAndNeverStoredForAnUnknownThread) {
  ASSERT_EQ(call("chat_upsert_thread", thread()), ThreadReply(true, nullptr));
  EXPECT_EQ(call("chat_set_thread_error", {{"threadId", "t1"}, {"error", ""}}), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT '[' || error || ']' FROM thread_errors WHERE thread_id='t1'"), "[]");
  EXPECT_EQ(call("chat_set_thread_error", {{"threadId", "t1"}, {"error", "It failed"}}), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT error FROM thread_errors WHERE thread_id='t1'"), "It failed");
  EXPECT_EQ(call("chat_set_thread_error", {{"threadId", "t1"}}), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM thread_errors"), "0");
  EXPECT_EQ(call("chat_set_thread_error", {{"threadId", "nobody"}, {"error", "x"}}), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM thread_errors"), "0");
}

// The id travels in a header of every model request of the chat; one the gateway could not read back
// (not printable ASCII, or blank at an end, which HTTP drops) is refused when the chat would be created.
TEST_F(ChatCommands, UpsertRefusesANewChatWhoseIdCannotTravelInAHeader) {
  const std::string refusal =
      "A chat id may hold only printable ASCII characters, with no space at either end: every model request of the "
      "chat carries it in a header. Give the chat another id, such as a UUID.";
  for (const char* bad : {"t-\xc3\xa9", "t\n1", "t\x7f", " t", "t\t"}) {
    EXPECT_EQ(call("chat_upsert_thread", thread({{"id", bad}})), ThreadReply(false, refusal)) << bad;
  }
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM threads"), "0");
  for (const char* good : {"a b", "x\ty", "t-~!{}"}) {
    EXPECT_EQ(call("chat_upsert_thread", thread({{"id", good}})), ThreadReply(true, nullptr)) << good;
  }
  // A chat stored before the rule keeps its refreshes.
  ASSERT_TRUE(database_);
  auto stored = run_current_thread(database_->call([](database::Connection& c) {
    return c.exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at) "
                  "VALUES ('t-\xc3\xa9', 'a', 'Old', 0, 0)");
  }));
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(call("chat_upsert_thread", thread({{"id", "t-\xc3\xa9"}, {"title", "Renamed"}})), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT title FROM threads WHERE id='t-\xc3\xa9'"), "Renamed");
}

TEST_F(ChatCommands, AFailedStatementAnswersTheDatabaseCallsWholeText) {
  ASSERT_EQ(call("chat_upsert_thread", thread()), ThreadReply(true, nullptr));
  ASSERT_TRUE(database_);
  auto refuse = run_current_thread(database_->call([](database::Connection& c) {
    return c.exec("CREATE TRIGGER refuse_threads BEFORE UPDATE ON threads BEGIN SELECT RAISE(ABORT, 'no updates'); END;"
                  "CREATE TRIGGER refuse_errors BEFORE INSERT ON thread_errors BEGIN SELECT RAISE(ABORT, 'no errors'); END;");
  }));
  ASSERT_TRUE(refuse) << refuse.error().what();
  EXPECT_EQ(call("chat_upsert_thread", thread({{"title", "Renamed"}})),
            ThreadReply(false, "app sqlite call: Error(\"no updates\")"));
  EXPECT_EQ(column("SELECT title FROM threads WHERE id='t1'"), "Hello");
  EXPECT_EQ(call("chat_set_thread_error", {{"threadId", "t1"}, {"error", "It failed"}}),
            ThreadReply(false, "app sqlite call: Error(\"no errors\")"));
}

// The deletion stops the chat's run through the program's registry of running runs, for as long as the
// program's timings allow: a run that does not let go keeps the chat and leaves no wait behind.
TEST_F(ChatCommands, DeletingAChatStopsItsRunInTheRegistryOfRunningRuns) {
  Result<TimingOverrides> overrides = TimingOverrides::parse(R"({"scheduler_stop_wait_ms": 1})");
  ASSERT_TRUE(overrides);
  app_->handle().manage(std::make_shared<ProgramTimings>(ProgramTimings{.overrides = *overrides, .app = {}}));
  ASSERT_EQ(call("chat_upsert_thread", thread()), ThreadReply(true, nullptr));
  ASSERT_TRUE(database_);
  auto run = run_current_thread(database_->call([](database::Connection& c) {
    return c.exec("INSERT INTO scheduled_task_runs (id, task_id, started_at, status, thread_id) "
                  "VALUES (77, 'deletion-task', 1, 'running', 't1')");
  }));
  ASSERT_TRUE(run) << run.error().what();
  std::atomic<int> signalled = 0;
  scheduler::RunCancellationRegistry& runs = scheduler::running_runs();
  runs.add("deletion-task", 77, [&] { ++signalled; });

  const std::string still_stopping = "The run is still stopping. Try deleting the chat again shortly.";
  EXPECT_EQ(call("chat_delete_thread", {{"threadId", "t1"}}), ThreadReply(false, still_stopping));
  EXPECT_EQ(signalled.load(), 1) << "the run is asked to stop once";
  EXPECT_EQ(runs.pending_waits(), 0u);
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM threads"), "1");

  runs.remove("deletion-task", 77);  // its body has let go
  EXPECT_EQ(call("chat_delete_thread", {{"threadId", "t1"}}), ThreadReply(true, nullptr));
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM threads"), "0");
  EXPECT_EQ(column("SELECT status || ' ' || error FROM scheduled_task_runs"), "cancelled Chat deleted");
}

}  // namespace
}  // namespace tavrin::app::commands
