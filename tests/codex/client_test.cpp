// The app-server JSON-RPC client against the scripted fake runtime.
#include "codex/app_server/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

using nlohmann::json;
using test::TempDir;

constexpr auto kHangGuard = std::chrono::seconds(30);

Task<void> store_wait_request(std::shared_ptr<AppServerClient> client, std::optional<AppServerResult<json>>* out) {
  auto call = app_server_request(*client, "wait", nullptr);
  out->emplace(co_await std::move(call));
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { runtime.start(1); }

  Runtime runtime;  // reads the client's pipes; goes last
  TempDir temp;
  std::optional<platform::ChildProcess> child;
  std::shared_ptr<AppServerClient> client;
  TaskHandle reader;

  void start(const json& script, AppServerClientOptions options = {}) {
    auto started_child = test::start_fake_app_server(temp.path(), script);
    ASSERT_TRUE(started_child) << started_child.error().what();
    child.emplace(std::move(*started_child));
    auto started = start_app_server_client(runtime.executor(), std::move(child->stdout_pipe()),
                                           std::move(child->stdin_pipe()), "gen-1", std::move(options));
    client = started.client;
    reader = started.reader;
  }
  void TearDown() override {
    if (client) close_app_server_client(*client, "test over");
    if (child) (void)child->kill_group();
    reader.join_blocking();
  }

  AppServerResult<json> request(std::string method, json params = nullptr) {
    auto result = run_current_thread(with_timeout(app_server_request(*client, std::move(method), std::move(params)), kHangGuard));
    if (!result) {
      ADD_FAILURE() << "request hung";
      return std::unexpected(AppServerCallError::closed("hung"));
    }
    return std::move(*result);
  }
  std::optional<AppServerEvent> next(AppServerEventReceiver& events) {
    auto event = run_current_thread(with_timeout(events.next(), kHangGuard));
    if (!event) {
      ADD_FAILURE() << "no event came";
      return std::nullopt;
    }
    return std::move(*event);
  }
  // Waits for the fake's exit (its script ran through).
  uint32_t fake_exit() {
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard));
    EXPECT_TRUE(status.has_value());
    return status.value_or(99);
  }
  std::vector<std::string> received() { return test::fake_app_server_received(temp.path()); }
};

TEST_F(ClientTest, WritesCompactOrderedLinesAndNumbersRequestsFromZero) {
  start(json::array({
      {{"expect", "initialize"}, {"result", {{"userAgent", "x"}}}},
      {{"expect_notification", "initialized"}},
      {{"expect", "thread/read"}, {"result", nullptr}},
      {{"exit", 0}},
  }));
  json params = {{"clientInfo", {{"name", "tavrin"}}}, {"capabilities", {{"experimentalApi", true}}}};
  auto reply = request("initialize", params);
  ASSERT_TRUE(reply) << call_error_text(reply.error());
  EXPECT_EQ(*reply, json({{"userAgent", "x"}}));
  ASSERT_TRUE(notify_app_server(*client, "initialized", json::object()));
  auto read = request("thread/read");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->is_null());
  EXPECT_EQ(fake_exit(), 0u);
  const std::vector<std::string> expected = {
      R"({"id":0,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"tavrin"}}})",
      R"({"method":"initialized","params":{}})",
      R"({"id":1,"method":"thread/read","params":null})",
  };
  EXPECT_EQ(received(), expected);

  // The child is gone: a later request fails at once, and still takes its id.
  auto late = request("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(call_error_text(late.error()), "app-server transport closed: app-server closed its output");
  EXPECT_TRUE(app_server_client_closed(*client));
}

TEST_F(ClientTest, RepliesAndBadLines) {
  // Each request is answered by the raw lines given, then by a plain result that ends the wait of the
  // requests whose bad replies were skipped.
  struct Case {
    std::string name;
    std::string raw;  // written before the real reply; "%ID%" is the request's id
    std::optional<std::string> error_text;
    json result;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"error wins", R"({"id":%ID%,"result":1,"error":{"code":-1,"message":"boom"}})", "app-server error: boom (code -1)",
       nullptr, ""},
      {"neither", R"({"id":%ID%})", std::nullopt, nullptr, ""},
      {"jsonrpc ignored", R"({"jsonrpc":"2.0","id":%ID%,"result":[1]})", std::nullopt, json::array({1}), ""},
      {"text id", "{\"id\":\"%ID%\",\"result\":1}\n{\"id\":%ID%,\"result\":2}", std::nullopt, 2,
       "codex::app_server: response with non-integer id ignored"},
      {"fraction id", "{\"id\":%ID%.0,\"result\":1}\n{\"id\":%ID%,\"result\":3}", std::nullopt, 3,
       "codex::app_server: response with non-integer id ignored"},
      {"error without code", "{\"id\":%ID%,\"error\":{\"message\":\"m\"}}\n{\"id\":%ID%,\"result\":4}", std::nullopt, 4,
       "codex::app_server: bad JSON line skipped: "},
      {"duplicate member", "{\"id\":%ID%,\"id\":%ID%}\n{\"id\":%ID%,\"result\":5}", std::nullopt, 5,
       "codex::app_server: bad JSON line skipped: "},
      {"unclassifiable and blank", "  \n{\"result\":1}\n{\"id\":%ID%,\"result\":6}", std::nullopt, 6,
       "codex::app_server: unclassifiable line skipped"},
      {"unknown id", "{\"id\":999,\"result\":1}\n{\"id\":%ID%,\"result\":7}", std::nullopt, 7,
       "codex::app_server: reply to unknown request id 999"},
  };
  json script = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string raw = cases[i].raw;
    for (auto at = raw.find("%ID%"); at != std::string::npos; at = raw.find("%ID%")) raw.replace(at, 4, std::to_string(i));
    script.push_back({{"expect", cases[i].name}, {"reply", false}});
    script.push_back({{"raw", raw + "\n"}});
  }
  start(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    auto reply = request(c.name);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.error_text) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, AppServerCallError::Kind::rpc);
      EXPECT_EQ(call_error_text(reply.error()), *c.error_text);
    } else {
      ASSERT_TRUE(reply) << call_error_text(reply.error());
      EXPECT_EQ(*reply, c.result);
    }
    if (c.log.empty()) {
      EXPECT_EQ(err.find("codex::app_server"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
  }
}

// The child's output may end on a line without its line feed: that line is read all the same.
TEST_F(ClientTest, ALastLineWithoutItsLineFeedIsStillRead) {
  start(json::array({
      {{"expect", "last"}, {"reply", false}},
      {{"raw", "{\"id\":0,\"result\":\"tail\"}"}},
      {{"exit", 0}},
  }));
  auto reply = request("last");
  ASSERT_TRUE(reply) << call_error_text(reply.error());
  EXPECT_EQ(*reply, json("tail"));
  EXPECT_EQ(fake_exit(), 0u);
}

// A caller that stops waiting leaves its request pending: the late reply is taken and dropped quietly.
TEST_F(ClientTest, AReplyToAnAbandonedRequestIsDroppedQuietly) {
  start(json::array({
      {{"expect", "slow"}, {"reply", false}},
      {{"expect", "go"}, {"reply", false}},
      {{"raw", "{\"id\":0,\"result\":1}\n{\"id\":1,\"result\":2}\n"}},
  }));
  auto abandoned = run_current_thread(with_timeout(app_server_request(*client, "slow", nullptr), std::chrono::milliseconds(1)));
  ASSERT_FALSE(abandoned);
  testing::internal::CaptureStderr();
  auto reply = request("go");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << call_error_text(reply.error());
  EXPECT_EQ(*reply, json(2));
  EXPECT_EQ(err.find("unknown request id"), std::string::npos) << err;
}

TEST_F(ClientTest, EventsWaitForTheirThreadAndKeepTheirOrder) {
  AppServerClientOptions options;
  options.max_orphan_events_per_thread = 3;
  options.max_orphan_events_total = 5;
  json script = json::array({{{"expect", "go"}, {"reply", false}}});
  for (int i = 0; i < 4; ++i) {
    script.push_back({{"send", {{"method", "item/started"}, {"params", {{"threadId", "a"}, {"n", i}}}}}});
  }
  for (int i = 0; i < 3; ++i) {
    script.push_back({{"send", {{"method", "item/started"}, {"params", {{"threadId", "b"}, {"n", i}}}}}});
  }
  script.push_back({{"send", {{"method", "configWarning"}, {"params", {{"summary", "s"}}}}}});
  script.push_back({{"raw", "{\"id\":0,\"result\":null}\n"}});
  script.push_back({{"expect", "again"}, {"reply", false}});
  script.push_back({{"send", {{"method", "late"}, {"params", {{"threadId", "a"}}}}}});
  script.push_back({{"send", {{"method", "gone"}, {"params", {{"threadId", "b"}}}}}});
  script.push_back({{"send", {{"method", "unrouted"}, {"params", {{"threadId", 5}}}}}});
  script.push_back({{"raw", "{\"id\":1,\"result\":null}\n"}});
  start(script, options);
  AppServerEventReceiver unrouted = subscribe_unrouted_events(*client);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(request("go"));
  const std::string err = testing::internal::GetCapturedStderr();
  // Thread a keeps its first three; thread b gets two before the total of five is reached.
  EXPECT_NE(err.find("codex::app_server: orphan buffer full; dropping event"), std::string::npos);

  AppServerEventReceiver a = subscribe_thread_events(*client, "a");
  for (int i = 0; i < 3; ++i) {
    auto event = a.try_next();
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->is_request());
    EXPECT_EQ(event->params()["n"], i);
  }
  EXPECT_FALSE(a.try_next());
  unsubscribe_thread_events(*client, "b");  // discards b's two
  auto warning = next(unrouted);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->method(), "configWarning");

  // A second subscription ends the first one's stream.
  AppServerEventReceiver b = subscribe_thread_events(*client, "b");
  EXPECT_FALSE(b.try_next());
  AppServerEventReceiver a2 = subscribe_thread_events(*client, "a");
  EXPECT_TRUE(a.finished());

  ASSERT_TRUE(request("again"));
  auto late = next(a2);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->method(), "late");
  EXPECT_EQ(late->thread_id(), "a");
  auto gone = next(b);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->method(), "gone");
  auto other = next(unrouted);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->method(), "unrouted");

  // Closing ends every stream.
  close_app_server_client(*client, "done");
  EXPECT_FALSE(next(a2));
  EXPECT_FALSE(next(unrouted));
}

// A listener that went without unsubscribing loses the event that found it gone; the thread's later
// events wait for the next subscriber.
TEST_F(ClientTest, AnEventForAListenerThatWentIsDroppedAndTheNextOnesWait) {
  json script = json::array({{{"expect", "go"}, {"reply", false}}});
  script.push_back({{"send", {{"method", "first"}, {"params", {{"threadId", "a"}}}}}});
  script.push_back({{"send", {{"method", "second"}, {"params", {{"threadId", "a"}}}}}});
  script.push_back({{"raw", "{\"id\":0,\"result\":null}\n"}});
  start(script);
  std::optional<AppServerEventReceiver> gone(subscribe_thread_events(*client, "a"));
  gone.reset();
  ASSERT_TRUE(request("go"));
  AppServerEventReceiver again = subscribe_thread_events(*client, "a");
  auto event = again.try_next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method(), "second");
  EXPECT_FALSE(again.try_next());
}

TEST_F(ClientTest, RuntimeRequestsNobodyHandlesAreAnsweredAtOnce) {
  start(json::array({
      {{"send", {{"id", 0}, {"method", "currentTime/read"}, {"params", {{"threadId", "t"}}}}}},
      {{"expect_answer", {{"id", 0}}}},
      {{"send", {{"id", "x-1"}, {"method", "account/chatgptAuthTokens/refresh"}, {"params", {{"threadId", "t"}}}}}},
      {{"expect_answer", {{"id", "x-1"}, {"error", {{"code", -32601}, {"message", "unsupported request account/chatgptAuthTokens/refresh"}}}}}},
      {{"send", {{"id", 7}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"threadId", "t"}}}}}},
      {{"expect_answer", {{"id", 7}, {"result", {{"decision", "accept"}}}}}},
      {{"send", {{"id", "s"}, {"method", "item/tool/requestUserInput"}, {"params", {{"threadId", "t"}}}}}},
      {{"expect_answer", {{"id", "s"}, {"result", {{"answers", json::object()}}}}}},
      {{"exit", 0}},
  }));
  AppServerEventReceiver events = subscribe_thread_events(*client, "t");
  auto approval = next(events);
  ASSERT_TRUE(approval);
  EXPECT_TRUE(approval->is_request());
  EXPECT_EQ(approval->method(), "item/commandExecution/requestApproval");
  EXPECT_EQ(approval->id(), 7);
  ASSERT_TRUE(respond_to_app_server(*client, approval->id(), json{{"decision", "accept"}}));
  auto question = next(events);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->id(), "s");
  ASSERT_TRUE(respond_to_app_server(*client, question->id(), json{{"answers", json::object()}}));
  EXPECT_EQ(fake_exit(), 0u);
  const auto lines = received();
  ASSERT_EQ(lines.size(), 4u);
  const json time_answer = json::parse(lines[0]);
  EXPECT_TRUE(time_answer["result"]["currentTimeAt"].is_number_integer());
  EXPECT_EQ(lines[2], R"({"id":7,"result":{"decision":"accept"}})");
  EXPECT_EQ(lines[3], R"({"id":"s","result":{"answers":{}}})");
}

TEST_F(ClientTest, ClosingFailsWaitingCallersWithTheFirstReason) {
  struct Case {
    std::string name;
    json script;
    std::optional<std::string> close_with;
    AppServerClientOptions options = {};
    std::string reason;
  };
  AppServerClientOptions small_lines;
  small_lines.max_line_bytes = 100;
  AppServerClientOptions small_queue;
  small_queue.max_queued_input = 8;
  const std::vector<Case> cases = {
      {"output ends", json::array({{{"expect", "wait"}, {"reply", false}}, {{"exit", 0}}}), std::nullopt, {},
       "app-server closed its output"},
      {"closed by the host", json::array({{{"expect", "wait"}, {"reply", false}}, {{"wait_eof", true}}}),
       "native handshake failed", {}, "native handshake failed"},
      {"line too long", json::array({{{"expect", "wait"}, {"reply", false}}, {{"raw", std::string(300, 'x')}}}),
       std::nullopt, small_lines, "app-server read failed: line longer than 100 bytes"},
      {"input not taken", json::array({{{"wait_eof", true}}}), std::nullopt, small_queue,
       "the app server stopped reading its input"},
      {"not UTF-8", json::array({{{"expect", "wait"}, {"reply", false}}, {{"raw_hex", "7b226d6574686f64223a22ff227d0a"}}}),
       std::nullopt, {}, "app-server read failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto fake = test::start_fake_app_server(folder.path(), c.script);
    ASSERT_TRUE(fake);
    auto started = start_app_server_client(runtime.executor(), std::move(fake->stdout_pipe()),
                                           std::move(fake->stdin_pipe()), "g", c.options);
    // The request is under way before the host closes.
    std::optional<AppServerResult<json>> result;
    TaskHandle call = spawn_with_handle(runtime.executor(), store_wait_request(started.client, &result));
    if (c.close_with) {
      EXPECT_TRUE(test::eventually([&] { return !test::fake_app_server_received(folder.path()).empty(); }))
          << "the request never reached the host";
      close_app_server_client(*started.client, *c.close_with);
      close_app_server_client(*started.client, "second reason");
    }
    call.join_blocking();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().reason, c.reason);
    auto later = run_current_thread(app_server_request(*started.client, "later", nullptr));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().reason, c.reason);
    EXPECT_EQ(app_server_closing_reason(*started.client), c.reason);
    // Notifications and answers do not look at the reason: the writer has gone.
    const Status notified = notify_app_server(*started.client, "later", json::object());
    ASSERT_FALSE(notified);
    EXPECT_EQ(notified.error().what(), "writer closed");
    const Status answered = respond_to_app_server(*started.client, json(7), json::object());
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().what(), "writer closed");
    (void)fake->kill_group();
    started.reader.join_blocking();
  }
}

}  // namespace
}  // namespace tavrin::codex
