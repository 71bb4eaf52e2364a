#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/task_handle.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server_bridge_drain.hpp"
#include "mcp/server_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/rendezvous.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using server_fakes::FakeStreams;

const json kSchema = {{"type", "object"}, {"properties", json::object()}};
const json kPerRequestMeta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                              {"io.modelcontextprotocol/clientCapabilities", json::object()}};

// Tools of the fake catalogue: "echo" answers its argument "value", "fail" fails with "boom", "raw" answers
// a text that is not UTF-8, "throw" throws "tool broke", and "block"
// waits for `release` (or its cancellation) and records the order in which calls started.
struct FakeTools {
  std::mutex mutex;
  std::vector<int> started;  // the "n" argument of each block call, in start order
  std::vector<int> cancelled;
  AsyncEvent started_event;
  CancellationSignal release;
};

Task<ToolOutcome> serve_fake_tool(std::shared_ptr<FakeTools> tools, json params, CancellationSignal cancellation) {
  const std::string name = params.value("name", "");
  const json arguments = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : json::object();
  if (name == "fail") co_return fail(std::string("boom"));
  if (name == "raw") co_return json(std::string("x\xff"));  // output that is not UTF-8
  if (name == "throw") throw std::runtime_error("tool broke");
  if (name != "block") co_return arguments.value("value", json());
  const int n = arguments.value("n", 0);
  {
    std::lock_guard lock(tools->mutex);
    tools->started.push_back(n);
  }
  tools->started_event.set();
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto released = tools->release.wait();
    auto cancelled = cancellation.wait();
    (void)co_await (std::move(released) || std::move(cancelled));
  }
  if (cancellation.fired()) {
    std::lock_guard lock(tools->mutex);
    tools->cancelled.push_back(n);
  }
  co_return json("done " + std::to_string(n));
}

ServerServices fake_services(std::shared_ptr<FakeTools> tools) {
  ServerServices services;
  services.build_tool_catalog = [] {
    return std::vector<ToolDefinition>{{"scheduled.list", "Lists the scheduled tasks.", kSchema},
                                       {"web_search", "Searches the web.", json::object()}};
  };
  services.serve_tool_call = [tools](json params, CancellationSignal cancellation) {
    return serve_fake_tool(tools, std::move(params), std::move(cancellation));
  };
  services.is_read_only_tool = [](std::string_view name) { return name == "scheduled.list"; };
  // Stands in for the computer-use conversion: an outcome with "ok" becomes a call result, others do not.
  services.tool_result_content = [](std::string_view, const json& outcome) {
    if (outcome.is_object() && outcome.contains("ok")) {
      return json{{"content", json::array({{{"type", "text"}, {"text", "clicked"}}})}};
    }
    return json{{"unreadable", true}};
  };
  return services;
}

json request(int id, std::string method, json params = json()) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json tool_call(int id, std::string name, json arguments) {
  return request(id, "tools/call", {{"name", std::move(name)}, {"arguments", std::move(arguments)}});
}

// A whole server over fake streams on the test's thread; the test talks to it through `ask`.
struct ServerRun {
  FakeStreams streams;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  ServerTimings timings;
  TaskHandle server;

  ServerRun() {
    timings.end_of_input_grace = std::chrono::hours(1);
    timings.drain_after_input_end = std::chrono::hours(1);
    timings.drain_after_shutdown = std::chrono::hours(1);
  }
  Task<void> start() {
    server = spawn_with_handle(co_await boost::asio::this_coro::executor,
                               run_mcp_server(fake_services(tools), streams.reader(), streams.writer(), timings),
                               "mcp server");
  }
  Task<json> ask(json message) {
    streams.feed_json(message);
    co_return co_await streams.next_message();
  }
  Task<void> finish() {
    streams.end_input();
    co_await join();
  }
  // The handle must not outlive the test's io_context.
  Task<void> join() {
    co_await server.join();
    server = TaskHandle();
  }
};

json error_of(int id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json result_of(int id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

TEST(McpServer, HandshakeNegotiatesVersionsAndEveryRequestPassesTheProtocolChecks) {
  ServerRun run;
  const std::string missing_both =
      "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
      "io.modelcontextprotocol/clientCapabilities";
  const json descriptors =
      json::array({{{"name", "scheduled.list"},
                    {"description", "Lists the scheduled tasks."},
                    {"inputSchema", kSchema},
                    {"annotations", {{"readOnlyHint", true}}}},
                   {{"name", "web_search"}, {"description", "Searches the web."}, {"inputSchema", json::object()}}});
  json bad_version_meta = kPerRequestMeta;
  bad_version_meta["io.modelcontextprotocol/protocolVersion"] = "2030-01-01";
  json unsupported = error_of(6, -32022, "Unsupported protocol version");
  unsupported["error"]["data"] = {
      {"requested", "2030-01-01"},
      {"supported", {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}}};
  const json server_identity = {{"name", "tavrin-mcp"}, {"version", "0.2.26"}};
  auto initialize_answer = [&](int id, std::string version) {
    return result_of(
        id,
        {{"protocolVersion", version}, {"capabilities", {{"tools", json::object()}}}, {"serverInfo", server_identity}});
  };

  struct Step {
    json ask;
    json answer;
  };
  const std::vector<Step> steps = {
      {request(1, "tools/list"), error_of(1, -32602, missing_both)},
      {request(2, "ping"), result_of(2, json::object())},
      {request(3, "initialize", {{"protocolVersion", "2026-07-28"}}), initialize_answer(3, "2025-11-25")},
      {request(3, "initialize", {{"protocolVersion", "2099-01-01"}}), initialize_answer(3, "2025-11-25")},
      {request(3, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}),
       initialize_answer(3, "2025-06-18")},
      {request(4, "ping"), result_of(4, json::object())},
      {request(5, "tools/list"), result_of(5, {{"tools", descriptors}})},
      {request(5, "tools/list", {{"cursor", nullptr}}), result_of(5, {{"tools", descriptors}})},
      {request(5, "tools/list", {{"cursor", ""}}),
       error_of(5, -32602, "tools/list does not support pagination cursors")},
      {request(6, "tools/list", {{"_meta", bad_version_meta}}), unsupported},
      {request(7, "ping", {{"_meta", kPerRequestMeta}}), error_of(7, -32601, "Method not found: ping")},
      {request(8, "server/discover"), error_of(8, -32602, missing_both)},
      {request(8, "server/discover", {{"_meta", kPerRequestMeta}}),
       result_of(8, {{"supportedVersions", {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}},
                     {"capabilities", {{"tools", json::object()}}},
                     {"resultType", "complete"},
                     {"_meta", {{"io.modelcontextprotocol/serverInfo", server_identity}}}})},
      {request(9, "tools/list", {{"_meta", kPerRequestMeta}}),
       result_of(9, {{"tools", descriptors}, {"resultType", "complete"}, {"ttlMs", 0}, {"cacheScope", "private"}})},
      {request(10, "prompts/list"), error_of(10, -32601, "prompts/list")},
      {request(10, "resources/templates/list"), error_of(10, -32601, "resources/templates/list")},
      {request(10, "completion/complete"), error_of(10, -32601, "completion/complete")},
      {request(10, "tasks/get"), error_of(10, -32601, "tasks/get")},
      {request(10, "skills/list"), error_of(10, -32601, "skills/list")},
      {request(10, "foo/bar"), error_of(10, -32601, "foo/bar")},
      {tool_call(11, "echo", {{"value", "hello"}}),
       result_of(11, {{"content", {{{"type", "text"}, {"text", "hello"}}}}})},
  };
  auto logged = std::make_shared<tavrin::test::LogCapture>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .level = LogLevel::debug, .writers = {logged}}));
  std::vector<json> answers;
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    // A notification is never answered: the next answer is the first request's.
    run.streams.feed_json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    for (const Step& step : steps) answers.push_back(co_await run.ask(step.ask));
    co_await run.finish();
  }());
  shutdown_logging();
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers[i], steps[i].answer) << steps[i].ask.dump();
  const std::vector<std::string> lines = logged->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[mcp] client initialized"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[mcp] client requested a protocol version unavailable over initialize; falling back to a "
                       "supported version (requested 2099-01-01, chosen 2025-11-25)"),
            1)
      << ::testing::PrintToString(lines);
}

TEST(McpServer, APerRequestClientNeedsMetaOnEveryRequestUntilItInitializes) {
  ServerRun run;
  const std::vector<json> asks = {request(1, "tools/list", {{"_meta", kPerRequestMeta}}), request(2, "ping"),
                                  request(3, "initialize", {{"protocolVersion", "2025-03-26"}}),
                                  request(4, "tools/list")};
  std::vector<json> answers;
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    for (const json& ask : asks) answers.push_back(co_await run.ask(ask));
    co_await run.finish();
  }());
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["result"]["cacheScope"], "private");
  // The first such request switched the connection into per-request mode: a bare ping is checked now.
  EXPECT_EQ(answers[1]["error"]["code"], -32602);
  EXPECT_EQ(answers[3]["result"].size(), 1u) << answers[3].dump();
}

TEST(McpServer, ToolOutcomesBecomeCallResults) {
  ProtocolHandler handler(fake_services(std::make_shared<FakeTools>()));
  auto text_result = [](std::string text) {
    return json{{"content", {{{"type", "text"}, {"text", std::move(text)}}}}, {"resultType", "complete"}};
  };
  auto error_result = [](std::string text) {
    return json{
        {"content", {{{"type", "text"}, {"text", "Error: " + text}}}}, {"isError", true}, {"resultType", "complete"}};
  };
  const json integration_result = {{"content", {{{"type", "text"}, {"text", "sent"}}}},
                                   {"structuredContent", {{"id", 7}}}};
  json integration_answer = integration_result;
  integration_answer["resultType"] = "complete";
  struct Case {
    std::string name;
    ToolOutcome outcome;
    json result;
  };
  const std::vector<Case> cases = {
      {"web_search", json("hello"), text_result("hello")},
      {"web_search", json{{"a", 1}}, text_result("{\n  \"a\": 1\n}")},
      {"web_search", fail(std::string("boom")), error_result("boom")},
      // Bytes that are not UTF-8 in a tool's own output must not cost the call its answer.
      {"web_search", json{{"a", "x\xff"}}, text_result("{\n  \"a\": \"x\xef\xbf\xbd\"\n}")},
      {"integrations.call", integration_result, integration_answer},
      {"integrations.call", json{{"other", 1}}, error_result("Invalid integration tool response")},
      {"integrations.call", json{{"content", "x"}}, error_result("Invalid integration tool response")},
      {"integrations.call", json{{"isError", true}, {"resultType", "task"}},
       error_result("Invalid integration tool response")},
      {"computer.click", json{{"ok", true}}, text_result("clicked")},
      {"computer.click", json{{"bad", true}}, error_result("Invalid Computer Use response")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler.tool_call_result(c.name, c.outcome), c.result) << c.name << " " << c.result.dump();
  }
  auto invalid = handler.tool_descriptor(ToolDefinition{"broken", "d", json::array()});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, -32603);
  EXPECT_EQ(invalid.error().message, "MCP tool broken has an invalid input schema: expected an object");
}

TEST(McpServer, ToolCallsWithoutATextNameOrWithNonObjectArgumentsAreInvalidParams) {
  ServerRun run;
  const std::vector<json> invalid = {
      request(10, "tools/call", {{"arguments", json::object()}}),
      request(11, "tools/call", {{"name", 7}}),
      request(12, "tools/call", {{"name", nullptr}}),
      request(13, "tools/call", {{"name", "echo"}, {"arguments", json::array()}}),
      request(14, "tools/call", {{"name", "echo"}, {"arguments", "{}"}}),
      request(15, "tools/call"),
  };
  const json initialize = request(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  const json null_arguments = request(16, "tools/call", {{"name", "echo"}, {"arguments", nullptr}});
  std::vector<json> answers;
  json accepted;
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    (void)co_await run.ask(initialize);
    for (const json& message : invalid) answers.push_back(co_await run.ask(message));
    accepted = co_await run.ask(null_arguments);
    co_await run.finish();
  }());
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    EXPECT_EQ(answers[i]["id"], invalid[i]["id"]) << answers[i].dump();
    EXPECT_EQ(answers[i]["error"]["code"], -32602) << answers[i].dump();
  }
  EXPECT_EQ(accepted["result"]["content"][0]["text"], "null") << "null arguments are no arguments";
  EXPECT_TRUE(run.tools->started.empty());
}

TEST(McpServer, AToolTextThatIsNotUtf8IsAnsweredWithTheBadBytesReplaced) {
  ServerRun run;
  json first;
  // Built outside the coroutine: GCC 12 refuses braced initialisers of strings inside one.
  const json initialize = request(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  const json raw = tool_call(2, "raw", json::object());
  const json echo = tool_call(3, "echo", {{"value", "after"}});
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    (void)co_await run.ask(initialize);
    // Calls answer in order, so the first answer read is the raw call's unless it was lost.
    run.streams.feed_json(raw);
    run.streams.feed_json(echo);
    first = co_await run.streams.next_message();
    co_await run.finish();
  }());
  EXPECT_EQ(first["id"], 2) << first.dump();
  EXPECT_EQ(first["result"]["content"][0]["text"], "x\xef\xbf\xbd") << first.dump();
}

TEST(McpServer, AToolThatThrowsFailsItsOwnCallAndTheNextCallStillRuns) {
  ServerRun run;
  json thrown;
  json after;
  const json initialize = request(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  const json broken = tool_call(2, "throw", json::object());
  const json echo = tool_call(3, "echo", {{"value", "after"}});
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    (void)co_await run.ask(initialize);
    thrown = co_await run.ask(broken);
    after = co_await run.ask(echo);
    co_await run.finish();
  }());
  EXPECT_EQ(thrown["result"]["content"][0]["text"], "Error: tool broke") << thrown.dump();
  EXPECT_EQ(thrown["result"]["isError"], true) << thrown.dump();
  EXPECT_EQ(after["result"]["content"][0]["text"], "after") << after.dump();
}

TEST(McpServer, ToolCallsRunOneAtATimeInOrderBehindABoundedQueue) {
  ServerRun run;
  const json initialize = request(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  std::vector<json> blocked;
  for (int n = 100; n <= 132; ++n) blocked.push_back(tool_call(n, "block", {{"n", n}}));
  const json overflow = tool_call(200, "block", {{"n", 200}});
  const json list = request(201, "tools/list");
  const json cancel_waiting = {
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 101}}}};
  const json cancel_unknown = {
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 999}}}};
  const json ping = request(202, "ping");
  const json later = tool_call(300, "echo", {{"value", "again"}});
  json refused, listed, pinged, again;
  std::vector<json> finished;
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    (void)co_await run.ask(initialize);
    run.streams.feed_json(blocked[0]);
    (void)co_await run.tools->started_event.wait();  // the worker took it: it no longer counts
    for (std::size_t i = 1; i < blocked.size(); ++i) run.streams.feed_json(blocked[i]);
    refused = co_await run.ask(overflow);
    listed = co_await run.ask(list);
    run.streams.feed_json(cancel_waiting);
    run.streams.feed_json(cancel_unknown);
    pinged = co_await run.ask(ping);  // the notifications were read before the ping
    run.tools->release.fire();
    while (finished.size() < 32) finished.push_back(co_await run.streams.next_message());
    again = co_await run.ask(later);
    co_await run.finish();
  }());
  // The queue held 32 waiting calls: the next one was refused at once, as a tool result.
  EXPECT_EQ(refused, result_of(200, {{"content",
                                      {{{"type", "text"},
                                        {"text",
                                         "Error: MCP tool queue is temporarily full; retry after "
                                         "the active tool finishes"}}}},
                                     {"isError", true}}));
  EXPECT_TRUE(listed.contains("result")) << "other requests pass the queue by";
  EXPECT_EQ(pinged, result_of(202, json::object()));
  // A call the client cancelled while it waited never started and was never answered.
  std::set<int> answered;
  for (const json& answer : finished) {
    EXPECT_FALSE(answer["result"].contains("isError")) << answer.dump();
    answered.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 32u);
  EXPECT_FALSE(answered.contains(101));
  EXPECT_EQ(run.streams.written().find("\"id\":101"), std::string::npos);
  std::vector<int> expected{100};
  for (int n = 102; n <= 132; ++n) expected.push_back(n);
  EXPECT_EQ(run.tools->started, expected);
  // With the queue empty again, a new call was admitted.
  EXPECT_EQ(again["result"]["content"][0]["text"], "again");
}

// Hands out scripted lines, then the end of input.
class ScriptedTransport final : public McpTransport {
 public:
  explicit ScriptedTransport(std::vector<json> lines) : lines_(std::move(lines)) {}
  Task<std::optional<McpMessage>> receive() override {
    if (next_ == lines_.size()) co_return std::nullopt;
    co_return McpMessage{lines_[next_++], nullptr};
  }
  Task<Status> send(json) override { co_return Status{}; }
  Task<void> close() override { co_return; }

 private:
  std::vector<json> lines_;
  std::size_t next_ = 0;
};

TEST(ToolAdmission, ASlotSubmitsOnceAndAStoppedWorkerRefusesQueuedAndNewCallsAsShuttingDown) {
  auto [queue_sender, queue_receiver] = make_bounded_queue<OneShotReceiver<ToolJob>>(kToolQueueCapacity);
  std::optional<ToolQueueReceiver> worker_side(std::move(queue_receiver));
  ToolQueueTransport transport(std::make_unique<ScriptedTransport>(std::vector<json>{
                                   tool_call(1, "echo", json::object()), request(2, "tools/list"),
                                   tool_call(3, "echo", json::object()), tool_call(4, "echo", json::object())}),
                               std::move(queue_sender));
  auto job = [] {
    auto [reply, ignored] = make_one_shot<ToolOutcome>();
    return ToolJob{json::object(), CancellationSignal(), std::move(reply)};
  };
  run_current_thread([&]() -> Task<void> {
    std::optional<McpMessage> first = co_await transport.receive();
    std::optional<McpMessage> list = co_await transport.receive();
    std::optional<McpMessage> queued = co_await transport.receive();
    EXPECT_FALSE(list->admission) << "only tools/call requests are queued";
    EXPECT_TRUE(first->admission && first->admission->slot && !first->admission->rejection);
    EXPECT_TRUE(submit_tool_job(*first->admission->slot, job()).has_value());
    auto again = submit_tool_job(*first->admission->slot, job());
    EXPECT_FALSE(again.has_value());
    if (again) co_return;
    EXPECT_EQ(again.error().code, -32603);
    EXPECT_EQ(again.error().message, "MCP tool admission was already consumed");

    worker_side.reset();  // the worker stopped with a call still queued
    auto late = submit_tool_job(*queued->admission->slot, job());
    EXPECT_FALSE(late.has_value());
    if (late) co_return;
    EXPECT_EQ(late.error().code, -32603);
    EXPECT_EQ(late.error().message, "MCP server is shutting down");
    EXPECT_FALSE(late.error().data.has_value());
    std::optional<McpMessage> after = co_await transport.receive();
    EXPECT_EQ(after->admission->rejection, "MCP server is shutting down");
    EXPECT_FALSE(after->admission->slot);
    EXPECT_FALSE(co_await transport.receive()) << "the end of input passes through";
  }());
}

// Input ends in the same turn as the call: the call's end is seen first, yet the end of input decides.
TEST(ToolWorker, AnEndOfInputTiedWithTheCallsEndDiscardsTheOutcome) {
  auto [queue_sender, queue_receiver] = make_bounded_queue<OneShotReceiver<ToolJob>>(kToolQueueCapacity);
  CancellationSignal shutdown;
  CancellationSignal input_closed = shutdown.child();
  auto [job_sender, job_receiver] = make_one_shot<ToolJob>();
  ASSERT_EQ(queue_sender.try_put(std::move(job_receiver)), PutOutcome::accepted);
  auto [reply_sender, reply_receiver] = make_one_shot<ToolOutcome>();
  const CancellationSignal call_cancellation;
  ASSERT_TRUE(job_sender.send(ToolJob{json::object(), call_cancellation, std::move(reply_sender)}));
  ServeToolCall serve = [input_closed](json, CancellationSignal) -> Task<ToolOutcome> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // Queued ahead of the worker's wake-up for the call's end.
    boost::asio::post(executor, [input_closed] { input_closed.fire(); });
    co_return ToolOutcome(json("done"));
  };
  std::optional<ToolOutcome> reply;
  run_current_thread([&]() -> Task<void> {
    co_await run_tool_worker(std::move(queue_receiver), input_closed, serve);
    reply = co_await reply_receiver.receive();
  }());
  EXPECT_FALSE(reply.has_value()) << "the outcome of a call that input outlived is discarded";
  EXPECT_TRUE(call_cancellation.fired());
}

TEST(McpServer, EndOfInputCancelsTheRunningCallAndQueuedCallsNeverStart) {
  ServerRun run;
  const json initialize = request(1, "initialize", {{"protocolVersion", "2025-06-18"}});
  const json running = tool_call(2, "block", {{"n", 2}});
  const json queued = tool_call(3, "block", {{"n", 3}});
  const json ping = request(4, "ping");
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    (void)co_await run.ask(initialize);
    run.streams.feed_json(running);
    (void)co_await run.tools->started_event.wait();
    run.streams.feed_json(queued);
    (void)co_await run.ask(ping);  // call 3 has been read and queued
    co_await run.finish();         // ends without any timer: both handlers answered before the drain
  }());
  EXPECT_EQ(run.tools->started, std::vector<int>{2});
  EXPECT_EQ(run.tools->cancelled, std::vector<int>{2});
  std::map<int, json> answers;
  std::string out = run.streams.written();
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(out.substr(start, end - start));
    answers[line["id"].get<int>()] = line;
  }
  EXPECT_EQ(answers[2], error_of(2, -32603, "Tool call cancelled"));
  EXPECT_EQ(answers[3]["result"]["content"][0]["text"], "Error: MCP server stopped");
}

TEST(McpServer, AStalledOutputShutsTheServerDownWhileInputStaysOpen) {
  ServerRun run;
  run.timings.output_stall_limit = 5ms;
  run.timings.drain_after_shutdown = 5ms;
  run.streams.output->blocked = true;
  const json ping = request(1, "ping");
  run_current_thread([&]() -> Task<void> {
    co_await run.start();
    run.streams.feed_json(ping);
    co_await run.join();  // input never ends
  }());
  EXPECT_EQ(run.streams.written(), "");
}

// A service for the bare loop: "slow" answers once `release` fires, "never" waits for its cancellation,
// anything else answers at once.
struct LoopService {
  CancellationSignal release;
  CancellationSignal never_cancelled;
};

Task<RpcResult> handle_loop_request(std::shared_ptr<LoopService> service, McpMessage message, RequestContext context) {
  const std::string method = message.method();
  if (method == "slow") co_await service->release.wait();
  if (method == "never") {
    co_await context.cancellation.wait();
    service->never_cancelled.fire();
  }
  if (method == "cancellable") co_await context.cancellation.wait();
  co_return json(method);
}

TEST(RequestLoop, DrainsAfterEndOfInputDropsCancelledAnswersAndGivesUpAtTheDeadline) {
  FakeStreams streams;
  auto service_state = std::make_shared<LoopService>();
  ServerService service;
  service.handle_request = [service_state](McpMessage message, RequestContext context) {
    return handle_loop_request(service_state, std::move(message), std::move(context));
  };
  service.handle_notification = [](McpMessage) -> Task<void> { co_return; };
  ServerTimings timings;
  timings.drain_after_input_end = 20ms;
  auto transport = std::make_shared<StdioTransport>(streams.reader(), streams.writer());
  streams.feed_json(request(1, "slow"));
  streams.feed_json(request(2, "never"));
  streams.feed_json(request(3, "cancellable"));
  streams.feed_json({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 3}}}});
  streams.end_input();
  CancellationSignal shutdown;
  QuitReason reason = run_current_thread([&]() -> Task<QuitReason> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto release_later = [](std::shared_ptr<LoopService> state) -> Task<void> {
      state->release.fire();
      co_return;
    };
    spawn(executor, release_later(service_state), "release");
    co_return co_await run_request_loop(transport, service, shutdown, timings);
  }());
  EXPECT_EQ(reason, QuitReason::closed);
  EXPECT_TRUE(service_state->never_cancelled.fired()) << "the loop cancels what is left at its end";
  EXPECT_FALSE(shutdown.fired()) << "the loop fires only its own cancellation";
  EXPECT_EQ(streams.written(), result_of(1, "slow").dump() + "\n");
}

// A request that reuses the id of one in flight is refused and not run; the call holding the id keeps its
// own cancellation and its own answer.
TEST(RequestLoop, AReusedIdInFlightIsRefusedAndTheFirstCallKeepsItsCancellation) {
  FakeStreams streams;
  auto service_state = std::make_shared<LoopService>();
  auto ran = std::make_shared<std::vector<std::string>>();
  ServerService service;
  service.handle_request = [service_state, ran](McpMessage message, RequestContext context) -> Task<RpcResult> {
    ran->push_back(message.method());
    if (message.method() == "finish") service_state->release.fire();
    co_return co_await handle_loop_request(service_state, std::move(message), std::move(context));
  };
  service.handle_notification = [](McpMessage) -> Task<void> { co_return; };
  ServerTimings timings;
  timings.drain_after_input_end = 5s;
  auto transport = std::make_shared<StdioTransport>(streams.reader(), streams.writer());
  streams.feed_json(request(5, "slow"));
  streams.feed_json(request(5, "again"));
  streams.feed_json(request(6, "cancellable"));
  streams.feed_json(request(6, "again"));
  streams.feed_json({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 6}}}});
  streams.feed_json(request(7, "finish"));
  streams.end_input();
  QuitReason reason = run_current_thread(run_request_loop(transport, service, CancellationSignal(), timings));
  EXPECT_EQ(reason, QuitReason::closed);
  std::vector<std::string> lines;
  std::istringstream written(streams.written());
  for (std::string line; std::getline(written, line);) lines.push_back(json::parse(line).dump());
  std::ranges::sort(lines);
  const RpcError refused{-32600, "Invalid request", std::nullopt};
  std::vector<std::string> expected = {response_message(5, std::unexpected(refused)).dump(),
                                       response_message(6, std::unexpected(refused)).dump(),
                                       result_of(5, "slow").dump(), result_of(7, "finish").dump()};
  std::ranges::sort(expected);
  EXPECT_EQ(lines, expected) << "the cancelled call's answer is dropped, the slow one's is written";
  std::ranges::sort(*ran);
  EXPECT_EQ(*ran, (std::vector<std::string>{"cancellable", "finish", "slow"})) << "a refused request does not run";
}

TEST(RequestLoop, RunsRequestsAtOnceOnEveryThreadOfTheRuntime) {
  // "hold" keeps its thread until "release" runs: the two requests must run at the same time, although the
  // loop itself runs on a strand.
  FakeStreams streams;
  auto meeting = std::make_shared<test::Rendezvous>();
  ServerService service;
  service.handle_request = [meeting](McpMessage message, RequestContext) -> Task<RpcResult> {
    if (message.method() == "hold") co_return json(meeting->hold() ? "released" : "never released");
    meeting->release();
    co_return json("ok");
  };
  service.handle_notification = [](McpMessage) -> Task<void> { co_return; };
  auto transport = std::make_shared<StdioTransport>(streams.reader(), streams.writer());
  streams.feed_json(request(1, "hold"));
  streams.feed_json(request(2, "release"));
  streams.end_input();
  Runtime runtime;
  runtime.start(2);
  std::promise<QuitReason> reason;
  TaskHandle loop = spawn_with_handle(
      runtime.executor(),
      [](auto transport, auto service, std::promise<QuitReason>& reason) -> Task<void> {
        ServerTimings timings;
        reason.set_value(co_await run_request_loop(transport, service, CancellationSignal(), timings));
      }(transport, service, reason),
      "request loop");
  EXPECT_EQ(reason.get_future().get(), QuitReason::closed);
  loop.join_blocking();
  runtime.stop();
  const std::string written = streams.written();
  EXPECT_NE(written.find(result_of(1, "released").dump()), std::string::npos) << written;
  EXPECT_NE(written.find(result_of(2, "ok").dump()), std::string::npos) << written;
}

TEST(BridgeDrain, WaitsForRecordedTasksUntilTheDeadlineAndEmptiesTheList) {
  BridgeBackgroundTasks tasks;
  CancellationSignal finished;
  CancellationSignal never;
  tasks.record(finished);
  tasks.record(never);
  finished.fire();
  run_current_thread(tasks.drain(5ms));                    // returns at the deadline
  run_current_thread(tasks.drain(std::chrono::hours(1)));  // the list was taken out
  SUCCEED();
}

TEST(McpMode, TheBuiltProgramServesUntilInputClosesAndNeedsAnAccountContext) {
  const std::string input = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump() + "\n" +
                            json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
                            request(2, "tools/list").dump() + "\n" + request(3, "prompts/list").dump() + "\n";
  auto served = tavrin::test::run_program(tavrin::test::built_program("Tavrin"), {"mcp"},
                                          {{"TAVRIN_PROFILE_KEY", "user_1"}}, input);
  EXPECT_EQ(served.status, 0u) << served.err;
  std::map<int, json> answers;
  for (std::size_t start = 0, end; (end = served.out.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(served.out.substr(start, end - start));
    answers[line["id"].get<int>()] = line;
  }
  ASSERT_EQ(answers.size(), 3u) << served.out;
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "tavrin-mcp");
  EXPECT_TRUE(answers[2]["result"]["tools"].is_array());
  EXPECT_EQ(answers[3], error_of(3, -32601, "prompts/list"));
  // The handshake's log records are made, but standard error keeps to the mode's own diagnostics.
  EXPECT_EQ(served.err.find("client initialized"), std::string::npos) << served.err;

  auto refused = tavrin::test::run_program(tavrin::test::built_program("Tavrin"), {"mcp"},
                                           {{"TAVRIN_PROFILE_KEY", std::nullopt}}, input);
  EXPECT_EQ(refused.status, 1u);
  EXPECT_EQ(refused.err, "Account context unavailable: Missing account context for child process\n");
  EXPECT_EQ(refused.out, "");
}

TEST(McpMode, AKeyNoProfileHasGetsNoProfileMadeWhileAnExistingProfileGetsItsDatabase) {
  tavrin::test::TempDir root("mcp-profile");
  const std::filesystem::path profiles = root.path() / "data" / "Tavrin" / "profiles";
  const std::string input = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump() + "\n" +
                            json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
                            request(2, "tools/list").dump() + "\n";
  const auto serve = [&](const std::string& key) {
    return tavrin::test::run_program(tavrin::test::built_program("Tavrin"), {"mcp"},
                                     {{"TAVRIN_PROFILE_KEY", key},
                                      {"HOME", root.path().string()},
                                      {"XDG_DATA_HOME", (root.path() / "data").string()},
                                      {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                      {"XDG_CACHE_HOME", (root.path() / "cache").string()}},
                                     input);
  };
  auto unknown = serve("nobody_here");
  EXPECT_EQ(unknown.status, 0u) << unknown.err;
  // It still serves: the tools that need the database say so when called.
  EXPECT_NE(unknown.out.find("\"tools\""), std::string::npos) << unknown.out;
  EXPECT_FALSE(std::filesystem::exists(profiles / "nobody_here"));

  std::filesystem::create_directories(profiles / "known_user");
  auto known = serve("known_user");
  EXPECT_EQ(known.status, 0u) << known.err;
  EXPECT_TRUE(std::filesystem::exists(profiles / "known_user" / "data" / "app.sqlite"));
}

// `Tavrin mcp` with its standard input and output on the two pipes' far ends; the caller keeps all four
// ends and closes them.
pid_t start_mcp_mode(const std::string& program, const int input[2], const int output[2]) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    ::close(output[0]);
    ::close(output[1]);
    ::execl(program.c_str(), program.c_str(), "mcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

TEST(McpMode, AReaderThatWentAwayEndsTheModeInOrder) {
  // The reader of the output is gone before the first answer is written: the write fails, and the mode
  // ends with status 0 instead of dying of SIGPIPE.
  tavrin::test::ScopedEnv key("TAVRIN_PROFILE_KEY", "user_1");
  const std::string program = tavrin::test::built_program("Tavrin").string();
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = start_mcp_mode(program, input, output);
  ASSERT_GE(child, 0);
  ::close(input[0]);
  ::close(output[0]);
  ::close(output[1]);
  const std::string line = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump() + "\n";
  EXPECT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(McpMode, TheStandardStreamsAreLeftBlockingAsTheyWereFound) {
  // The mode's streams share their open description with the test's own ends (as a terminal would be
  // shared with the shell): the mode must not leave them non-blocking behind it.
  tavrin::test::ScopedEnv key("TAVRIN_PROFILE_KEY", "user_1");
  const std::string program = tavrin::test::built_program("Tavrin").string();
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = start_mcp_mode(program, input, output);
  ASSERT_GE(child, 0);
  const std::string line = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump() + "\n";
  EXPECT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char answer[4096];
  EXPECT_GT(::read(output[0], answer, sizeof answer), 0) << "the mode serves before the input ends";
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::fcntl(input[0], F_GETFL) & O_NONBLOCK, 0) << "standard input left non-blocking";
  EXPECT_EQ(::fcntl(output[1], F_GETFL) & O_NONBLOCK, 0) << "standard output left non-blocking";
  ::close(input[0]);
  ::close(output[0]);
  ::close(output[1]);
}

}  // namespace
}  // namespace tavrin::mcp
