// One chat turn against the scripted fake runtime: how the chat's agent thread is found (started,
// resumed, brought to the settings, replaced after a refused resume), what the turn is sent, the stop
// checks before it starts, and the recovery from a provider that refuses a resumed thread's history.
#include "codex/chat_turn.hpp"

#include <fstream>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/chat/send_message.hpp"
#include "codex/fake_runtime.hpp"
#include "codex/state.hpp"
#include "codex/turn/diagnostics.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/unattended.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/app/chat_state.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/init.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

using nlohmann::json;
using turn::TurnStatus;

constexpr auto kChatHangGuard = std::chrono::seconds(30);

class ChatSink : public turn::RunChunkSink {
 public:
  void push_chunk(turn::UiChunk chunk) override {
    std::lock_guard lock(mutex_);
    types_ += turn::chunk_type(chunk) + " ";
    if (turn::chunk_type(chunk) == "error") errors_.push_back(chunk["errorText"]);
  }
  void turn_started(std::string) override {}
  std::string types() const {
    std::lock_guard lock(mutex_);
    return types_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::string types_;
  std::vector<std::string> errors_;
};

// The thread a turn's runtime reports back for the default settings.
json applied_settings(json reply) {
  reply["approvalPolicy"] = "on-request";
  reply["approvalsReviewer"] = "user";
  reply["sandbox"] = {{"type", "workspaceWrite"}, {"networkAccess", false}};
  return reply;
}
json with(json base, const json& changes) {
  base.update(changes, true);
  return base;
}
json started(const std::string& id) {
  return {{"expect", "thread/start"}, {"result", applied_settings({{"thread", {{"id", id}}}, {"model", "gpt-test"}})}};
}
json resumed(const std::string& id, json reply = nullptr) {
  if (reply.is_null()) reply = applied_settings({{"thread", {{"id", id}}}, {"model", "gpt-test"}});
  return {{"expect", "thread/resume"}, {"params", {{"threadId", id}}}, {"result", std::move(reply)}};
}
json turn_started(const std::string& thread, const std::string& turn) {
  return {{"expect", "turn/start"}, {"params", {{"threadId", thread}}}, {"result", {{"turn", {{"id", turn}}}}}};
}
json note(const std::string& thread, const std::string& method, json params) {
  params["threadId"] = thread;
  return {{"send", {{"method", method}, {"params", std::move(params)}}}};
}
json answered(const std::string& thread, const std::string& turn, const std::string& text) {
  return json::array({note(thread, "item/agentMessage/delta", {{"turnId", turn}, {"itemId", "m"}, {"delta", text}}),
                      note(thread, "turn/completed", {{"turn", {{"id", turn}, {"status", "completed"}}}})});
}
json refused_by_provider(const std::string& thread, const std::string& turn) {
  return note(thread, "error", {{"turnId", turn}, {"error", {{"message", R"({"error":{"code":"invalid_request"}})"}}}});
}
json script(std::initializer_list<json> parts) {
  json steps = json::array();
  for (const auto& part : parts) {
    if (part.is_array()) {
      for (const auto& step : part) steps.push_back(step);
    } else {
      steps.push_back(part);
    }
  }
  return steps;
}

// One fake runtime, its client, the chat's mapping and a registered run.
struct ChatWorld {
  ChatWorld() {
    runtime.start(2);
    std::filesystem::create_directories(temp.path() / "work");
  }
  ChatWorld(const ChatWorld&) = delete;
  ChatWorld& operator=(const ChatWorld&) = delete;
  ~ChatWorld() {
    if (client) close_app_server_client(*client, "test over");
    if (child) (void)child->kill_group();
    reader.join_blocking();
  }

  void start(const json& steps) {
    auto started = test_support::connect_fake_app_server(runtime.executor(), child, temp.path(), steps);
    ASSERT_TRUE(started) << started.error().what();
    client = started->client;
    reader = started->reader;
  }

  ChatTurnServices services() {
    ChatTurnServices out;
    out.connect = [this]() -> Task<Result<std::shared_ptr<AppServerClient>>> { co_return client; };
    out.read_mapping = [this](std::string chat) -> Task<Result<std::optional<std::string>>> {
      std::lock_guard lock(mutex);
      if (mapping_unreadable) co_return fail("disk I/O error");
      auto it = mapping.find(chat);
      co_return it == mapping.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    out.record_mapping = [this](std::string chat, std::string codex, std::int64_t) -> Task<Status> {
      std::lock_guard lock(mutex);
      mapping[chat] = codex;
      mapping_writes.push_back(codex);
      co_return Status{};
    };
    out.computer_use_enabled = [] { return false; };
    out.computer_use = computer_use;
    out.approvals = std::make_shared<PendingApprovalRegistry>();
    out.timings = timings;
    return out;
  }

  ChatTurnRequest request(json messages = json::array({{{"role", "user"}, {"content", "hello"}}})) {
    ChatTurnRequest out;
    out.thread_id = "chat-1";
    out.messages = std::move(messages);
    out.settings.cwd = (temp.path() / "work").string();
    return out;
  }

  ChatTurnResult turn(ChatTurnRequest chat) {
    auto guard = begin_thread_run(runs, "chat-1");
    EXPECT_TRUE(guard);
    if (stop_before) (void)run_current_thread(interrupt_thread_run(runs, "chat-1"));
    auto done = std::make_shared<std::promise<ChatTurnResult>>();
    std::future<ChatTurnResult> pending = done->get_future();
    auto driving = [](ChatTurnRequest chat, ChatTurnServices services, ChatSink* sink, const ThreadRunGuard* run,
                      std::shared_ptr<std::promise<ChatTurnResult>> done) -> Task<void> {
      Task<ChatTurnResult> turning = run_chat_turn(std::move(chat), std::move(services), *sink, *run, 1700000000, nullptr);
      ChatTurnResult result = co_await std::move(turning);
      done->set_value(std::move(result));
    };
    spawn(runtime.executor(), driving(std::move(chat), services(), &sink, &*guard, done), "chat turn");
    if (pending.wait_for(kChatHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the chat turn hung; chunks: " << sink.types();
      if (client) close_app_server_client(*client, "hung");
      pending.wait();
    }
    return pending.get();
  }

  // What the runtime was sent, one line each.
  std::vector<json> received() {
    std::vector<json> out;
    for (const auto& line : test::fake_app_server_received(temp.path())) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  std::string methods() {
    std::string out;
    for (const auto& line : received()) {
      if (line.contains("method")) out += line["method"].get<std::string>() + " ";
    }
    return out;
  }
  // The text items of the last turn/start.
  std::vector<std::string> last_turn_texts() {
    std::vector<std::string> texts;
    for (const auto& line : received()) {
      if (line.value("method", "") != "turn/start") continue;
      texts.clear();
      for (const auto& item : line["params"]["input"]) {
        if (item["type"] == "text") texts.push_back(item["text"]);
      }
    }
    return texts;
  }

  Runtime runtime;  // runs the client and the turn; goes last
  test::TempDir temp{"tavrin-chat-turn"};
  std::optional<platform::ChildProcess> child;
  std::shared_ptr<AppServerClient> client;
  TaskHandle reader;
  RunRegistry runs;
  ChatSink sink;
  std::mutex mutex;
  std::map<std::string, std::string> mapping;  // guarded by mutex
  std::vector<std::string> mapping_writes;     // guarded by mutex
  bool mapping_unreadable = false;
  bool stop_before = false;
  ChatTurnTimings timings;
  std::shared_ptr<const ComputerUseAccess> computer_use;
};

TEST(ChatTurn, FindsTheChatsThreadAndSendsWhatThatThreadLacks) {
  const json settings_update = {{"expect", "thread/settings/update"},
                                {"params", {{"threadId", "th-old"}, {"approvalsReviewer", "user"}, {"model", nullptr}}},
                                {"result", json::object()}};
  const json settings_updated =
      note("th-old", "thread/settings/updated",
           {{"threadSettings", {{"approvalPolicy", "on-request"}, {"approvalsReviewer", "user"},
                                {"sandboxPolicy", {{"type", "workspaceWrite"}, {"networkAccess", false}}}}}});
  struct Case {
    const char* name;
    std::optional<std::string> mapped;
    json steps;
    std::string methods;
    std::string thread;       // mapped afterwards
    std::size_t writes;       // mapping writes
    std::string input;        // the turn's message text
  };
  const std::vector<Case> cases = {
      {"a first turn starts a thread and sends the labelled history", std::nullopt,
       script({started("th-new"), turn_started("th-new", "t1"), answered("th-new", "t1", "hi")}),
       "thread/start turn/start ", "th-new", 1, "User: hello"},
      {"a resumed thread with the settings gets only the new message", "th-old",
       script({resumed("th-old"), turn_started("th-old", "t1"), answered("th-old", "t1", "hi")}),
       "thread/resume turn/start ", "th-old", 0, "hello"},
      {"a resumed thread with other settings is updated and confirmed first", "th-old",
       script({resumed("th-old", with(applied_settings({{"thread", {{"id", "th-old"}}}}),
                                      {{"approvalsReviewer", "auto_review"}})),
               settings_update, settings_updated, turn_started("th-old", "t1"), answered("th-old", "t1", "hi")}),
       "thread/resume thread/settings/update turn/start ", "th-old", 0, "hello"},
      {"a refused resume continues in a fresh thread with the whole history", "th-gone",
       script({{{"expect", "thread/resume"}, {"error", {{"code", -32600}, {"message", "no rollout found"}}}},
               started("th-new"), turn_started("th-new", "t1"), answered("th-new", "t1", "hi")}),
       "thread/resume thread/start turn/start ", "th-new", 1, "User: hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatWorld world;
    if (c.mapped) world.mapping["chat-1"] = *c.mapped;
    world.start(c.steps);
    ChatTurnResult outcome = world.turn(world.request());
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(outcome->status, TurnStatus::completed);
    EXPECT_EQ(outcome->text, "hi");
    EXPECT_EQ(world.methods(), c.methods);
    EXPECT_EQ(world.mapping["chat-1"], c.thread);
    EXPECT_EQ(world.mapping_writes.size(), c.writes);
    auto texts = world.last_turn_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with("<current_time>")) << texts[0];
    EXPECT_EQ(texts[1], c.input);
    EXPECT_TRUE(world.sink.types().ends_with("finish-step finish ")) << world.sink.types();
  }
}

TEST(ChatTurn, FailuresBeforeTheTurnAndTheStopChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> mapped;
    json steps;
    bool stop_before = false;
    bool unreadable = false;
    std::string error;  // empty: cancelled
  };
  const std::vector<Case> cases = {
      {"the connection closes during the resume", "th-old",
       json::array({{{"expect", "thread/resume"}, {"reply", false}}, {{"exit", 0}}}), false, false,
       "the Codex app-server is unavailable: "},
      {"an unmapped chat whose connection closes", std::nullopt,
       json::array({{{"expect", "thread/start"}, {"reply", false}}, {{"exit", 0}}}), false, false,
       "could not start a Codex thread: app-server transport closed: "},
      {"a start reply without an id", std::nullopt, json::array({started("")}), false, false,
       "thread/start returned no thread id"},
      {"the mapping cannot be read", std::nullopt, json::array(), false, true,
       "could not read the thread mapping: disk I/O error"},
      {"a run stopped before its turn", std::nullopt, json::array(), true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatWorld world;
    if (c.mapped) world.mapping["chat-1"] = *c.mapped;
    world.stop_before = c.stop_before;
    world.mapping_unreadable = c.unreadable;
    world.start(c.steps);
    ChatTurnResult outcome = world.turn(world.request());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().what();
      EXPECT_EQ(outcome->status, TurnStatus::cancelled);
      EXPECT_EQ(world.sink.types(), "finish ");
      EXPECT_EQ(world.methods(), "");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().what().starts_with(c.error)) << outcome.error().what();
      EXPECT_EQ(world.sink.types(), "") << "a failure pushes nothing final";
    }
  }
}

TEST(ChatTurn, AnUnconfirmedSettingsUpdateStopsTheTurn) {
  ChatWorld world;
  world.mapping["chat-1"] = "th-old";
  world.timings.settings_confirmation = std::chrono::milliseconds(1);
  world.start(json::array({resumed("th-old", with(applied_settings(json::object()), {{"approvalPolicy", "never"}})),
                           {{"expect", "thread/settings/update"}, {"result", json::object()}}}));
  ChatTurnResult outcome = world.turn(world.request());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().what(), "Codex did not confirm action approval settings; the turn was not started.");
}

TEST(ChatTurn, AnInterruptedTurnIsFinishedWithoutArtifacts) {
  ChatWorld world;
  std::ofstream(world.temp.path() / "work" / "before.md") << "x";
  world.start(script({started("th-new"), turn_started("th-new", "t1"),
                      note("th-new", "turn/completed", {{"turn", {{"id", "t1"}, {"status", "interrupted"}}}})}));
  ChatTurnResult outcome = world.turn(world.request());
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, TurnStatus::interrupted);
  EXPECT_EQ(world.sink.types().find("data-artifacts"), std::string::npos) << world.sink.types();
  EXPECT_TRUE(world.sink.types().ends_with("finish ")) << world.sink.types();
}

// The memory record of a completed turn: the answer is kept even when the user's message has no text.
TEST(ChatTurn, ACompletedTurnIsRecordedInMemoryWithTheUsersTextOrNone) {
  struct Case {
    const char* name;
    json content;
    std::string user_side;
  };
  const std::vector<Case> cases = {
      {"a text message", "where did I park?", "where did I park?"},
      {"a picture without words", json::array({{{"type", "localImage"}, {"path", "/tmp/tavrin-no-such.png"}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatWorld world;
    world.start(script({started("th-new"), turn_started("th-new", "t1"), answered("th-new", "t1", "Level 2.")}));
    std::vector<std::array<std::string, 3>> recorded;
    ChatTurnRequest request = world.request(json::array({{{"role", "user"}, {"content", c.content}}}));
    request.memory = MemoryRecallSources{};
    request.memory->record_turn = [&recorded](const std::string& chat, const std::string& user,
                                              const std::string& assistant) {
      recorded.push_back({chat, user, assistant});
    };
    ChatTurnResult outcome = world.turn(std::move(request));
    ASSERT_TRUE(outcome) << outcome.error().what();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (std::array<std::string, 3>{"chat-1", c.user_side, "Level 2."}));
  }
}

// A scheduled task's turn runs with nobody at the desktop: it waits for its broker session, and a desktop
// refusal the broker reports afterwards fails the turn rather than passing as a completed run.
TEST(ChatTurn, AnUnattendedTurnFailsWhenTheBrokerRefusedItsDesktopWork) {
  ChatWorld world;
  auto broker_tools = std::make_shared<std::vector<std::string>>();
  auto access = std::make_shared<ComputerUseAccess>();
  access->broker_call = [broker_tools, &world](std::string, std::string tool, json) -> Task<Result<json>> {
    {
      std::lock_guard lock(world.mutex);
      broker_tools->push_back(tool);
    }
    if (tool == "__tavrin.desktop_denial") co_return json{{"error", "the user took the desktop back"}};
    co_return json::object();
  };
  world.computer_use = access;
  world.start(script({started("th-new"), turn_started("th-new", "t1"), answered("th-new", "t1", "done")}));
  ChatTurnRequest request = unattended_chat_turn_request(UnattendedTurnRequest{
      .thread_id = "chat-1", .run_key = "chat-1", .workspace = world.temp.path() / "work", .prompt = "tidy up",
      .routing_target = std::nullopt, .require_idle = false});
  ChatTurnResult outcome = world.turn(std::move(request));
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->failure, "Computer Use could not complete: the user took the desktop back");
  std::lock_guard lock(world.mutex);
  ASSERT_FALSE(broker_tools->empty());
  EXPECT_EQ(broker_tools->front(), "__tavrin.begin_session");
  EXPECT_NE(std::find(broker_tools->begin(), broker_tools->end(), "__tavrin.desktop_denial"), broker_tools->end());
}

json user_item(const std::string& text) {
  return {{"type", "userMessage"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}
json agent_item(const std::string& text) { return {{"type", "agentMessage"}, {"text", text}}; }

TEST(ChatTurn, ARefusedResumedHistoryIsRetriedOnceInAFreshThread) {
  const json earlier = json::array(
      {{{"id", "a"}, {"items", json::array({user_item("q1"), agent_item("a1")})}},
       {{"id", "b"},
        {"items", json::array({{{"type", "userMessage"},
                                {"content", json::array({{{"type", "text"}, {"text", "<current_time>now</current_time>"}},
                                                         {{"type", "text"}, {"text", "q2"}}})}},
                               agent_item("a2")})}}});
  const auto history_with = [&](json refused_items) {
    json turns = earlier;
    turns.push_back({{"id", "t1"}, {"items", std::move(refused_items)}});
    return json{{"expect", "thread/read"},
                {"params", {{"threadId", "th-old"}, {"includeTurns", true}}},
                {"result", {{"thread", {{"turns", std::move(turns)}}}}}};
  };
  const json first_attempt = script({resumed("th-old"), turn_started("th-old", "t1"), refused_by_provider("th-old", "t1")});
  struct Case {
    const char* name;
    json steps;
    TurnStatus status;
    std::string types;
    std::string mapped;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"reseeded and answered",
       script({first_attempt, history_with(json::array({user_item("hello")})), started("th-new"),
               turn_started("th-new", "t2"), answered("th-new", "t2", "hi")}),
       TurnStatus::completed, "data-history-reseeded text-start text-delta finish-step finish ", "th-new", {"th-new"}},
      {"a refused turn that recorded more keeps the old thread",
       script({first_attempt, history_with(json::array({user_item("hello"), {{"type", "reasoning"}}}))}),
       TurnStatus::failed, "error finish ", "th-old", {}},
      {"a retry refused again moves the chat back",
       script({first_attempt, history_with(json::array({user_item("hello")})), started("th-new"),
               turn_started("th-new", "t2"), refused_by_provider("th-new", "t2")}),
       TurnStatus::failed, "error finish ", "th-old", {"th-new", "th-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatWorld world;
    world.mapping["chat-1"] = "th-old";
    world.start(c.steps);
    ChatTurnResult outcome = world.turn(world.request());
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(world.sink.types(), c.types);
    EXPECT_EQ(world.mapping["chat-1"], c.mapped);
    EXPECT_EQ(world.mapping_writes, c.writes);
    if (c.status == TurnStatus::completed) {
      auto texts = world.last_turn_texts();
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_EQ(texts[1], "User: q1\n\nAssistant: a1\n\nUser: q2\n\nAssistant: a2\n\nUser: hello");
    }
  }

  ChatWorld fresh;  // a thread started for this turn knows the whole chat already: nothing to recover
  fresh.start(script({started("th-new"), turn_started("th-new", "t1"), refused_by_provider("th-new", "t1")}));
  ChatTurnResult outcome = fresh.turn(fresh.request());
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, TurnStatus::failed);
  EXPECT_EQ(fresh.methods(), "thread/start turn/start ");
}

TEST(ChatTurn, RefusedHistoryHelpers) {
  const auto outcome = [](TurnStatus status, std::optional<std::string> failure) {
    return turn::TurnOutcome{.failure = std::move(failure), .status = status};
  };
  const std::string refusal = R"({"error":{"code":"invalid_request","message":"bad"}})";
  EXPECT_TRUE(provider_refused_history(outcome(TurnStatus::failed, refusal), false));
  EXPECT_FALSE(provider_refused_history(outcome(TurnStatus::failed, refusal), true)) << "something was shown";
  EXPECT_FALSE(provider_refused_history(outcome(TurnStatus::completed, refusal), false));
  EXPECT_FALSE(provider_refused_history(outcome(TurnStatus::failed, R"({"error":{"code":"rate_limited"}})"), false));
  EXPECT_FALSE(provider_refused_history(outcome(TurnStatus::failed, "invalid_request"), false));

  EXPECT_EQ(refused_turn_history(json::array(), "t1").error().what(), "its history does not hold the refused turn");
  EXPECT_EQ(refused_turn_history(json::array({{{"id", "t1"}}}), "t1").error().what(),
            "its history does not list the refused turn's items");

  const json messages = json::array({{{"role", "user"}, {"content", "one"}}, {{"role", "assistant"}, {"content", "two"}},
                                     {{"role", "user"}, {"content", "three"}}, {{"role", "assistant"}, {"content", "x"}}});
  const std::vector<nlohmann::ordered_json> history = {{{"role", "user"}, {"content", "h"}}};
  EXPECT_EQ(retry_messages(history, messages, true), messages);
  EXPECT_EQ(retry_messages(history, messages, false),
            json::array({{{"role", "user"}, {"content", "h"}}, {{"role", "user"}, {"content", "three"}}}));
}

// The send_message body with an app database of its own and the fake runtime behind the turn.
class ChatMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag signed_in;
    std::call_once(signed_in, [] { (void)platform::set_account_context("tester"); });
    (void)database::initialize_sqlite();
    // OpenSSL sets itself up on the first thread that asks for random bytes; that should be this one,
    // which ends in order, rather than a worker thread that lives until the process exits.
    (void)random_secret(16);
    auto path = database::app::app_database_path();
    ASSERT_TRUE(path) << path.error().what();
    auto db = run_current_thread(database::app::open_app_database_connection(*path));
    ASSERT_TRUE(db) << db.error().what();
    database.emplace(*db);
    const auto exec = [&](const std::string& sql) {
      auto done = db->connection().call_blocking([&](database::Connection& c) { return c.exec(sql); });
      ASSERT_TRUE(done) << sql << ": " << done.error().what();
    };
    exec("INSERT OR REPLACE INTO threads (id, title, created_at, last_message_at, approval_mode_id) VALUES "
         "('chat-1', '', 1, 1, 'ask-for-approval'), ('chat-legacy', '', 1, 1, NULL)");
    runtime->pending_approvals = std::make_shared<PendingApprovalRegistry>();
  }
  // The database's own thread ends with its connection, and OpenSSL's state of that thread with it.
  void TearDown() override {
    if (database) (void)database->connection().close();
  }

  Status send(ChatMessageArguments args) {
    ChatMessageServices services;
    services.runtime = runtime;
    services.database = *database;
    services.turn_services = [this](std::shared_ptr<CodexRuntimeState>) { return world.services(); };
    return run_current_thread(send_chat_message(std::move(services), std::move(args), world.sink));
  }
  static ChatMessageArguments for_thread(std::optional<std::string> thread_id) {
    ChatMessageArguments args;
    args.messages = json::array({{{"role", "user"}, {"content", "hello"}}});
    args.thread_id = std::move(thread_id);
    return args;
  }

  test::TempDir home{"tavrin-chat-message"};
  test::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "data").string()};
  std::shared_ptr<CodexRuntimeState> runtime = std::make_shared<CodexRuntimeState>();
  std::optional<database::app::AppDatabase> database;
  ChatWorld world;
};

TEST_F(ChatMessage, RefusesBeforeTheTurnWithPlainOrRenderedTexts) {
  EXPECT_EQ(send(for_thread(std::nullopt)).error().message(), "a Codex turn needs a thread id");

  auto held = begin_thread_run(runtime->runs, "chat-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(send(for_thread("chat-1")).error().message(), kRunBusyText);
  held->release();

  // A mode left NULL by an old policy and a thread id that names no chat both fail reading the mode.
  for (const char* thread : {"chat-legacy", "chat-unknown"}) {
    Status refused = send(for_thread(thread));
    ASSERT_FALSE(refused) << thread;
    json rendered = json::parse(refused.error().message(), nullptr, false);
    ASSERT_TRUE(rendered.is_object()) << refused.error().message();
    EXPECT_EQ(rendered["thread_id"], thread);
    EXPECT_TRUE(rendered["failure"].get<std::string>().starts_with(
        "Could not read action approval from SQLite. Select an approval mode and try again: "))
        << rendered["failure"];
    EXPECT_FALSE(runtime->runs.has_run(thread)) << "the run slot is free again";
  }
  {
    json rendered = json::parse(send(for_thread("chat-unknown")).error().message(), nullptr, false);
    EXPECT_EQ(rendered["failure"],
              "Could not read action approval from SQLite. Select an approval mode and try again: "
              "app sqlite call: Error(\"Query returned no rows\")");
  }
}

TEST_F(ChatMessage, RunsTheTurnUnderTheThreadsApprovalModeAndAFailedTurnFails) {
  world.start(script({started("th-new"), turn_started("th-new", "t1"),
                      note("th-new", "error", {{"turnId", "t1"}, {"error", {{"message", "quota"}}}})}));
  ChatMessageArguments args = for_thread("chat-1");
  args.model = {{"kind", "strategy"}, {"strategyId", "fast"}, {"reasoningEffort", "high"}};
  args.workspace_path = "   ";
  // A turn the runtime ended as failed is a failed request: its answer is the rendered failure.
  Status sent = send(std::move(args));
  ASSERT_FALSE(sent);
  json answered = json::parse(sent.error().message(), nullptr, false);
  EXPECT_EQ(answered["failure"], "quota") << sent.error().message();
  EXPECT_EQ(answered["turn_id"], "t1");
  EXPECT_FALSE(runtime->runs.has_run("chat-1"));

  json start;
  for (const auto& line : world.received()) {
    if (line.value("method", "") == "thread/start") start = line["params"];
  }
  EXPECT_EQ(start["approvalPolicy"], "on-request");
  EXPECT_EQ(start["approvalsReviewer"], "user");
  EXPECT_EQ(start["sandbox"], "workspace-write");
  EXPECT_EQ(start["model"], "strategy:auto");
  EXPECT_EQ(start["config"]["model_providers.tavrin.http_headers"]["x-tavrin-routing-target"], "strategy:fast");
  EXPECT_EQ(start["config"]["project_root_markers"], json::array()) << "blank workspace: the thread's own folder";

  EXPECT_EQ(world.sink.types(), "error finish ");
  ASSERT_EQ(world.sink.errors().size(), 1u);
  json rendered = json::parse(world.sink.errors()[0], nullptr, false);
  EXPECT_EQ(rendered["failure"], "quota");
  EXPECT_EQ(rendered["turn_id"], "t1");
  EXPECT_EQ(rendered["managed_workspace"], true);
}

// One failed turn is one support error: the streamed error and the command's answer name the same id,
// and the recorder keeps it once.
TEST_F(ChatMessage, AFailedTurnIsRecordedOnceUnderOneErrorId) {
  runtime->run_diagnostics = std::make_shared<turn::RunDiagnosticsRegistry>();
  std::vector<std::string> recorded;
  runtime->run_diagnostics->set_support_error_recorder([&recorded](std::string_view, std::string_view failure) {
    recorded.emplace_back(failure);
    return json{{"code", "backend"}, {"error_id", "id-" + std::to_string(recorded.size())}};
  });
  world.start(script({started("th-new"), turn_started("th-new", "t1"),
                      note("th-new", "error", {{"turnId", "t1"}, {"error", {{"message", "quota"}}}})}));
  Status sent = send(for_thread("chat-1"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(recorded, std::vector<std::string>{"quota"});
  ASSERT_EQ(world.sink.errors().size(), 1u);
  const json streamed = json::parse(world.sink.errors()[0], nullptr, false);
  const json answered = json::parse(sent.error().message(), nullptr, false);
  EXPECT_EQ(streamed["failure"]["error_id"], "id-1");
  EXPECT_EQ(answered["failure"], streamed["failure"]);
}

// The chat keeps what the answer said: a failed turn's cause stays under the thread, the pending marker
// goes once the turn is answered, and the next finished turn clears the error.
TEST_F(ChatMessage, AFailedTurnStaysUnderTheChatUntilATurnFinishes) {
  world.start(script({started("th-new"), turn_started("th-new", "t1"),
                      note("th-new", "error", {{"turnId", "t1"}, {"error", {{"message", "Could not resolve host: api.example.com"}}}}),
                      resumed("th-new"), turn_started("th-new", "t2"), answered("th-new", "t2", "hi")}));
  auto named = database->connection().call_blocking(
      [](database::Connection& c) { return c.exec("UPDATE threads SET agent_id='default'"); });
  ASSERT_TRUE(named) << named.error().what();
  const auto chat_state = [&] {
    auto state = run_current_thread(database::app::load_chat_state(*database));
    EXPECT_TRUE(state) << state.error().what();
    return state ? *state : database::app::ChatState{};
  };
  ASSERT_TRUE(run_current_thread(database::app::set_pending_turn(*database, "chat-1", true)));

  Status failed = send(for_thread("chat-1"));
  ASSERT_FALSE(failed);
  json answered_failure = json::parse(failed.error().message(), nullptr, false);
  database::app::ChatState after_failure = chat_state();
  ASSERT_TRUE(after_failure.thread_errors.contains("chat-1"));
  const std::string& stored = after_failure.thread_errors["chat-1"];
  EXPECT_EQ(json(stored), answered_failure["cause"]) << "the stored error is the answer's cause";
  EXPECT_NE(stored.find("api.example.com could not be reached"), std::string::npos) << stored;
  EXPECT_TRUE(after_failure.pending_thread_ids.empty()) << "an answered turn is not replayed after a restart";

  Status finished = send(for_thread("chat-1"));
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_FALSE(chat_state().thread_errors.contains("chat-1"));
}

// A turn the quit cut short is no answer: the chat keeps its pending marker, and no error, so that the
// message is replayed after the next start.
TEST_F(ChatMessage, ATurnEndedByTheQuitStaysPending) {
  world.start(script({started("th-new"), turn_started("th-new", "t1"), {{"exit", 0}}}));
  auto named = database->connection().call_blocking(
      [](database::Connection& c) { return c.exec("UPDATE threads SET agent_id='default'"); });
  ASSERT_TRUE(named) << named.error().what();
  ASSERT_TRUE(run_current_thread(database::app::set_pending_turn(*database, "chat-1", true)));
  {
    std::lock_guard lock(runtime->launching_mutex);
    runtime->exiting = true;
  }
  // The fake runtime ends its output after the turn started, as a runtime stopped at the exit does.
  Status cut = send(for_thread("chat-1"));
  ASSERT_FALSE(cut);
  auto state = run_current_thread(database::app::load_chat_state(*database));
  ASSERT_TRUE(state) << state.error().what();
  EXPECT_EQ(state->pending_thread_ids, std::vector<std::string>{"chat-1"});
  EXPECT_FALSE(state->thread_errors.contains("chat-1"));
}

// The program's turn services tell the instructions' Google snapshot what the secret store holds.
TEST_F(ChatMessage, TheRuntimeServicesReadTheStoredGoogleTokens) {
  const std::string gmail =
      R"({"refresh_token":"r","access_token":"a","expires_at":1,"email":"e","client_id":"c","client_secret":"s",)"
      R"("granted_scopes":"openid https://www.googleapis.com/auth/gmail.modify"})";
  Status stored = run_current_thread(database::app::AppSecretStore(*database).set_secret("auth.google.gmail", gmail));
  ASSERT_TRUE(stored) << stored.error().what();
  ASSERT_TRUE(run_current_thread(database::app::AppSecretStore(*database).set_secret("auth.google.drive", "{")));

  ChatTurnServices services = runtime_chat_turn_services(runtime, nullptr, *database);
  ASSERT_TRUE(services.google_tokens);
  const std::array<GoogleServiceStatus, 3> statuses = run_current_thread(google_service_statuses(services.google_tokens));
  EXPECT_EQ(statuses, (std::array{GoogleServiceStatus::configured, GoogleServiceStatus::not_configured,
                                  GoogleServiceStatus::unknown}));
}


// A deleted chat's turn that outlasts the deletion's wait still gives its agent thread up once it ends:
// the deletion answers at once, and the late end unloads the thread the turn was bound to.
TEST(DeletedChat, ATurnEndingAfterTheDeletionsWaitStillHasItsThreadReleased) {
  ChatWorld world;
  world.start(script({{{"expect", "thread/unsubscribe"},
                       {"params", {{"threadId", "agent-late"}}},
                       {"result", {{"status", "unsubscribed"}}}},
                      note("agent-late", "thread/closed", json::object())}));
  auto state = std::make_shared<CodexRuntimeState>();
  state->services.executor = world.runtime.executor();
  state->timings.deleted_turn_end_wait = std::chrono::milliseconds(0);
  {
    auto slot = state->app_server.try_lock();
    ASSERT_TRUE(slot);
    AppServerHandle handle;
    handle.generation = "gen-1";
    handle.client = world.client;
    **slot = std::move(handle);
  }
  std::atomic<int> interrupts = 0;
  state->runs.set_interrupt_sender([&interrupts](const TurnBinding&) -> Task<Status> {
    ++interrupts;
    co_return Status{};
  });
  std::optional<ThreadRunGuard> turn;
  {
    auto begun = begin_thread_run(state->runs, "chat-1");
    ASSERT_TRUE(begun);
    turn.emplace(std::move(*begun));
  }
  (void)bind_run_turn_now(*turn, TurnBinding{"agent-late", "turn-1", world.client, "gen-1"});

  // The chat's mapping was read before the turn made its thread: the deletion knows no agent thread.
  run_current_thread(release_deleted_chat_thread(state, "chat-1", std::nullopt));
  EXPECT_EQ(interrupts.load(), 1);
  EXPECT_TRUE(run_stop_requested(*turn));
  EXPECT_EQ(world.methods(), "");

  turn.reset();
  // The release holds the chat's run while it unloads the thread, and lets go once the thread closed.
  const auto released = [&] {
    return world.methods().find("thread/unsubscribe") != std::string::npos && !state->runs.has_run("chat-1");
  };
  const auto hang_guard = std::chrono::steady_clock::now() + kChatHangGuard;
  while (!released() && std::chrono::steady_clock::now() < hang_guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(world.methods(), "thread/unsubscribe ");
  EXPECT_FALSE(state->runs.has_run("chat-1"));
}

}  // namespace
}  // namespace tavrin::codex
