// The unattended run of a scheduled task with a scripted chat turn: what it delivers into a chat or to
// Telegram, its failures, its deadline, and the transcript it gathers from the streamed chunks.
#include "codex/unattended.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/app_server/process.hpp"
#include "core/crypto.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kWrappedGatewayFailure =
    "unexpected status 502 Bad Gateway: backend error: Cloud request unconfirmed. Check your connection., url: "
    "https://127.0.0.1:41234/v1/responses";

turn::TurnOutcome completed() { return turn::TurnOutcome{.status = turn::TurnStatus::completed}; }

// What the scripted turn does: push these chunks, then return this result (or never end).
struct ScriptedTurn {
  std::vector<json> chunks;
  TurnResult result = completed();
  bool hangs = false;
  std::optional<UnattendedTurnRequest> seen;
};

class UnattendedRunTest : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv config{"XDG_CONFIG_HOME", (temp.path() / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (temp.path() / "data").string()};
  std::optional<database::app::AppDatabase> db;
  std::shared_ptr<ScriptedTurn> turn = std::make_shared<ScriptedTurn>();
  std::vector<std::string> telegram_sent;
  std::optional<TelegramHomeTarget> telegram;
  bool task_deleted = false;
  int runtime_stops = 0;

  void SetUp() override {
    (void)random_bytes(1);  // the crypto library starts on the main thread
    static const Status engine = database::initialize_sqlite();
    ASSERT_TRUE(engine) << engine.error().what();
    auto opened = run_current_thread(database::app::open_app_database_connection(
        temp.path() / "data" / "Tavrin" / "profiles" / "u" / "data" / "app.sqlite"));
    ASSERT_TRUE(opened) << opened.error().what();
    db.emplace(std::move(*opened));
  }

  UnattendedServices services() {
    UnattendedServices s;
    s.runtime = new_harness_state(CodexRuntimeLayout{temp.path() / "rt", temp.path() / "rt"}, temp.path() / "home", "k");
    s.run_turn = [script = turn](UnattendedTurnRequest request, std::shared_ptr<turn::RunChunkSink> sink,
                                 std::shared_ptr<ThreadRunGuard> guard) -> Task<TurnResult> {
      script->seen = request;
      for (const auto& chunk : script->chunks) sink->push_chunk(turn::UiChunk(chunk));
      if (script->hangs) {
        AsyncEvent never;
        (void)co_await never.wait();
      }
      (void)guard;
      co_return script->result;
    };
    s.stop_runtime = [this]() -> Task<Status> {
      ++runtime_stops;
      co_return Status{};
    };
    s.open_database = [this]() -> Task<Result<database::app::AppDatabase>> { co_return *db; };
    s.default_target = []() -> Task<std::optional<std::string>> { co_return std::string("acme:up-model"); };
    s.read_task = [this](std::string id) -> Task<Result<std::optional<ScheduledTask>>> {
      if (task_deleted) co_return std::optional<ScheduledTask>();
      co_return std::optional<ScheduledTask>(ScheduledTask{id, "p", "new_chat"});
    };
    s.telegram_target = [this]() -> Task<std::optional<TelegramHomeTarget>> { co_return telegram; };
    s.send_telegram = [this](TelegramHomeTarget, std::string text) -> Task<Status> {
      telegram_sent.push_back(std::move(text));
      co_return Status{};
    };
    s.resolve_workspace = [this](const std::string& key) -> Result<fs::path> { return temp.path() / "ws" / key; };
    return s;
  }

  UnattendedRunResult run(ScheduledTask task, std::optional<std::string> existing = std::nullopt,
                          UnattendedServices s = {}) {
    if (!s.run_turn) s = services();
    return run_current_thread(
        run_unattended_turn(std::move(existing), std::move(task), *db, "Morning brief", CancelToken(), false, std::move(s)));
  }

  std::string value(const std::string& sql) {
    auto read = db->connection().call_blocking([&](database::Connection& c) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto statement, c.prepare(sql));
      TAVRIN_ASSIGN_OR_RETURN(bool row, statement.step());
      if (!row) return std::string("no row");
      if (statement.column_is_null(0)) return std::string("NULL");
      return statement.get_text(0);
    });
    return read ? *read : read.error().what();
  }

  static std::vector<json> answer_chunks(const std::string& text) {
    return {{{"type", "start"}},
            {{"type", "text-start"}, {"id", "m1"}},
            {{"type", "text-delta"}, {"id", "m1"}, {"delta", text}},
            {{"type", "text-end"}, {"id", "m1"}},
            {{"type", "finish"}}};
  }
};

TEST_F(UnattendedRunTest, ANewChatReceivesThePromptAndTheAnswer) {
  turn->chunks = answer_chunks("All quiet.");
  UnattendedRunResult result = run(ScheduledTask{"task1", "Check the news", "new_chat", std::nullopt});
  ASSERT_TRUE(result.thread_id);
  EXPECT_FALSE(result.failure) << *result.failure;
  EXPECT_FALSE(result.task_gone);
  const std::string& id = *result.thread_id;
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(turn->seen->run_key, id);
  EXPECT_EQ(turn->seen->routing_target, "acme:up-model");
  EXPECT_EQ(turn->seen->prompt, "Check the news");

  EXPECT_EQ(value("SELECT scheduled_task_id FROM threads WHERE id='" + id + "'"), "task1");
  EXPECT_EQ(value("SELECT agent_id || '|' || title || '|' || model_json FROM threads WHERE id='" + id + "'"),
            R"(default|Morning brief|{"kind":"model","modelId":"up-model","providerId":"acme"})");
  const json messages = json::parse(value("SELECT messages_json FROM thread_messages WHERE thread_id='" + id + "'"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["parts"], json::parse(R"([{"type":"text","text":"Check the news"}])"));
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["parts"], json::parse(R"([{"type":"text","text":"All quiet.","state":"done"}])"));
  EXPECT_EQ(value("SELECT error FROM thread_errors WHERE thread_id='" + id + "'"), "no row");
}

TEST_F(UnattendedRunTest, ARunWithoutOutputStoresThePromptAndItsFailure) {
  UnattendedRunResult result = run(ScheduledTask{"task1", "Check the news", "new_chat", std::nullopt});
  ASSERT_TRUE(result.thread_id);
  EXPECT_EQ(result.failure, "the run produced no output");
  const std::string& id = *result.thread_id;
  EXPECT_EQ(json::parse(value("SELECT messages_json FROM thread_messages WHERE thread_id='" + id + "'")).size(), 1u);
  EXPECT_NE(value("SELECT error FROM thread_errors WHERE thread_id='" + id + "'").find("the run produced no output"),
            std::string::npos);
}

TEST_F(UnattendedRunTest, AFailedRunIsRecordedInTheUsersWordsAndItsChatKeepsTheRuntimesText) {
  turn->chunks = {{{"type", "error"}, {"errorText", std::string(kWrappedGatewayFailure)}}};
  UnattendedRunResult result = run(ScheduledTask{"task1", "Check the news", "new_chat", std::nullopt});
  ASSERT_TRUE(result.thread_id);
  EXPECT_EQ(result.failure, "Cloud request unconfirmed. Check your connection.");
  const json report = json::parse(value("SELECT error FROM thread_errors WHERE thread_id='" + *result.thread_id + "'"),
                                  nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_NE(report["failure"].dump().find("unexpected status 502"), std::string::npos) << report.dump();
}

TEST_F(UnattendedRunTest, AnExistingThreadKeepsItsRoutingAndADeletedOneGetsNothing) {
  ASSERT_TRUE(db->connection().call_blocking([](database::Connection& c) {
    return c.exec("INSERT INTO threads (id, title, model_json, created_at, last_message_at) VALUES "
                  "('kept', 't', '{\"kind\":\"strategy\",\"strategyId\":\"eco\"}', 1, 1)");
  }));
  turn->chunks = answer_chunks("Done.");
  UnattendedRunResult kept = run(ScheduledTask{"task1", "p", "new_chat", std::nullopt}, "kept");
  EXPECT_EQ(kept.thread_id, "kept");
  EXPECT_EQ(turn->seen->routing_target, "strategy:eco");
  EXPECT_EQ(value("SELECT CAST(content_revision AS TEXT) FROM threads WHERE id='kept'"), "1");

  UnattendedRunResult gone = run(ScheduledTask{"task1", "p", "new_chat", std::nullopt}, "deleted-meanwhile");
  EXPECT_FALSE(gone.thread_id);
  EXPECT_FALSE(gone.failure);
  EXPECT_EQ(value("SELECT CAST(count(*) AS TEXT) FROM thread_messages WHERE thread_id='deleted-meanwhile'"), "0");
}

TEST_F(UnattendedRunTest, FailuresAndDeliveriesOtherThanAChat) {
  struct Case {
    std::string name;
    std::string delivery;
    std::vector<json> chunks;
    TurnResult result;
    bool telegram_configured = false;
    bool deleted = false;
    std::optional<std::string> failure;
    std::vector<std::string> sent;
    bool task_gone = false;
  };
  const std::vector<Case> cases = {
      {"telegram without a home chat", "telegram", answer_chunks("x"), completed(), false, false,
       "Telegram is not connected. Configure it in Settings → Messaging.", {}},
      {"telegram answer", "telegram", answer_chunks("Rain later."), completed(), true, false, std::nullopt,
       {"Scheduled task: Morning brief\n\nRain later."}},
      {"telegram without text", "telegram", {}, completed(), true, false, std::nullopt,
       {"Scheduled task \"Morning brief\" completed with no text output."}},
      {"telegram failure notice", "telegram", {}, std::unexpected(Error("connect refused")), true, false,
       "connect refused", {"Scheduled task \"Morning brief\" failed: Check your internet connection and try again."}},
      {"unknown delivery", "carrier-pigeon", answer_chunks("x"), completed(), false, false,
       "unknown delivery target: carrier-pigeon", {}},
      {"task deleted during the run", "new_chat", answer_chunks("x"), completed(), false, true, std::nullopt, {},
       true},
      {"sign-in failure", "telegram", {}, std::unexpected(Error("route: personal_sign_in_required (401)")), false,
       false, "personal_sign_in_required: Sign in to resume automations and cloud access.", {}},
      {"an error chunk of a completed turn", "telegram",
       {{{"type", "error"}, {"errorText", "tool broke"}}}, completed(), false, false, "tool broke", {}},
      {"an interrupted turn", "telegram", {}, turn::TurnOutcome{.status = turn::TurnStatus::interrupted}, false, false,
       "The scheduled Codex turn did not complete", {}},
      // The runtime's wrapping of the gateway's answer is not what the user reads; the advice still comes
      // from the whole text.
      {"the gateway's answer", "telegram",
       {{{"type", "error"}, {"errorText", std::string(kWrappedGatewayFailure)}}}, completed(), true, false,
       "Cloud request unconfirmed. Check your connection.",
       {"Scheduled task \"Morning brief\" failed: Check your internet connection and try again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turn->chunks = c.chunks;
    turn->result = c.result;
    telegram = c.telegram_configured ? std::optional<TelegramHomeTarget>(TelegramHomeTarget{"bot", "42"}) : std::nullopt;
    task_deleted = c.deleted;
    telegram_sent.clear();
    UnattendedRunResult result = run(ScheduledTask{"task1", "p", c.delivery, std::nullopt});
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(telegram_sent, c.sent);
    EXPECT_EQ(result.task_gone, c.task_gone);
    EXPECT_FALSE(result.thread_id);
  }
}

TEST_F(UnattendedRunTest, AHungTurnTimesOutAndItsRuntimeIsStopped) {
  turn->hangs = true;
  UnattendedServices s = services();
  s.timings.deadline_cap = std::chrono::milliseconds(1);
  s.timings.wind_down = std::chrono::milliseconds(1);
  UnattendedRunResult result = run(ScheduledTask{"task1", "p", "telegram", std::nullopt}, std::nullopt, std::move(s));
  EXPECT_EQ(result.failure, "the turn timed out after 600 seconds; the unresponsive chat runtime was stopped");
  EXPECT_EQ(runtime_stops, 1);
  ASSERT_TRUE(turn->seen);
  EXPECT_EQ(turn->seen->run_key, "sched-task1");

  UnattendedServices without = services();
  without.runtime = nullptr;
  turn->seen.reset();
  EXPECT_EQ(run(ScheduledTask{"task1", "p", "telegram", std::nullopt}, std::nullopt, std::move(without)).failure,
            "the Codex runtime is unavailable");
  EXPECT_FALSE(turn->seen);
}

TEST_F(UnattendedRunTest, TheRunsAgentThreadIsReleasedOnceTheRunIsDelivered) {
  turn->chunks = answer_chunks("All quiet.");
  std::vector<std::string> released;
  std::string stored_when_released;
  const auto releasing = [&](UnattendedServices s) {
    s.release_thread = [&](std::string run_key) -> Task<void> {
      stored_when_released = value("SELECT CAST(count(*) AS TEXT) FROM thread_messages WHERE thread_id='" + run_key + "'");
      released.push_back(std::move(run_key));
      co_return;
    };
    return s;
  };
  UnattendedRunResult chat = run(ScheduledTask{"task1", "p", "new_chat", std::nullopt}, std::nullopt, releasing(services()));
  ASSERT_TRUE(chat.thread_id);
  EXPECT_EQ(released, std::vector<std::string>{*chat.thread_id});
  EXPECT_EQ(stored_when_released, "1");

  released.clear();
  (void)run(ScheduledTask{"task1", "p", "telegram", std::nullopt}, std::nullopt, releasing(services()));
  EXPECT_EQ(released, std::vector<std::string>{"sched-task1"});

  // No turn ran: there is no thread to release.
  released.clear();
  UnattendedServices without = releasing(services());
  without.runtime = nullptr;
  (void)run(ScheduledTask{"task1", "p", "new_chat", std::nullopt}, std::nullopt, std::move(without));
  EXPECT_TRUE(released.empty());
}

TEST(UnattendedTranscript, GathersTheStreamIntoMessageParts) {
  UnattendedTranscriptSink sink(nullptr);
  const std::vector<json> chunks = {
      {{"type", "start"}},
      {{"type", "start-step"}},
      {{"type", "reasoning-start"}, {"id", "r"}},
      {{"type", "reasoning-delta"}, {"id", "r"}, {"delta", "Let me"}},
      {{"type", "reasoning-delta"}, {"id", "r"}, {"delta", " look"}},
      {{"type", "reasoning-end"}, {"id", "r"}},
      {{"type", "tool-input-start"}, {"toolCallId", "c1"}, {"toolName", "shell"}, {"dynamic", false}},
      {{"type", "tool-input-available"}, {"toolCallId", "c1"}, {"toolName", "shell"}, {"input", {{"cmd", "ls"}}}, {"dynamic", false}},
      {{"type", "tool-output-error"}, {"toolCallId", "c1"}, {"errorText", "denied"}, {"dynamic", false}},
      {{"type", "data-usage"}, {"id", "u"}, {"data", {{"tokens", 1}}}},
      {{"type", "data-usage"}, {"id", "u"}, {"data", {{"tokens", 2}}}},
      {{"type", "data-approval-request"}, {"id", "a"}, {"data", {{"ask", true}}}},
      {{"type", "error"}, {"errorText", 7}},
      {{"type", "text-start"}, {"id", "t"}},
      {{"type", "text-delta"}, {"id", "t"}, {"delta", "Hi"}},
      {{"type", "text-delta"}, {"id", "t"}, {"delta", "\xff"}},  // not UTF-8: left out
      {{"type", "text-end"}, {"id", "t"}},
      {{"type", "finish"}},
  };
  for (const auto& chunk : chunks) sink.push_chunk(turn::UiChunk(chunk));
  EXPECT_EQ(sink.parts(), json::parse(R"([
      {"type":"step-start"},
      {"type":"reasoning","text":"Let me look","state":"done"},
      {"type":"dynamic-tool","toolCallId":"c1","toolName":"shell","state":"output-error","input":{"cmd":"ls"},"errorText":"denied"},
      {"type":"data-usage","id":"u","data":{"tokens":1}},
      {"type":"data-usage","id":"u","data":{"tokens":2}},
      {"type":"text","text":"Hi","state":"done"}])"));
  EXPECT_EQ(sink.last_error(), "run failed");
  EXPECT_EQ(join_agent_message_texts(sink.parts()), "Hi");
  EXPECT_EQ(random_task_id().value_or("!").find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
}

// Each case: the chunks' JSON texts, one per line, and the message parts they leave.
TEST(UnattendedTranscript, FoldsEachChunkAsTheMessageKeepsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* parts;
    std::optional<std::string> error = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a delta without a start opens its part",
       {R"({"type":"text-delta","id":"t","delta":"a"})"},
       R"([{"type":"text","text":"a","state":"done"}])"},
      {"a second start of one id takes the later deltas",
       {R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":"a"})",
        R"({"type":"text-start","id":"t"})", R"({"type":"text-delta","id":"t","delta":"b"})"},
       R"([{"type":"text","text":"a","state":"done"},{"type":"text","text":"b","state":"done"}])"},
      {"interleaved ids and a reasoning part of the same id stay apart",
       {R"({"type":"text-delta","id":"x","delta":"1"})", R"({"type":"text-delta","id":"y","delta":"2"})",
        R"({"type":"reasoning-delta","id":"x","delta":"r"})", R"({"type":"text-delta","id":"x","delta":"3"})"},
       R"([{"type":"text","text":"13","state":"done"},{"type":"text","text":"2","state":"done"},
           {"type":"reasoning","text":"r","state":"done"}])"},
      {"empty text is left out, every step start is kept",
       {R"({"type":"start-step"})", R"({"type":"start-step"})", R"({"type":"text-start","id":"t"})",
        R"({"type":"text-delta","id":"t","delta":""})", R"({"type":"reasoning-start","id":"r"})"},
       R"([{"type":"step-start"},{"type":"step-start"}])"},
      {"outcomes of calls never announced are dropped",
       {R"({"type":"tool-output-available","toolCallId":"c9","output":1,"dynamic":true})",
        R"({"type":"tool-output-error","toolCallId":"c9","errorText":"no","dynamic":true})"},
       "[]"},
      {"a later input replaces the first; a null input and another name change nothing",
       {R"({"type":"tool-input-start","toolCallId":"c","toolName":"shell","dynamic":false})",
        R"({"type":"tool-input-available","toolCallId":"c","toolName":"shell","input":{"cmd":"ls"},"dynamic":false})",
        R"({"type":"tool-input-available","toolCallId":"c","toolName":"other","dynamic":false})"},
       R"([{"type":"dynamic-tool","toolCallId":"c","toolName":"shell","input":{"cmd":"ls"},"state":"input-available"}])"},
      {"a call first announced without a name takes the next one's",
       {R"({"type":"tool-input-start","toolCallId":"c","dynamic":true})",
        R"({"type":"tool-input-available","toolCallId":"c","toolName":"read","input":1,"dynamic":true})"},
       R"([{"type":"dynamic-tool","toolCallId":"c","toolName":"read","input":1,"state":"input-available"}])"},
      {"an error over an output keeps both",
       {R"({"type":"tool-input-available","toolCallId":"c","toolName":"t","input":null,"dynamic":false})",
        R"({"type":"tool-output-available","toolCallId":"c","output":{"ok":1},"dynamic":false})",
        R"({"type":"tool-output-error","toolCallId":"c","errorText":"late","dynamic":false})"},
       R"([{"type":"dynamic-tool","toolCallId":"c","toolName":"t","input":null,"state":"output-error",
            "output":{"ok":1},"errorText":"late"}])"},
      {"an output without its key is null",
       {R"({"type":"tool-input-start","toolCallId":"c","toolName":"t","dynamic":false})",
        R"({"type":"tool-output-available","toolCallId":"c","dynamic":false})"},
       R"([{"type":"dynamic-tool","toolCallId":"c","toolName":"t","input":null,"state":"output-available","output":null}])"},
      {"of two errors the second wins",
       {R"({"type":"error","errorText":"first"})", R"({"type":"error","errorText":"second"})"},
       "[]", "second"},
      {"an error without its text fails the run",
       {R"({"type":"error"})"},
       "[]", "run failed"},
      {"finish, approval requests, other records and unreadable chunks change nothing",
       {R"({"type":"finish"})", R"({"type":"data-approval-request","id":"a","data":1})",
        R"({"type":"data-history-reseeded","id":"h","data":1})", R"({"type":7})", R"({"id":"x"})", "not json", "[1]"},
       "[]"},
      {"data records keep every one, an absent id as empty and an absent value as null",
       {R"({"type":"data-tool-io","data":{"n":1}})", R"({"type":"data-artifacts","id":"a"})",
        R"({"type":"data-turn-diff","id":"d","data":"x"})", R"({"type":"data-usage","id":"d","data":"y"})"},
       R"([{"type":"data-tool-io","id":"","data":{"n":1}},{"type":"data-artifacts","id":"a","data":null},
           {"type":"data-turn-diff","id":"d","data":"x"},{"type":"data-usage","id":"d","data":"y"}])"},
  };
  for (const Case& c : cases) {
    UnattendedTranscriptSink sink(nullptr);
    for (const std::string& chunk : c.chunks) sink.push_chunk_json(chunk);
    EXPECT_EQ(sink.parts(), json::parse(c.parts)) << c.name;
    EXPECT_EQ(sink.last_error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::codex
