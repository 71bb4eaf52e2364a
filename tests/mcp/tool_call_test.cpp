#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tool_call.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string process_key() { return "mcp:" + std::to_string(::getpid()); }

// What the stand-in handlers saw.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> names;
  json arguments;
  std::string key_on_entry;
  std::string key_after_suspension;
  std::string key_in_spawned_task;
  bool stopped_early = false;
};

// Installs stand-in handlers for the web family and the recorded-workflow tools; restores on exit.
class ToolCallRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_web_ = set_tool_family_handler(ToolFamily::web, [this](std::string name, json arguments) {
      return web_handler(std::move(name), std::move(arguments));
    });
    previous_cua_ = set_cua_tool_handler([this](std::string name, json arguments, std::optional<CancellationSignal> signal) {
      return cua_handler(std::move(name), std::move(arguments), std::move(signal));
    });
  }
  void TearDown() override {
    set_tool_family_handler(ToolFamily::web, std::move(previous_web_));
    set_cua_tool_handler(std::move(previous_cua_));
  }

  Task<ToolOutcome> web_handler(std::string name, json arguments) {
    {
      std::lock_guard lock(seen_.mutex);
      seen_.names.push_back(name);
      seen_.arguments = arguments;
      seen_.key_on_entry = current_session_key();
    }
    if (fire_on_entry_) fire_on_entry_->fire();
    if (block_) {
      AsyncEvent never;
      Status waited = co_await never.wait();
      seen_.stopped_early = !waited;
      co_return json("unreachable");
    }
    co_await sleep_for(1ms);
    seen_.key_after_suspension = current_session_key();
    // Work handed to a task of its own does not see the call's key.
    AsyncEvent spawned_done;
    auto spawned = [this, spawned_done]() -> Task<void> {
      seen_.key_in_spawned_task = current_session_key();
      spawned_done.set();
      co_return;
    };
    spawn(other_runtime_.executor(), spawned(), "spawned by handler");
    (void)co_await spawned_done.wait();
    co_return json{{"tool", name}};
  }

  Task<ToolOutcome> cua_handler(std::string name, json /*arguments*/, std::optional<CancellationSignal> signal) {
    std::lock_guard lock(seen_.mutex);
    seen_.names.push_back("cua handler: " + name);
    seen_.key_on_entry = current_session_key();
    co_return json{{"signal fired", signal && signal->fired()}};
  }

  ToolOutcome serve(std::string name, std::optional<json> arguments, std::optional<json> meta,
                    CancellationSignal signal = {}) {
    ToolCallRequest request{std::move(name), std::move(arguments), std::move(meta)};
    return run_current_thread(serve_tool_call(std::move(request), std::move(signal)));
  }

  test::ScopedEnv no_bridge_{"TAVRIN_BRIDGE_PORT", std::nullopt};
  Seen seen_;
  bool block_ = false;
  std::optional<CancellationSignal> fire_on_entry_;
  Runtime other_runtime_;
  ToolHandler previous_web_;
  CuaToolHandler previous_cua_;
};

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
  for (const auto& [meta, key] : cases) EXPECT_EQ(mcp_session_key_from_meta(meta), key) << (meta ? meta->dump() : "none");
  EXPECT_EQ(current_session_key(), process_key());
}

TEST_F(ToolCallRoads, ServerRoadBindsTheKeyForTheCallOnly) {
  other_runtime_.start(1);
  ToolOutcome outcome = serve("web_search", std::nullopt, json{{"threadId", "thread-7"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, json({{"tool", "web_search"}}));
  EXPECT_EQ(seen_.arguments, json::object()) << "no arguments reach the handler as an empty object";
  EXPECT_EQ(seen_.key_on_entry, "thread-7");
  EXPECT_EQ(seen_.key_after_suspension, "thread-7") << "the binding is back each time the call resumes";
  EXPECT_EQ(seen_.key_in_spawned_task, process_key());
  EXPECT_EQ(current_session_key(), process_key());

  ToolOutcome again = serve("web_extract", json{{"url", "x"}}, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(seen_.arguments, json({{"url", "x"}}));
  EXPECT_EQ(seen_.key_on_entry, process_key()) << "nothing leaks into the next call";
  other_runtime_.stop();
}

TEST_F(ToolCallRoads, ServerRoadRefusesUnlistedNamesBeforeAnyHandler) {
  for (std::string name : {"cua.not_a_tool", "Web_search", "http.get", "computer.bogus"}) {
    ToolOutcome outcome = serve(name, json::object(), std::nullopt);
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error(), "Unknown tool: " + name);
  }
  EXPECT_TRUE(seen_.names.empty());
}

TEST_F(ToolCallRoads, CuaPrefixGoesToTheWorkflowHandlerByExactBytes) {
  CancellationSignal fired;
  fired.fire();
  ToolOutcome cua = run_current_thread(execute_tool_call("cua.", json::object(), fired));
  ASSERT_TRUE(cua.has_value()) << "a cua call is not cancelled here; its handler decides";
  EXPECT_EQ(*cua, json({{"signal fired", true}}));
  for (std::string name : {"cua", "Cua.list_workflows"}) {
    ToolOutcome other = run_current_thread(execute_tool_call(name, json::object(), std::nullopt));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "Unknown tool: " + name) << "the dispatcher serves no such name";
  }
  EXPECT_EQ(seen_.names, std::vector<std::string>{"cua handler: cua."});
}

TEST_F(ToolCallRoads, AFiredSignalWinsTheRace) {
  CancellationSignal fired;
  fired.fire();
  ToolOutcome before = run_current_thread(execute_tool_call("web_search", json::object(), fired));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "Tool call cancelled");
  EXPECT_TRUE(seen_.names.empty()) << "the dispatcher is never entered";

  // The handler finishes in the same step as the signal fires: cancellation is looked at first.
  CancellationSignal both;
  fire_on_entry_ = both;
  ToolOutcome tie = run_current_thread(execute_tool_call("web_search", json::object(), both));
  ASSERT_FALSE(tie.has_value());
  EXPECT_EQ(tie.error(), "Tool call cancelled");

  // A pending handler is dropped at its suspension point.
  CancellationSignal pending;
  fire_on_entry_ = pending;
  block_ = true;
  ToolOutcome dropped = run_current_thread(execute_tool_call("web_search", json::object(), pending));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "Tool call cancelled");
  EXPECT_TRUE(seen_.stopped_early);
}

TEST_F(ToolCallRoads, DesktopRoadRunsWithoutKeyOrSignal) {
  other_runtime_.start(1);
  ToolOutcome outcome = run_current_thread(run_desktop_tool_call("web_search", json{{"query", "q"}}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(seen_.arguments, json({{"query", "q"}}));
  EXPECT_EQ(seen_.key_on_entry, process_key());
  ToolOutcome unknown = run_current_thread(run_desktop_tool_call("scheduled.list", json::object()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown tool: scheduled.list") << "a family nobody serves yet";
  other_runtime_.stop();
}

}  // namespace
}  // namespace tavrin::mcp
