#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp_test_account.hpp"
#include "core/runtime.hpp"
#include "cua/agent_tool_host.hpp"
#include "cua/broker.hpp"
#include "fakes/fake_broker.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/workflow_tools.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

std::string process_key() { return "mcp:" + std::to_string(::getpid()); }

std::string unknown(const std::string& name) { return "Unknown tool: " + name; }

TEST(ToolCallSessionKey, MetaGivesTheKeyOrTheProcessFallback) {
  const std::vector<std::pair<std::optional<json>, std::string>> cases = {
      {json{{"threadId", "t-1"}, {"sessionId", "s-1"}}, "t-1"},
      {json{{"threadId", 42}, {"sessionId", "s-1"}}, "s-1"},
      {json{{"threadId", "   "}, {"sessionId", "s-1"}}, process_key()},
      {json{{"threadId", "t\n1"}}, process_key()},
      {json{{"threadId", "t\xc2\x85" "1"}}, process_key()},
      {json{{"threadId", "\xe2\x80\x83"}}, process_key()},
      {json{{"threadId", " t-1 "}}, " t-1 "},
      {json{{"sessionId", "s-1"}}, "s-1"},
      {json{{"ThreadId", "t-1"}}, process_key()},
      {json::object(), process_key()},
      {json::array(), process_key()},
      {std::nullopt, process_key()}};
  for (const auto& [meta, key] : cases) EXPECT_EQ(tool_call_thread_key(meta), key) << (meta ? meta->dump() : "none");
  EXPECT_EQ(current_session_key(), process_key());
}

TEST(ToolDispatchTable, EveryListedToolHasARowAndEveryRowIsListedOrNamed) {
  test::ScopedEnv bridge("TAVRIN_BRIDGE_PORT", "41999");
  std::set<std::string> listed;
  for (const ToolDefinition& tool : build_tool_catalog()) {
    listed.insert(tool.name);
    if (tool.name.starts_with("cua.")) continue;  // never dispatched: the workflow handler takes them
    const ToolRoute* route = find_tool_route(tool.name);
    ASSERT_NE(route, nullptr) << tool.name << " is listed but the dispatcher has no row for it";
    EXPECT_TRUE(route->handler != nullptr || !route->owner.empty()) << tool.name;
  }
  for (const ToolRoute& route : tool_routes()) {
    EXPECT_TRUE((route.handler != nullptr) != !route.owner.empty()) << route.name << ": a handler or an owner, not both";
    if (route.name == "computer." || route.name == "http.get") continue;  // a prefix; the artifacts' own tool
    EXPECT_TRUE(listed.contains(std::string(route.name))) << route.name << " has a row but is not listed";
  }
}

TEST(ToolDispatchTable, RoutesByExactBytes) {
  struct Case {
    std::string name;
    std::optional<std::string> row;  // none: no row
  };
  const std::vector<Case> cases = {
      {"computer.", "computer."},
      {"computer.observe", "computer."},
      {"computer.anything.the.broker.decides", "computer."},
      {"computer", std::nullopt},
      {"Computer.observe", std::nullopt},
      {"cua.permissions", std::nullopt},
      {"scheduled.update", std::nullopt},
      {"integrations.delete", std::nullopt},
      {"tavrin_recall", "tavrin_recall"},
      {"tavrin.recall", std::nullopt},
      {"", std::nullopt},
      {"http.get", "http.get"},
      {"web_search", "web_search"},
  };
  for (const Case& c : cases) {
    const ToolRoute* route = find_tool_route(c.name);
    if (!c.row) {
      EXPECT_EQ(route, nullptr) << c.name;
      ToolOutcome outcome = run_current_thread(dispatch_tool_call({}, c.name, json::object()));
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().what(), unknown(c.name));
    } else {
      ASSERT_NE(route, nullptr) << c.name;
      EXPECT_EQ(route->name, *c.row);
    }
  }
}

TEST(ToolDispatchTable, TheUnknownToolTextQuotesTheWholeNameAsGiven) {
  // Long, with a character across the 256th byte, and with bytes that are not UTF-8: all quoted whole.
  for (const std::string& name : {std::string(255, 'a') + "\xc3\xa9" + std::string(4096, 'x'),
                                  std::string("bad\xff\xfe"), std::string("tab\there")}) {
    ToolOutcome outcome = run_current_thread(dispatch_tool_call({}, name, json::object()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().what(), unknown(name));
  }
}

TEST(ToolDispatchTable, PermissionProbesOfTheWorkflowToolsAllowEverything) {
  for (const char* name : {"cua.permissions", "cua.request_permissions"}) {
    ToolOutcome outcome = run_current_thread(handle_cua_tool({}, name, json::object(), std::nullopt));
    ASSERT_TRUE(outcome.has_value()) << name;
    EXPECT_EQ(*outcome, json({{"accessibility", true}, {"input_monitoring", true}, {"apple_events", true},
                              {"screen_recording", true}, {"microphone", true}}));
  }
}

// A process whose start-up handed the tools no owners above mcp: those tools say so, nothing else breaks.
TEST(ToolDispatchTable, ToolsWithoutTheirOwnersSaySoAndThePermissionProbesStillAnswer) {
  struct Case {
    const char* name;
    json arguments;
    const char* refusal;
  };
  for (const Case& c : {Case{"scheduled.create", {{"prompt", "water the plants"}}, "scheduled tasks are unavailable"},
                        Case{"scheduled.set_enabled", {{"id", "t"}, {"enabled", true}}, "scheduled tasks are unavailable"},
                        Case{"computer.observe", json::object(), "Computer Use is unavailable"}}) {
    ToolOutcome outcome = run_current_thread(dispatch_tool_call({}, c.name, c.arguments));
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().what(), c.refusal) << c.name;
  }
  for (const char* name : {"cua.list_workflows", "cua.record", "cua.replay", "cua.delete_workflow"}) {
    ToolOutcome outcome = run_current_thread(handle_cua_tool({}, name, json{{"name", "x"}}, std::nullopt));
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().what(), "Computer Use is unavailable") << name;
  }
  EXPECT_TRUE(run_current_thread(handle_cua_tool({}, "cua.permissions", json::object(), std::nullopt)));
  ToolOutcome unknown = run_current_thread(handle_cua_tool({}, "cua.resynthesize", json::object(), std::nullopt));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "Unknown CUA tool: cua.resynthesize");
}

// The tools' env with the program's computer use, which finds the broker through the account.
ToolEnv computer_use_env() { return ToolEnv{.computer_use = cua::agent_computer_use_host()}; }

// The roads drive the computer-use family against a loopback broker found through the signed-in
// account's broker.json, the one family that reads the call's session key.
class ToolCallRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    test::sign_in_mcp_test_account();
    auto folder = cua::computer_use_dir();
    ASSERT_TRUE(folder) << folder.error().what();
    ASSERT_TRUE(broker_.write_discovery(*folder));
    broker_.answer_with([](const json& request) -> std::optional<std::string> {
      if (request.value("tool_name", "") == "computer.hold") return std::nullopt;
      return json{{"result", {{"tool", request["tool_name"]}, {"session", request["session_id"]},
                              {"arguments", request["arguments"]}}}}
          .dump();
    });
  }

  ToolOutcome serve(std::string name, std::optional<json> arguments, std::optional<json> meta,
                    CancellationSignal signal = {}) {
    ToolCallRequest request{std::move(name), std::move(arguments), std::move(meta)};
    auto listed = std::make_shared<const std::vector<ToolDefinition>>(build_tool_catalog());
    return run_current_thread(serve_tool_call(computer_use_env(), std::move(request), std::move(signal), std::move(listed)));
  }

  test::TempDir temp_{"tavrin-tool-roads"};
  test::ScopedEnv data_{"XDG_DATA_HOME", (temp_.path() / "data").string()};
  test::ScopedEnv no_bridge_{"TAVRIN_BRIDGE_PORT", std::nullopt};
  test::FakeBroker broker_;
};

TEST_F(ToolCallRoads, ServerRoadSendsTheCallsKeyAndArgumentsUnchanged) {
  ToolOutcome outcome = serve("computer.observe", std::nullopt, json{{"threadId", "thread-7"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().what();
  EXPECT_EQ(*outcome, json({{"tool", "computer.observe"}, {"session", "thread-7"}, {"arguments", json::object()}}));
  EXPECT_EQ(current_session_key(), process_key()) << "the key stays with its call";

  const json arguments = {{"app", "Notes"}, {"unknown_member", {1, 2}}};
  ToolOutcome again = serve("computer.click", arguments, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().what();
  EXPECT_EQ(again->at("session"), process_key()) << "nothing leaks into the next call";
  EXPECT_EQ(again->at("arguments"), arguments);
  const std::vector<json> seen = broker_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["token"], broker_.token());
}

TEST_F(ToolCallRoads, ServerRoadRefusesUnlistedNamesBeforeAnyHandler) {
  for (std::string name : {"cua.not_a_tool", "Web_search", "http.get", "computer.bogus"}) {
    ToolOutcome outcome = serve(name, json::object(), std::nullopt);
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().what(), unknown(name));
  }
  EXPECT_TRUE(broker_.requests().empty());
}

TEST_F(ToolCallRoads, CuaNamesGoToTheWorkflowHandlerByExactBytes) {
  ToolOutcome cua = run_current_thread(run_tool_call({}, "cua.permissions", json::object(), CancellationSignal()));
  ASSERT_TRUE(cua.has_value()) << cua.error().what();
  // The handler gets the signal itself and refuses a call cancelled before it began.
  CancellationSignal fired;
  fired.fire();
  ToolOutcome cancelled = run_current_thread(run_tool_call({}, "cua.permissions", json::object(), fired));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().what(), "Tool call cancelled");
  for (std::string name : {"cua", "Cua.list_workflows"}) {
    ToolOutcome other = run_current_thread(run_tool_call({}, name, json::object(), std::nullopt));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().what(), unknown(name));
  }
}

TEST_F(ToolCallRoads, AFiredSignalWinsAndDropsTheCallInFlight) {
  CancellationSignal fired;
  fired.fire();
  ToolOutcome before = run_current_thread(run_tool_call(computer_use_env(), "computer.observe", json::object(), fired));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().what(), "Tool call cancelled");
  EXPECT_TRUE(broker_.requests().empty()) << "the dispatcher is never entered";

  // A request the broker holds: cancelling the call closes its connection.
  CancellationSignal pending;
  std::thread canceller([this, pending] {
    (void)broker_.wait_for_requests(1);
    pending.fire();
  });
  ToolOutcome dropped = run_current_thread(run_tool_call(computer_use_env(), "computer.hold", json::object(), pending));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().what(), "Tool call cancelled");
  canceller.join();
  EXPECT_TRUE(broker_.wait_for_dropped(1)) << "the broker sees its connection close";
}

TEST_F(ToolCallRoads, DesktopRoadRunsWithoutKeyOrSignal) {
  ToolOutcome outcome = run_current_thread(run_tool_blocking(computer_use_env(), "computer.observe", json{{"query", "q"}}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().what();
  EXPECT_EQ(outcome->at("session"), process_key());
  EXPECT_EQ(outcome->at("arguments"), json({{"query", "q"}}));
}

// A broker call that also starts a task of its own on the call's executor and reports the key that task
// sees; everything else refuses.
class KeyReportingComputerUse final : public ComputerUseHost {
 public:
  Task<Result<json>> broker_call(std::string session_id, std::string, json) const override {
    Task<std::string> own_task = [] -> Task<std::string> { co_return current_session_key(); }();
    const Executor executor = co_await boost::asio::this_coro::executor;
    std::string seen = co_await boost::asio::co_spawn(executor, std::move(own_task), boost::asio::use_awaitable);
    co_return json{{"session", session_id}, {"own_task", seen}};
  }
  bool broker_present() const override { return true; }
  void request_replay_stop() const override {}
  void request_run_stop(std::int64_t) const override {}
  Result<std::filesystem::path> skills_dir() const override { return fail("unused"); }
  Result<std::vector<std::string>> list_workflow_folders(const std::filesystem::path&) const override {
    return fail("unused");
  }
  std::optional<std::string> workflow_display_title(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> saved_workflow_title(const std::filesystem::path&, const std::string&) const override {
    return std::nullopt;
  }
  Status remove_workflow_folder(const std::string&) const override { return fail("unused"); }
  Error recording_in_progress_error() const override { return Error("unused"); }
  Result<std::string> require_recorded_workflow(std::optional<std::string>) const override { return fail("unused"); }
  Result<std::unique_ptr<ReplayLeaseHold>> hold_replay_lease(std::int64_t, CancelToken, Executor) const override {
    return fail("unused");
  }
  Result<platform::ChildProcess> spawn_session_process(const platform::ProcessOptions&) const override {
    return fail("unused");
  }
};

TEST(ToolCallSessionKey, ATaskTheHandlerStartsDoesNotTakeTheCallsKey) {
  ToolCallRequest request{"computer.observe", json::object(), json{{"threadId", "t-1"}}};
  auto listed = std::make_shared<const std::vector<ToolDefinition>>(build_tool_catalog());
  ToolEnv env{.computer_use = std::make_shared<KeyReportingComputerUse>()};
  ToolOutcome outcome = run_current_thread(serve_tool_call(env, std::move(request), CancellationSignal(), listed));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().what();
  EXPECT_EQ(outcome->at("session"), "t-1");
  EXPECT_EQ(outcome->at("own_task"), process_key());
}

}  // namespace
}  // namespace tavrin::mcp
