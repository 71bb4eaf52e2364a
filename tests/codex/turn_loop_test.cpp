// One agent turn against the scripted fake runtime: start, events, approvals answered by the user or
// by the unattended rule, protected tool calls, and the error paths the real runtime will not produce on
// demand (a closed pipe, a bad line, an unknown request, late events, a refused start).
#include "codex/turn/turn.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/fake_runtime.hpp"
#include "codex/turn/commands.hpp"
#include "codex/turn/pending_approvals.hpp"
#include "codex/turn/protected_tools.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex::turn {
namespace {

using nlohmann::json;

constexpr auto kTurnHangGuard = std::chrono::seconds(30);

class LoopSink : public RunChunkSink {
 public:
  void push_chunk(UiChunk chunk) override {
    std::lock_guard lock(mutex_);
    chunks_.push_back(json(chunk));
    changed_.notify_all();
  }
  void turn_started(std::string turn_id) override {
    std::lock_guard lock(mutex_);
    turns_.push_back(std::move(turn_id));
  }
  std::vector<json> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::vector<std::string> turns() const {
    std::lock_guard lock(mutex_);
    return turns_;
  }
  // The first chunk of that type, waiting for it (bounded only to stop a broken test from hanging).
  std::optional<json> wait_for(const std::string& type) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, kTurnHangGuard, [&] {
      for (const auto& chunk : chunks_) {
        if (chunk["type"] == type) {
          found = chunk;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Types in order, compact.
  std::string types() const {
    std::string out;
    for (const auto& chunk : chunks()) out += chunk["type"].get<std::string>() + " ";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> chunks_;
  std::vector<std::string> turns_;
};

class LoopRun : public TurnRun {
 public:
  bool activate_turn(const std::string& thread_id, const std::string& turn_id,
                     std::shared_ptr<AppServerClient> /*client*/) override {
    activated = thread_id + "/" + turn_id;
    return stop_requested;
  }
  CancelToken cancel_token() const override { return token; }
  Task<Status> interrupt() override {
    ++interrupts;
    token.cancel();
    co_return Status{};
  }
  bool stop_requested = false;
  CancelToken token;
  std::string activated;
  int interrupts = 0;
};

class LoopObserver : public ChannelTurnObserver {
 public:
  Task<std::optional<std::string>> on_input_dispatch(const std::string&, const std::vector<InputItem>&,
                                                     std::uint8_t flag) override {
    flags.push_back(flag);
    co_return veto;
  }
  void turn_start_failed(const std::string& error) override { start_failures.push_back(error); }
  Task<std::optional<std::string>> on_turn_started(const std::string&) override { co_return stop_reason; }
  Task<std::optional<std::string>> on_notification(const std::string& method, const nlohmann::json&) override {
    if (method == fail_on) co_return std::optional<std::string>("observer refused " + method);
    co_return std::nullopt;
  }
  std::optional<std::string> veto;
  std::optional<std::string> stop_reason;
  std::string fail_on;
  std::vector<std::uint8_t> flags;
  std::vector<std::string> start_failures;
};

using TurnResult = Result<TurnOutcome>;

Task<void> run_loop_turn(TurnContext* context, LoopSink* sink, std::shared_ptr<std::promise<TurnResult>> done) {
  Task<TurnResult> turn = start_and_follow_turn(*context, RuntimeThread{"th-1", "gpt-test"},
                                                {InputItem::make_text("hello")}, *sink, 7);
  TurnResult result = co_await std::move(turn);
  done->set_value(std::move(result));
}

json note(const std::string& method, json params) {
  params["threadId"] = "th-1";
  return {{"send", {{"method", method}, {"params", std::move(params)}}}};
}
json server_request(int id, const std::string& method, json params) {
  params["threadId"] = "th-1";
  return {{"send", {{"id", id}, {"method", method}, {"params", std::move(params)}}}};
}
json start_step(const std::string& turn_id = "turn-1") {
  return {{"expect", "turn/start"}, {"params", {{"threadId", "th-1"}}}, {"result", {{"turn", {{"id", turn_id}}}}}};
}
json completed(const std::string& status = "completed") {
  return note("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", status}}}});
}

// One fake runtime with its client, and what a turn of a chat run is given.
struct LoopWorld {
  LoopWorld() { runtime.start(2); }
  LoopWorld(const LoopWorld&) = delete;
  LoopWorld& operator=(const LoopWorld&) = delete;
  ~LoopWorld() {
    if (client) close_app_server_client(*client, "test over");
    if (child) (void)child->kill_group();
    reader.join_blocking();
  }

  void start(const json& script) {
    auto started = test_support::connect_fake_app_server(runtime.executor(), child, temp.path(), script);
    ASSERT_TRUE(started) << started.error().what();
    client = started->client;
    reader = started->reader;
    context.client = client;
    context.approvals = &registry;
    context.run = &run;
    context.run_key = "chat-1";
  }
  std::future<TurnResult> begin_turn() {
    auto done = std::make_shared<std::promise<TurnResult>>();
    std::future<TurnResult> result = done->get_future();
    spawn(runtime.executor(), run_loop_turn(&context, &sink, done), "test turn");
    return result;
  }
  TurnResult finish(std::future<TurnResult>& pending) {
    if (pending.wait_for(kTurnHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the turn hung; chunks: " << sink.types();
      if (client) close_app_server_client(*client, "hung");
      pending.wait();
    }
    return pending.get();
  }
  TurnResult turn() {
    auto pending = begin_turn();
    return finish(pending);
  }
  std::string received_text() {
    std::string out;
    for (const auto& line : test::fake_app_server_received(temp.path())) out += line + "\n";
    return out;
  }

  Runtime runtime;  // runs the client and the turn; goes last
  test::TempDir temp{"tavrin-turn-loop"};
  std::optional<platform::ChildProcess> child;
  std::shared_ptr<AppServerClient> client;
  TaskHandle reader;
  PendingApprovalRegistry registry;
  LoopRun run;
  LoopSink sink;
  TurnContext context;
};

class TurnLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<LoopWorld> world = std::make_unique<LoopWorld>();
  LoopWorld& w = *world;
};

TEST_F(TurnLoopTest, FollowsItsTurnAndTheUsersAnswer) {
  w.start(json::array({
      start_step(),
      note("turn/started", {{"turn", {{"id", "turn-1"}}}}),
      note("item/agentMessage/delta", {{"turnId", "turn-1"}, {"itemId", "m1"}, {"delta", "Hel"}}),
      note("item/agentMessage/delta", {{"turnId", "turn-0"}, {"itemId", "m0"}, {"delta", "stale"}}),
      server_request(4, "item/commandExecution/requestApproval", {{"turnId", "turn-0"}}),
      server_request(5, "item/commandExecution/requestApproval", {{"turnId", "turn-1"}, {"command", "ls"}}),
      {{"expect_answer", {{"id", 5}, {"result", {{"decision", "accept"}}}}}},
      note("serverRequest/resolved", {{"requestId", 5}}),
      {{"raw", "this is not json\n"}},
      note("item/agentMessage/delta", {{"turnId", "turn-1"}, {"itemId", "m1"}, {"delta", "lo"}}),
      note("turn/diff/updated", {{"turnId", "turn-1"}, {"diff", "diff --git a/x.md b/x.md\n+a\n"}}),
      completed(),
      note("item/agentMessage/delta", {{"turnId", "turn-1"}, {"itemId", "m1"}, {"delta", "late"}}),
  }));
  auto pending = w.begin_turn();
  auto card = w.sink.wait_for("data-approval-request");
  ASSERT_TRUE(card) << w.sink.types();
  PendingApprovalRegistry& registry = w.registry;
  std::string key = (*card)["id"];
  EXPECT_EQ((*card)["data"]["command"], "ls");
  // A choice the card does not offer is refused and sends nothing.
  EXPECT_EQ(run_current_thread(respond_to_approval(registry, {}, key, Decision::decline)).error().what(),
            "\"decline\" is not one of the choices offered for this request");
  EXPECT_EQ(run_current_thread(respond_to_user_input(registry, {}, key, json::object())).error().what(),
            "that request is not a question");
  EXPECT_TRUE(run_current_thread(respond_to_approval(registry, {}, key, Decision::accept)));
  // The runtime's resolution may already have removed the prompt: either way a second answer is refused.
  EXPECT_THAT(run_current_thread(respond_to_approval(registry, {}, key, Decision::accept)).error().what(),
              ::testing::AnyOf("that request has already been answered",
                               "that request has already been answered or is no longer pending"));

  TurnResult outcome = w.finish(pending);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Hello");
  EXPECT_EQ(outcome->turn_id, "turn-1");
  EXPECT_EQ(outcome->status, TurnStatus::completed);
  EXPECT_EQ(outcome->failure, std::nullopt);
  ASSERT_TRUE(outcome->diff);
  EXPECT_EQ((*outcome->diff)["totalAdditions"], 1);
  EXPECT_EQ(w.run.activated, "th-1/turn-1");
  EXPECT_EQ(w.sink.turns(), std::vector<std::string>{"turn-1"});
  EXPECT_EQ(w.sink.types(),
            "start start-step text-start text-delta data-approval-request data-approval-request text-delta "
            "data-turn-diff finish-step ");
  auto closed = w.sink.chunks()[5];
  EXPECT_EQ(closed["id"], key);
  EXPECT_EQ(closed["data"]["decision"], "accept");
  EXPECT_EQ(closed["data"]["resolved"], true);
  EXPECT_FALSE(registry.find(key));
  EXPECT_EQ(run_current_thread(respond_to_approval(registry, {}, key, Decision::accept)).error().what(),
            "that request has already been answered or is no longer pending");
  // The request of another turn got no answer from the turn.
  EXPECT_EQ(w.received_text().find("\"id\":4"), std::string::npos) << w.received_text();
}

TEST_F(TurnLoopTest, ErrorPathsEndTheTurnWithTheirReason) {
  struct Case {
    const char* name;
    json steps;
    std::string types;
    std::optional<std::string> failure;
    TurnStatus status;
  };
  const std::vector<Case> cases = {
      {"the runtime goes away mid-turn",
       json::array({start_step(), note("item/agentMessage/delta", {{"itemId", "m"}, {"delta", "x"}}), {{"exit", 0}}}),
       "text-start text-delta error ", "the Codex app-server stopped responding during this turn", TurnStatus::unknown},
      {"an unknown request is answered by the client and the turn goes on",
       json::array({start_step(), server_request(9, "weird/request", {{"turnId", "turn-1"}}),
                    {{"expect_answer", {{"id", 9}}}}, completed("interrupted")}),
       "finish-step ", std::nullopt, TurnStatus::interrupted},
      // Nothing of a retried error reaches the sink: an "error" chunk there would read as the turn's failure
      // to the chat and to a scheduled task's transcript, though the turn goes on and completes.
      {"a retried error shows nothing and the turn still completes",
       json::array({start_step(), note("error", {{"willRetry", true}, {"error", {{"message", "gateway unreachable"}}}}),
                    note("error", {{"willRetry", true}, {"error", {{"message", "gateway unreachable"}}}}),
                    completed()}),
       "finish-step ", std::nullopt, TurnStatus::completed},
      {"a final error fails the turn",
       json::array({start_step(), note("error", {{"error", {{"message", "quota"}}}})}), "error ", "quota",
       TurnStatus::failed},
      {"an unsupported terminal status",
       json::array({start_step(), completed("paused")}), "error ",
       "Codex ended the turn with an unsupported status: paused", TurnStatus::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopWorld fresh;
    fresh.start(c.steps);
    TurnResult outcome = fresh.turn();
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(fresh.sink.types(), c.types);
    EXPECT_EQ(outcome->failure, c.failure);
    EXPECT_EQ(outcome->status, c.status);
  }
}

TEST_F(TurnLoopTest, AStartThatFailsReportsWhy) {
  LoopObserver observer;
  w.context.observer = &observer;
  w.start(json::array({{{"expect", "turn/start"}, {"error", {{"code", -1}, {"message", "nope"}}}},
                     {{"expect", "turn/start"}, {"result", {{"turn", json::object()}}}}}));
  TurnResult refused = w.turn();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "could not start the turn: app-server error: nope (code -1)");
  TurnResult no_id = w.turn();
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().what(), "turn/start returned no turn id");
  // Only the runtime's own refusal reaches the observer.
  EXPECT_EQ(observer.start_failures, std::vector<std::string>{refused.error().what()});
  EXPECT_EQ(observer.flags, (std::vector<std::uint8_t>{7, 7}));

  observer.veto = "busy elsewhere";
  TurnResult vetoed = w.turn();
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().what(), "busy elsewhere");
}

TEST_F(TurnLoopTest, AStopRequestedBeforeTheTurnWasKnownInterruptsIt) {
  w.run.stop_requested = true;
  w.start(json::array({start_step(),
                     {{"expect", "turn/interrupt"}, {"params", {{"threadId", "th-1"}, {"turnId", "turn-1"}}},
                      {"error", {{"code", 2}, {"message", "already over"}}}},
                     completed("interrupted")}));
  TurnResult outcome = w.turn();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, TurnStatus::interrupted);
  EXPECT_EQ(outcome->failure, "could not interrupt the turn: app-server error: already over (code 2)");
  EXPECT_EQ(w.sink.types(), "error finish-step ");
}

// The broker's session around a turn, answering `__tavrin.desktop_denial` as scripted.
class LoopBroker : public TurnBrokerSession {
 public:
  Task<Result<bool>> open(const std::string& session_id, bool computer_use, bool /*require_idle*/) override {
    calls.push_back("open " + session_id);
    co_return computer_use;
  }
  void close() override { calls.push_back("close"); }
  Task<Result<nlohmann::json>> desktop_denial(const std::string& session_id) override {
    calls.push_back("denial " + session_id);
    if (!denial) co_return fail("broker gone");
    co_return *denial;
  }
  std::optional<json> denial;  // none: the call fails
  std::vector<std::string> calls;
};

TEST_F(TurnLoopTest, TheBrokersDesktopRefusalFailsOnlyAComputerUseTurnThatHadNoFailure) {
  struct Case {
    const char* name;
    bool computer_use;
    std::optional<json> denial;
    json ending;
    std::optional<std::string> failure;
    std::string calls;
  };
  const json final_error = note("error", {{"error", {{"message", "quota"}}}});
  const std::vector<Case> cases = {
      {"a refusal", true, json{{"error", "the user took the desktop back"}}, completed(),
       "Computer Use could not complete: the user took the desktop back", "open th-1,denial th-1,close,"},
      {"a null error", true, json{{"error", nullptr}}, completed(), std::nullopt, "open th-1,denial th-1,close,"},
      {"an error that is not text", true, json{{"error", 3}}, completed(), std::nullopt,
       "open th-1,denial th-1,close,"},
      {"a failed call", true, std::nullopt, completed(), std::nullopt, "open th-1,denial th-1,close,"},
      {"computer use off", false, json{{"error", "refused"}}, completed(), std::nullopt, "open th-1,close,"},
      {"the turn already failed", true, json{{"error", "refused"}}, final_error, "quota", "open th-1,close,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopWorld fresh;
    LoopBroker broker;
    broker.denial = c.denial;
    fresh.context.broker = &broker;
    fresh.context.computer_use = c.computer_use;
    fresh.start(json::array({start_step(), c.ending}));
    TurnResult outcome = fresh.turn();
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(outcome->failure, c.failure);
    std::string calls;
    for (const auto& call : broker.calls) calls += call + ",";
    EXPECT_EQ(calls, c.calls);
    // The refusal is shown as well as returned.
    std::optional<json> shown;
    for (const auto& chunk : fresh.sink.chunks()) {
      if (chunk.value("errorText", "").starts_with("Computer Use")) shown = chunk;
    }
    const bool refused = c.failure && c.failure->starts_with("Computer Use");
    ASSERT_EQ(shown.has_value(), refused) << fresh.sink.types();
    if (refused) {
      EXPECT_EQ((*shown)["errorText"], *c.failure);
    }
  }
}

TEST_F(TurnLoopTest, OnlyAStartOnAClosedConnectionReportsTheChatRuntimeBroken) {
  std::vector<std::string> reports;
  auto report = [&reports](std::string_view feature, std::string_view title, std::string_view body) {
    reports.push_back(std::string(feature) + "|" + std::string(title) + "|" + std::string(body));
  };
  {
    LoopWorld live;
    live.context.report_feature_broken = report;
    live.start(json::array({{{"expect", "turn/start"}, {"error", {{"code", -1}, {"message", "nope"}}}}}));
    ASSERT_FALSE(live.turn());
    EXPECT_TRUE(reports.empty());
  }
  LoopWorld gone;
  gone.context.report_feature_broken = report;
  gone.start(json::array({{{"exit", 0}}}));
  TurnResult refused = gone.turn();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("could not start the turn: app-server transport closed: "))
      << refused.error().what();
  EXPECT_EQ(reports, std::vector<std::string>{"chat-runtime|Tavrin chat is unavailable|The Codex runtime is not "
                                              "responding. Open Settings → System Status to check the runtime and "
                                              "reinstall it if needed."});
}

TEST_F(TurnLoopTest, AnObserversStopReasonIsTheFailureOnlyWhenNothingElseFailed) {
  for (bool loop_fails : {false, true}) {
    SCOPED_TRACE(loop_fails);
    LoopWorld fresh;
    LoopObserver observer;
    observer.stop_reason = "the conversation moved on";
    fresh.context.observer = &observer;
    fresh.start(json::array(
        {start_step(), loop_fails ? note("error", {{"error", {{"message", "quota"}}}}) : completed("interrupted")}));
    TurnResult outcome = fresh.turn();
    ASSERT_TRUE(outcome) << outcome.error().what();
    EXPECT_EQ(fresh.run.interrupts, 1);
    EXPECT_EQ(outcome->failure, loop_fails ? "quota" : "the conversation moved on");
  }
}

// An answer the runtime would reject is refused here, and the question stays open for a right one.
TEST_F(TurnLoopTest, AQuestionTakesOnlyAnswersOfTheShapeTheRuntimeReads) {
  const json questions = json::array({{{"id", "colour"}, {"question", "Which colour?"}}});
  const json good = {{"answers", {{"colour", {{"answers", {"Blue"}}}}}}};
  w.start(json::array({
      start_step(),
      server_request(6, "item/tool/requestUserInput", {{"turnId", "turn-1"}, {"questions", questions}}),
      {{"expect_answer", {{"id", 6}, {"result", good}}}},
      completed(),
  }));
  auto pending = w.begin_turn();
  auto card = w.sink.wait_for("data-user-input-request");
  ASSERT_TRUE(card) << w.sink.types();
  const std::string key = (*card)["id"];
  const std::string shape = "the answers must be an object {\"answers\": {<question id>: {\"answers\": [text, ...]}}}";
  const std::string colour = "the answer to \"colour\" must be an object {\"answers\": [text, ...]}";
  const struct {
    json answers;
    std::string error;
  } cases[] = {
      {json::array({1, 2}), shape},
      {nullptr, shape},
      {json::object(), shape},
      {{{"answers", json::array({"Blue"})}}, shape},
      {{{"answers", {{"colour", "Blue"}}}}, colour},
      {{{"answers", {{"colour", {{"answers", "Blue"}}}}}}, colour},
      {{{"answers", {{"colour", {{"answers", {1}}}}}}}, colour},
      {{{"answers", {{"size", {{"answers", {"L"}}}}}}}, "\"size\" is not one of the questions of this request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.dump());
    Status refused = run_current_thread(respond_to_user_input(w.registry, {}, key, c.answers));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), c.error);
  }
  // An answer that cannot be encoded is the client's error, not a closed transport, and sends nothing.
  const json unencodable = {{"answers", {{"colour", {{"answers", {std::string("\xff")}}}}}}};
  Status unsent = run_current_thread(respond_to_user_input(w.registry, {}, key, unencodable));
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().what().starts_with("app-server error: serialize response: ")) << unsent.error().what();
  ASSERT_TRUE(w.registry.find(key)) << "a refused answer keeps the question pending";
  Status answered = run_current_thread(respond_to_user_input(w.registry, {}, key, good));
  ASSERT_TRUE(answered) << answered.error().what();
  TurnResult outcome = w.finish(pending);
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, TurnStatus::completed);
}

TEST_F(TurnLoopTest, UnattendedRunsAnswerWithoutAsking) {
  w.context.unattended = false;
  w.start(json::array({
      start_step(),
      server_request(1, "item/tool/requestUserInput", {{"turnId", "turn-1"}, {"questions", {"why?"}}}),
      {{"expect_answer", {{"id", 1}, {"result", {{"answers", json::object()}}}}}},
      server_request(2, "item/commandExecution/requestApproval", {{"turnId", "turn-1"}}),
      {{"expect_answer", {{"id", 2}, {"result", {{"decision", "cancel"}}}}}},
      server_request(3, "mcpServer/elicitation/request",
                     {{"turnId", "turn-1"}, {"serverName", "tavrin"}, {"mode", "form"},
                      {"_meta", {{"codex_approval_kind", "mcp_tool_call"}, {"tool_name", "tavrin_recall"}}}}),
      {{"expect_answer", {{"id", 3}, {"result", {{"action", "accept"}}}}}},
      completed(),
  }));
  TurnResult outcome = w.turn();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->status, TurnStatus::completed);
  EXPECT_EQ(w.sink.types(), "finish-step ");
  EXPECT_EQ(w.registry.with_entries([](auto& entries) { return entries.size(); }), 0u);
}

TEST_F(TurnLoopTest, ProtectedToolCallsAreAnsweredInOrder) {
  const json call = {{"turnId", "turn-1"}, {"tool", "rerod_call"}, {"callId", "c1"},
                     {"arguments", {{"connection_id", "k"}, {"tool", "list"}, {"arguments", json::object()}}}};
  json other_turn = call;
  other_turn["turnId"] = "turn-0";
  auto reply = [](int id, const std::string& text) {
    return json{{"expect_answer",
                 {{"id", id},
                  {"result", {{"success", false}, {"contentItems", {{{"type", "inputText"}, {"text", text}}}}}}}}};
  };
  w.context.rerod_available = true;
  w.start(json::array({
      start_step(),
      server_request(1, "item/tool/call", other_turn),
      server_request(2, "item/tool/call", call),
      note("item/agentMessage/delta", {{"turnId", "turn-1"}, {"itemId", "m"}, {"delta", "after"}}),
      server_request(3, "item/tool/call", call),
      reply(1, "The protected tool request does not belong to this run."),
      reply(2, std::string(kProtectedActionUnavailable)),
      reply(3, "This protected tool request was already handled; it cannot be replayed."),
      completed(),
  }));
  TurnResult outcome = w.turn();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "after");
  EXPECT_EQ(w.sink.types(), "tool-input-start tool-input-available tool-output-error text-start text-delta finish-step ");
}

// Answers the commands refuse, and one that cannot reach the runtime: each leaves the request as it was.
TEST_F(TurnLoopTest, AnswersThatCannotBeGivenLeaveTheRequestPending) {
  w.start(json::array());
  const auto prompt = [&](const std::string& method, json params, bool connected) {
    ApprovalPrompt made = *build_approval_prompt(1, method, params);
    if (connected) made.connection = w.client;
    return made;
  };
  PendingApprovalRegistry& registry = w.registry;
  registry.insert("1:1", prompt("item/commandExecution/requestApproval", json::object(), false));
  registry.insert("2:1", prompt("item/tool/requestUserInput", json::object(), false));
  registry.insert("3:1", prompt("item/tool/requestUserInput", json::object(), true));
  registry.insert("4:1", prompt("item/fileChange/requestApproval", {{"threadId", "th-channel"}}, true));
  registry.insert("5:1", prompt("item/fileChange/requestApproval", {{"threadId", "th-1"}}, true));
  const std::string channel_refusal = "Use Settings → Messaging to manage this conversation.";
  ChannelOwnershipCheck channels = [&](std::string thread) -> Task<Status> {
    if (thread == "th-channel") co_return fail(channel_refusal);
    co_return Status{};
  };
  const auto approve = [&](const char* key, Decision decision) {
    Status answered = run_current_thread(respond_to_approval(registry, channels, key, decision));
    return answered ? std::string("ok") : answered.error().what();
  };
  const auto answer = [&](const char* key) {
    Status answered = run_current_thread(respond_to_user_input(registry, channels, key,
                                                               {{"answers", {{"q", {{"answers", {"yes"}}}}}}}));
    return answered ? std::string("ok") : answered.error().what();
  };

  EXPECT_EQ(approve("1:1", Decision::accept), "that request is no longer connected");
  EXPECT_EQ(answer("2:1"), "that question is no longer connected");
  for (Decision decision : {Decision::accept, Decision::accept_for_session, Decision::accept_always, Decision::decline,
                            Decision::cancel}) {
    EXPECT_EQ(approve("3:1", decision),
              "\"" + std::string(decision_name(decision)) + "\" is not one of the choices offered for this request");
  }
  EXPECT_EQ(approve("4:1", Decision::accept), channel_refusal);
  EXPECT_EQ(answer("4:1"), channel_refusal) << "the channel check comes before the kind of request";

  close_app_server_client(*w.client, "gone");
  EXPECT_EQ(approve("5:1", Decision::accept), "app-server transport closed: writer closed");
  EXPECT_EQ(answer("3:1"), "app-server transport closed: writer closed");
  for (const char* key : {"1:1", "2:1", "3:1", "4:1", "5:1"}) {
    std::optional<ApprovalPrompt> kept = registry.find(key);
    ASSERT_TRUE(kept) << key;
    EXPECT_FALSE(kept->payload.contains("decision")) << key;
  }
}

// Runs until its call is cancelled, however long the turn goes on.
Task<Result<json>> run_until_cancelled(ProtectedCallContext context, RerodArguments /*arguments*/) {
  AsyncEvent cancelled;
  auto wake = [cancelled] { cancelled.set(); };
  std::stop_callback<decltype(wake)> on_cancel(context.cancel.stop_token(), wake);
  while (!context.cancel.cancelled()) (void)co_await cancelled.wait();
  co_return json::object();
}

TEST_F(TurnLoopTest, TheTurnsEndCancelsAProtectedCallStillRunningAndTheEventsMeanwhileFollowIt) {
  const json call = {{"turnId", "turn-1"}, {"tool", "rerod_call"}, {"callId", "c1"},
                     {"arguments", {{"connection_id", "k"}, {"tool", "list"}, {"arguments", json::object()}}}};
  json second = call;
  second["callId"] = "c2";
  const std::string cancelled =
      "The run was cancelled. A submitted action may have completed; do not resend automatically.";
  auto reply = [](int id, const std::string& text) {
    return json{{"expect_answer",
                 {{"id", id},
                  {"result", {{"success", false}, {"contentItems", {{{"type", "inputText"}, {"text", text}}}}}}}}};
  };
  w.context.protected_actions = run_until_cancelled;
  w.context.rerod_available = true;
  // The second call waits behind the first and is answered after it; the turn's end has closed the turn to
  // protected calls by then.
  w.start(json::array({
      start_step(),
      server_request(2, "item/tool/call", call),
      server_request(3, "item/tool/call", second),
      note("item/agentMessage/delta", {{"turnId", "turn-1"}, {"itemId", "m"}, {"delta", "after"}}),
      completed(),
      reply(2, cancelled),
      reply(3, "Rerod is unavailable for this run."),
  }));
  TurnResult outcome = w.turn();
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "after") << "the delta that came during the call is still handled";
  EXPECT_EQ(w.sink.types(), "tool-input-start tool-input-available tool-output-error text-start text-delta finish-step ");
  std::optional<json> ended = w.sink.wait_for("tool-output-error");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["errorText"], cancelled);
  EXPECT_EQ(outcome->failure, std::nullopt) << "both replies were written";
}

class BrokenObserver : public LoopObserver {
 public:
  Task<std::optional<std::string>> on_notification(const std::string& method, const nlohmann::json&) override {
    if (!method.empty()) throw std::runtime_error("observer broke on " + method);
    co_return std::nullopt;
  }
};

Task<void> follow_until_thrown(TurnContext* context, LoopSink* sink, AppServerEventReceiver events,
                               std::shared_ptr<ProtectedTurnContext> protected_context,
                               std::shared_ptr<std::promise<std::string>> thrown) {
  std::string what;
  try {
    Task<TurnLoopResult> following =
        follow_turn_events(*context, "th-1", "turn-1", std::move(events), *sink, std::move(protected_context));
    (void)co_await std::move(following);
  } catch (const std::exception& error) {
    what = error.what();
  }
  thrown->set_value(what);
}

TEST_F(TurnLoopTest, ALoopLeftByAnExceptionStillEndsTheTurnsProtectedCalls) {
  w.start(json::array({note("thread/status/changed", json::object())}));
  BrokenObserver observer;
  w.context.observer = &observer;
  auto protected_context = std::make_shared<ProtectedTurnContext>("chat-1", "th-1", "turn-1", CancelToken{}, true,
                                                                  false, ProtectedActionRunner{});
  AppServerEventReceiver events = subscribe_thread_events(*w.client, "th-1");
  auto thrown = std::make_shared<std::promise<std::string>>();
  std::future<std::string> what = thrown->get_future();
  spawn(w.runtime.executor(), follow_until_thrown(&w.context, &w.sink, std::move(events), protected_context, thrown),
        "test loop");
  ASSERT_EQ(what.wait_for(kTurnHangGuard), std::future_status::ready);
  EXPECT_EQ(what.get(), "observer broke on thread/status/changed");
  EXPECT_TRUE(protected_context->cancel.token().cancelled()) << "later protected calls of the turn are refused";
}
}  // namespace
}  // namespace tavrin::codex::turn
