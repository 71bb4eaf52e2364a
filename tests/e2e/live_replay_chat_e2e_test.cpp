// A saved seven-step workflow replayed from a chat turn on a desktop of the test's own (Xvfb, the session
// and accessibility buses, openbox) with the real mousepad and gnome-calculator: the scripted model calls
// cua.replay through the pinned agent runtime, whose tool server (`Tavrin mcp`) finds the steps' elements
// on the accessibility bus; an assistive technology reads the typed note and the sum back.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cua/computer/live_desktop.hpp"
#include "cua/workflow_model.hpp"
#include "e2e/chat_harness.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/account_context.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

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

TEST(LiveReplayInAChat, TheAgentReplaysTheSevenStepsOnTheDesktopAndGetsTheSummaryBack) {
  std::string why;
  ChatWorld* world = ChatWorld::get(why);
  if (world == nullptr) TAVRIN_PEER_MISSING(why);
  if (auto missing = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*missing);
  auto account = platform::current_account_id();
  ASSERT_TRUE(account) << account.error().what();
  // The world's own folders, which the desktop's applications do not share.
  std::vector<std::pair<const char*, std::optional<std::string>>> world_folders;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(name);
    world_folders.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  LiveDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  ASSERT_TRUE(desktop.start_app("mousepad", {"--disable-server"}));
  ASSERT_TRUE(desktop.wait_for_window("mousepad"));
  ASSERT_TRUE(desktop.start_app("gnome-calculator"));
  ASSERT_TRUE(desktop.wait_for_window("gnome-calculator"));
  // The runtime and its tool server keep the world's home and settings; the display, the buses (found
  // through the runtime folder) and the applications are the desktop's.
  std::vector<std::unique_ptr<test::ScopedEnv>> back;
  for (const auto& [name, value] : world_folders) back.push_back(std::make_unique<test::ScopedEnv>(name, value));

  cua::ReplayStep note;
  note.action_type = "type";
  note.app = "mousepad";
  note.selector = cua::ElementSelector{.role = "WebArea"};
  note.typed_text = "Grüße 42";
  note.hint = "Type the note";
  cua::ReplayWorkflow workflow;
  workflow.name = "sum-note";
  workflow.steps = {switch_to("mousepad"), note, switch_to("gnome-calculator"), press("7 7"), press("+ +"),
                    press("5 5"), press("= =")};
  const fs::path saved = world->profile() / "skills" / "sum-note" / ".tavrin" / "workflow.json";
  fs::create_directories(saved.parent_path());
  std::ofstream(saved) << cua::workflow_json_text(workflow);
  std::ofstream(saved.parent_path() / "steps.txt") << "Workflow: sum-note\nRecorded at 2026-01-01 00:00:00\n\n1. Type the note";
  struct Cleanup {
    fs::path skills;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(skills, ec);
    }
  } cleanup{world->profile() / "skills"};

  world->model().clear();
  const std::size_t first = world->model().requests().size();
  test::FakeHttpServer routing({.tls = true});
  ChatRuntime runtime(*world, "full-access",
                      ChatRuntimeOptions{.own_tools_env = std::vector<std::pair<std::string, std::string>>{
                                             {"TAVRIN_PROFILE_KEY", *account},
                                             {"TAVRIN_ROUTER_CA", routing.certificate_pem()},
                                             {"TAVRIN_HELPER_KEY", "helper-key"},
                                             {"TAVRIN_ROUTING_PORT", std::to_string(routing.port())}}});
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
  EXPECT_TRUE(eventually([&] { return (typed = desktop.pyatspi_text("mousepad")) == "Grüße 42"; })) << typed;
  std::string shown;
  EXPECT_TRUE(eventually([&] {
    return (shown = desktop.pyatspi_text("gnome-calculator")).find("12") != std::string::npos;
  })) << shown;
}

}  // namespace
}  // namespace tavrin::e2e
