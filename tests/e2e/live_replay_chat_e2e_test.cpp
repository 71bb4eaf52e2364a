// A saved seven-step workflow replayed from a chat turn on a desktop of the test's own (Xvfb, the session
// and accessibility buses, openbox) with the real mousepad and gnome-calculator: the scripted model calls
// cua.replay through the pinned agent runtime, whose tool server (`Tavrin mcp`) finds the steps' elements
// on the accessibility bus; an assistive technology reads the typed note and the sum back. Asked with a
// change request, the tool server's replay is adapted through the main app's completion road (a stand-in
// here) and runs the adjusted steps, the step agent's calls answered from the element list it sends.
#include <fstream>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cua/computer/live_desktop.hpp"
#include "cua/workflow_model.hpp"
#include "e2e/chat_harness.hpp"
#include "fakes/fake_cloud_account.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/account_context.hpp"
#include "support/peer.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using cua::computer::testing::LiveDesktop;
using nlohmann::json;
using test::ScriptedResponses;

cua::ReplayStep switch_to(std::string app) {
  cua::ReplayStep step;
  step.action_type = "app_switch";
  step.app = app;
  step.hint = "Switch to " + app;
  return step;
}

cua::ReplayStep press(std::string label) {
  // The calculator names each key by its label twice over ("7 7").
  cua::ReplayStep step;
  step.action_type = "click";
  step.app = "gnome-calculator";
  step.selector = cua::ElementSelector{.role = "Button", .label = label};
  step.hint = "Click " + label;
  return step;
}

// The desktop the replays run on, its applications started. Its variables stay out of this process's
// environment, where the world's gateway and runtime already run: the runtime's tool server gets the
// display and the runtime folder (which holds the session bus) in its own.
struct ChatDesktop {
  std::optional<LiveDesktop> desktop;

  std::optional<std::string> start() {
    desktop.emplace(LiveDesktop::Variables::programs_only);
    if (!desktop->ready()) return desktop->failure();
    if (!desktop->start_app("mousepad", {"--disable-server"}) || !desktop->wait_for_window("mousepad")) return "no mousepad";
    if (!desktop->start_app("gnome-calculator") || !desktop->wait_for_window("gnome-calculator")) return "no calculator";
    return std::nullopt;
  }
};

// The note typed into mousepad, then 7 + <key> = pressed in the calculator.
cua::ReplayWorkflow note_and_sum(std::string name, std::string text, const std::string& key) {
  cua::ReplayStep note;
  note.action_type = "type";
  note.app = "mousepad";
  note.selector = cua::ElementSelector{.role = "WebArea"};
  note.typed_text = std::move(text);
  note.hint = "Type the note";
  cua::ReplayWorkflow workflow;
  workflow.name = std::move(name);
  workflow.steps = {switch_to("mousepad"), note, switch_to("gnome-calculator"), press("7 7"), press("+ +"),
                    press(key + " " + key), press("= =")};
  return workflow;
}

// The runtime's tool server signed in as `account` on that desktop, its model calls sent to `routing`.
ChatRuntimeOptions tools_routed_to(const std::string& account, const test::FakeHttpServer& routing,
                                   const LiveDesktop& desktop) {
  return ChatRuntimeOptions{.own_tools_env = std::vector<std::pair<std::string, std::string>>{
                                {"TAVRIN_PROFILE_KEY", account},
                                {"TAVRIN_ROUTER_CA", routing.certificate_pem()},
                                {"TAVRIN_HELPER_KEY", "helper-key"},
                                {"TAVRIN_ROUTING_PORT", std::to_string(routing.port())},
                                {"DISPLAY", desktop.display()},
                                {"XDG_RUNTIME_DIR", (desktop.root() / "run").string()}}};
}

void save_workflow(ChatWorld& world, const cua::ReplayWorkflow& workflow) {
  const fs::path saved = world.profile() / "skills" / workflow.name / ".tavrin" / "workflow.json";
  fs::create_directories(saved.parent_path());
  std::ofstream(saved) << cua::workflow_json_text(workflow);
  std::ofstream(saved.parent_path() / "steps.txt") << "Workflow: " << workflow.name
                                                    << "\nRecorded at 2026-01-01 00:00:00\n\n1. Type the note";
}

struct SkillsCleanup {
  fs::path skills;
  ~SkillsCleanup() {
    std::error_code ec;
    fs::remove_all(skills, ec);
  }
};

// The chat world, its account, and the desktop with its applications started.
class LiveChatReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    world = ChatWorld::get(why);
    if (world == nullptr) TAVRIN_PEER_MISSING(why);
    if (auto missing = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*missing);
    auto signed_in = platform::current_account_id();
    ASSERT_TRUE(signed_in) << signed_in.error().what();
    account = *signed_in;
    // The runtime and its tool server keep the world's home and settings; the display, the buses (found
    // through the runtime folder) and the applications are the desktop's.
    if (auto failed = live.start()) FAIL() << *failed;
  }

  ChatWorld* world = nullptr;
  std::optional<std::string> account;
  ChatDesktop live;
};

class LiveReplayInAChat : public LiveChatReplay {};
class LiveReplayAdaptedInAChat : public LiveChatReplay {};

TEST_F(LiveReplayInAChat, TheAgentReplaysTheSevenStepsOnTheDesktopAndGetsTheSummaryBack) {

  save_workflow(*world, note_and_sum("sum-note", "Grüße 42", "5"));
  SkillsCleanup cleanup{world->profile() / "skills"};

  world->model().clear();
  const std::size_t first = world->model().requests().size();
  test::FakeHttpServer routing({.tls = true});
  ChatRuntime runtime(*world, "full-access", tools_routed_to(*account, routing, *live.desktop));
  world->model().push(ScriptedResponses::namespaced_call("mcp__tavrin", "cua_replay", {{"name", "sum-note"}}, "call_replay"));
  world->model().push(ScriptedResponses::text("Typed the note and added the numbers."));

  auto outcome = runtime.run_text_turn("Replay sum-note");
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Typed the note and added the numbers.");

  const auto all = world->model().bodies();
  ASSERT_EQ(all.size(), first + 2);
  const std::string replayed = function_call_output(all[first + 1], "call_replay");
  EXPECT_NE(replayed.find(R"(\"answer\": \"Replayed workflow 'sum-note'.\")"), std::string::npos) << replayed;
  EXPECT_TRUE(std::regex_search(replayed, std::regex(R"(\\"runId\\": [1-9][0-9]*)"))) << replayed;
  EXPECT_NE(replayed.find(R"(\"stopped\": false)"), std::string::npos) << replayed;
  // No step needed a model: the routing server's completion was never asked.
  EXPECT_TRUE(routing.requests().empty());

  std::string typed;
  EXPECT_TRUE(eventually([&] { return (typed = live.desktop->pyatspi_text("mousepad")) == "Grüße 42"; })) << typed;
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    return (shown = live.desktop->pyatspi_text("gnome-calculator")).find("12") != std::string::npos;
  })) << shown;
}

// The recorded demonstration (the greeting typed, 7 + 3 =) asked for with a change request: one forced
// reclassify_steps call retypes the note as 42 and hands the "3" to the step agent, whose calls are answered
// as a model reading its element list would (click the 5, then step_done); the turn gets the adjusted run's
// answer.
TEST_F(LiveReplayAdaptedInAChat, TheAgentsReplayWithAChangeRequestRunsTheAdjustedStepsAndAnswers) {

  save_workflow(*world, note_and_sum("note-sum", "héllo wörld", "3"));
  SkillsCleanup cleanup{world->profile() / "skills"};

  // The main app's completion road for the tool server's replay process.
  test::FakeHttpServer routing({.tls = true});
  std::mutex mutex;
  std::vector<json> asked;  // guarded by mutex
  std::size_t agent_calls = 0;  // guarded by mutex
  routing.on("POST", "/internal/completion/cua", [&](const test::RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex);
    asked.push_back(body);
    json call = {{"id", "call_" + std::to_string(asked.size())}, {"type", "function"}};
    if (body.value("tool_choice", json()).is_object()) {
      const json adjustments = json::array({json{{"index", 2}, {"kind", "parametric"}, {"value", "42"}, {"hint", "Type 42"}},
                                            json{{"index", 6}, {"kind", "agent"}, {"hint", "Press the 5 button"}}});
      call["function"] = {{"name", "reclassify_steps"}, {"arguments", json{{"adjustments", adjustments}}.dump()}};
    } else if (agent_calls++ == 0) {
      const std::int64_t five = test::indexed_line_number(body, "Button \"5").value_or(-1);
      call["function"] = {{"name", "click"}, {"arguments", json{{"index", five}}.dump()}};
    } else {
      call["function"] = {{"name", "step_done"}, {"arguments", "{}"}};
    }
    const json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}};
    const json usage = {{"input", 5}, {"cached_input", 0}, {"output", 7}, {"reasoning_output", 0}, {"model", nullptr}};
    return test::FakeReply{.status = 200,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = json::array({message, usage}).dump()};
  });
  world->model().clear();
  const std::size_t first = world->model().requests().size();
  ChatRuntime runtime(*world, "full-access", tools_routed_to(*account, routing, *live.desktop));
  world->model().push(ScriptedResponses::namespaced_call(
      "mcp__tavrin", "cua_replay", {{"name", "note-sum"}, {"context", "type 42 instead and add 5, not 3"}}, "call_replay"));
  world->model().push(ScriptedResponses::text("Typed 42 and added 5."));

  auto outcome = runtime.run_text_turn("Replay note-sum, but type 42 instead and add 5, not 3");
  ASSERT_TRUE(outcome) << outcome.error().what();
  EXPECT_EQ(outcome->text, "Typed 42 and added 5.");
  const auto all = world->model().bodies();
  ASSERT_EQ(all.size(), first + 2);
  const std::string replayed = function_call_output(all[first + 1], "call_replay");
  EXPECT_NE(replayed.find(R"(\"answer\": \"Replayed workflow 'note-sum'.\")"), std::string::npos) << replayed;
  EXPECT_TRUE(std::regex_search(replayed, std::regex(R"(\\"runId\\": [1-9][0-9]*)"))) << replayed;
  EXPECT_NE(replayed.find(R"(\"stopped\": false)"), std::string::npos) << replayed;

  std::string typed;
  EXPECT_TRUE(eventually([&] { return (typed = live.desktop->pyatspi_text("mousepad")) == "42"; })) << typed;
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    return (shown = live.desktop->pyatspi_text("gnome-calculator")).find("12") != std::string::npos;
  })) << shown;
  std::lock_guard lock(mutex);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0]["tool_choice"]["function"]["name"], "reclassify_steps");
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i]["tool_choice"], "required") << i;
  EXPECT_EQ(agent_calls, 2u);
}

}  // namespace
}  // namespace tavrin::e2e
