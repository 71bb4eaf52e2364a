#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "cua/replay/web/stub_page_driver.hpp"
#include "cua/step_agent/step_agent.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::step_agent {
namespace {

using namespace std::chrono_literals;
using computer::testing::FakeDesktop;
using nlohmann::json;
using replay::ReplayServices;

json tool_call(std::string name, json arguments) {
  return {{"content", ""},
          {"tool_calls", json::array({{{"id", "c1"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
}

platform::AccessibleInfo info(std::string role, std::string name) {
  platform::AccessibleInfo out;
  out.role = std::move(role);
  out.name = std::move(name);
  return out;
}

// The last observation of a request body: the AX tree the model was shown.
std::string last_user_text(const json& body) {
  const json& messages = body["messages"];
  return messages.back()["content"].get<std::string>();
}

// A replay on an in-memory desktop (mousepad with a Cancel button and a text field) whose step agent asks a
// scripted model; every wait is zero.
class AgentRig {
 public:
  using Script = std::function<json(const json& body)>;

  explicit AgentRig(Script script) : script_(std::move(script)) {
    context.desktop = desktop;
    context.timings = computer::DesktopTimings{.glide_step = 0ms, .after_glide = 0ms, .drag_pause = 0ms,
                                               .hover = 0ms, .copy_check = 0ms, .focus_settle = 0ms,
                                               .launch_poll = 0ms, .launch_focus_attempts = 1,
                                               .launch_window_attempts = 1, .settle_poll = 0ms, .input_settle = 0ms};
    services.desktop = &context;
    services.timings = replay::ReplayTimings{.settle_poll = 0ms, .settle_checks = 1, .typed_check_poll = 0ms,
                                             .dialog_poll = 0ms, .page_ready_poll = 0ms, .value_check_pause = 0ms};
    services.stop_flag = &stop;
    StepAgentServices agent;
    agent.road.send = [this](json body, std::string label) -> Task<std::expected<json, HarnessCompletionError>> {
      labels.push_back(label);
      bodies.push_back(body);
      co_return script_(body);
    };
    agent.road.wait = [](std::uint32_t) -> Task<void> { co_return; };
    services.step_agent = make_step_agent(std::move(agent));

    desktop->add_process(77, "mousepad");
    desktop->add_window(500, 77, "mousepad", "mousepad");
    desktop->focus(500);
    desktop->add_node("/root", "", info("Window", "mousepad"));
    desktop->window_roots[500] = "/root";
    desktop->add_node("/cancel", "/root", info("Button", "Cancel"));
    desktop->add_node("/field", "/root", info("TextField", "Amount"));
  }

  ReplayRunResult run(std::vector<ReplayStep> steps, std::string effort = "medium") {
    workflow.name = "w";
    workflow.steps = std::move(steps);
    return run_current_thread(replay::replay_run(
        workflow, services, [this](std::string line) { lines.push_back(std::move(line)); }, {}, std::move(effort)));
  }
  std::size_t count(std::string_view line) const {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  computer::DesktopContext context;
  std::atomic<bool> stop{false};
  ReplayServices services;
  ReplayWorkflow workflow;
  std::vector<std::string> lines;
  std::vector<std::string> labels;
  std::vector<json> bodies;

 private:
  Script script_;
};

ReplayStep agent_step(std::string hint) {
  ReplayStep step;
  step.action_type = "click";
  step.app = "mousepad";
  step.hint = std::move(hint);
  step.kind = StepKind::agent;
  return step;
}

TEST(StepAgent, UnresolvedClicksLoopOutAndTheBudgetSkipsTheRest) {
  AgentRig rig([](const json&) { return tool_call("click", {{"index", 99999}}); });
  std::vector<ReplayStep> steps;
  for (int i = 0; i < 11; ++i) steps.push_back(agent_step("Press " + std::to_string(i)));
  ASSERT_TRUE(rig.run(steps));
  // Four requests for each of ten steps; the eleventh meets the spent budget.
  EXPECT_EQ(rig.bodies.size(), 40u);
  EXPECT_EQ(rig.count("  possible loop (1/3) — warning the model"), 10u);
  EXPECT_EQ(rig.count("  possible loop (2/3) — warning the model"), 10u);
  EXPECT_EQ(rig.count("  screen unchanged across actions — giving up this step (loop)"), 10u);
  EXPECT_EQ(rig.count("  no progress at this effort — escalating reasoning to high"), 10u);
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("⚠ Reached the replay model-call budget (40)"); }),
            1);
  EXPECT_EQ(rig.count("Replay complete — 0/11 steps replayed, 11 skipped, 40 model call(s)."), 1u);
  EXPECT_TRUE(rig.desktop->invoked.empty());
  // Every request goes out as "bridge" with the sixteen native tools, a forced tool choice, and the effort
  // raised after the third failed turn.
  EXPECT_EQ(rig.labels.front(), "bridge");
  EXPECT_EQ(rig.bodies[0]["tools"].size(), 16u);
  EXPECT_EQ(rig.bodies[0]["tool_choice"], "required");
  EXPECT_EQ(rig.bodies[2]["reasoning"]["effort"], "medium");
  EXPECT_EQ(rig.bodies[3]["reasoning"]["effort"], "high");
  EXPECT_EQ(rig.bodies[0]["messages"][0]["role"], "system");
}

TEST(StepAgent, EachStepStartsAtTheReplaysEffort) {
  AgentRig rig([](const json&) { return tool_call("click", {{"index", 99999}}); });
  ASSERT_TRUE(rig.run({agent_step("Press 1"), agent_step("Press 2")}, "low"));
  ASSERT_EQ(rig.bodies.size(), 8u);
  for (std::size_t first : {0u, 4u}) {
    EXPECT_EQ(rig.bodies[first + 2]["reasoning"]["effort"], "low") << first;
    EXPECT_EQ(rig.bodies[first + 3]["reasoning"]["effort"], "medium") << "raised after the third failed turn";
  }
  EXPECT_EQ(rig.count("  no progress at this effort — escalating reasoning to medium"), 2u);
}

TEST(StepAgent, StepDoneWithoutEvidenceIsAskedToVerifyOnce) {
  AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
  ASSERT_TRUE(rig.run({agent_step("Look at the window")}));
  EXPECT_EQ(rig.count("  step_done without evidence — asking the model to verify first"), 1u);
  EXPECT_EQ(rig.count("  model: step complete"), 1u);
  EXPECT_EQ(rig.bodies.size(), 2u);
  EXPECT_EQ(rig.count("Replay complete — 1/1 steps replayed, 0 skipped, 2 model call(s)."), 1u);
  // The second request carries the verify request, then the fresh observation.
  const json& messages = rig.bodies[1]["messages"];
  EXPECT_EQ(messages[2]["content"], "Called step_done({})");
  EXPECT_TRUE(messages[3]["content"].get<std::string>().starts_with("Before finishing:"));
}

TEST(StepAgent, MismatchedIndexIsRefusedAndNothingIsClicked) {
  int turn = 0;
  AgentRig rig([&turn](const json& body) {
    if (turn++ > 0) return tool_call("step_done", json::object());
    // The index of the Cancel button, named as a Save draft button.
    const std::string tree = last_user_text(body);
    const std::size_t mark = tree.find("] Button \"Cancel\"");
    const std::size_t open = tree.rfind('[', mark);
    const int index = std::stoi(tree.substr(open + 1, mark - open - 1));
    return tool_call("click", {{"index", index}, {"target", "Save draft"}});
  });
  ASSERT_TRUE(rig.run({agent_step("Save the file")}));
  const auto refused = std::find_if(rig.lines.begin(), rig.lines.end(), [](const std::string& l) {
    return l.starts_with("  refused: REFUSED — index/target mismatch: you said the target is Save draft, but element [");
  });
  ASSERT_NE(refused, rig.lines.end());
  EXPECT_NE(refused->find("] is: [") , std::string::npos);
  EXPECT_NE(refused->find("Button \"Cancel\""), std::string::npos);
  EXPECT_TRUE(rig.desktop->invoked.empty());
  // The refusal is the tool result the model reads next.
  EXPECT_TRUE(rig.bodies[1]["messages"][3]["content"].get<std::string>().starts_with("REFUSED — index/target mismatch"));
}

TEST(StepAgent, ActionsAndNotes) {
  int turn = 0;
  AgentRig rig([&turn](const json& body) {
    switch (turn++) {
      case 0: return tool_call("note", {{"name", "total"}, {"text", "41.20"}});
      case 1: {
        const std::string tree = last_user_text(body);
        const std::size_t mark = tree.find("] Button \"Cancel\"");
        const std::size_t open = tree.rfind('[', mark);
        return tool_call("click", {{"index", std::stoi(tree.substr(open + 1, mark - open - 1))},
                                   {"target", "Button \"Cancel\""}});
      }
      case 2: return tool_call("switch_app", {{"app_name", "gnome-terminal"}});
      case 3: return tool_call("navigate", {{"url", "FILE:///etc/passwd"}});
      case 4:
      case 5: {
        const std::string tree = last_user_text(body);
        const std::size_t mark = tree.find("] TextField \"Amount\"");
        const std::size_t open = tree.rfind('[', mark);
        return tool_call("type", {{"index", std::stoi(tree.substr(open + 1, mark - open - 1))},
                                  {"text", turn == 5 ? "{{note:total}} EUR" : "{{note:total}} / {{note:other}}"}});
      }
      default: return tool_call("step_done", json::object());
    }
  });
  ASSERT_TRUE(rig.run({agent_step("Cancel the dialog")}));
  EXPECT_EQ(rig.count("  model Noted total = \"41.20\" — available to later steps."), 1u);
  EXPECT_EQ(rig.desktop->invoked, std::vector<std::string>{"/cancel"});
  // A noted value typed as its token lands as the value; a name never noted is refused, not typed.
  EXPECT_EQ(rig.desktop->texts_set, (std::vector<std::pair<std::string, std::string>>{{"/field", "41.20 EUR"}}));
  EXPECT_EQ(rig.count("  refused: REFUSED — nothing is noted as other: note the value first, or type the value "
                      "itself."),
            1u);
  // An application the workflow never names is not launched.
  EXPECT_TRUE(rig.desktop->launched.empty());
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("  refused: REFUSED — switch_app opens only"); }),
            1);
  EXPECT_EQ(rig.count("  refused: REFUSED — navigate opens only http:// and https:// addresses."), 1u);
  // The noted value is shown with every later observation.
  EXPECT_NE(last_user_text(rig.bodies[1]).find("- total: 41.20\n"), std::string::npos);
}

TEST(StepAgent, AttachBriefingNamesTheFileAndTheMissingDialog) {
  AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
  const test::TempDir folder{"tavrin-step-agent"};
  const std::string receipt = (folder.path() / "receipt.pdf").string();
  std::ofstream(receipt) << "%PDF";
  ReplayStep attach = agent_step("Attach the receipt");
  attach.action_type = "attach";
  attach.typed_text = receipt;
  ReplayStep missing = agent_step("Attach the other");
  missing.action_type = "attach";
  missing.typed_text = (folder.path() / "gone.pdf").string();
  ASSERT_TRUE(rig.run({missing, attach}));
  const std::string first = rig.bodies[0]["messages"][1]["content"];
  EXPECT_NE(first.find("Adjusted instruction: Attach the other.\nNo file dialog is open — the upload/attach control wasn't clicked. "
                       "First click the page's upload/attach button to open the OS file picker, then enter the "
                       "intended file into its filename field and confirm (Open)."),
            std::string::npos);
  // The nearest attach step whose file exists gives the run's file.
  EXPECT_NE(first.find("\nThis run's attached file is: " + receipt + ". If you need a value"), std::string::npos);
  const std::string second = rig.bodies[2]["messages"][1]["content"];
  EXPECT_NE(second.find("enter the file \"" + receipt + "\" into its filename field"), std::string::npos);
}

int index_of(const json& body, std::string_view line) {
  const std::string tree = last_user_text(body);
  const std::size_t mark = tree.find(line);
  const std::size_t open = tree.rfind('[', mark);
  return std::stoi(tree.substr(open + 1, mark - open - 1));
}

TEST(StepAgent, AClickThatChangesNothingIsRefusedTwiceThenGivenUp) {
  AgentRig rig([](const json& body) { return tool_call("click", {{"index", index_of(body, "] Button \"Cancel\"")}}); });
  ASSERT_TRUE(rig.run({agent_step("Cancel")}));
  EXPECT_EQ(rig.desktop->invoked, std::vector<std::string>{"/cancel"});
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("  refused: REFUSED — you already did exactly this (index="); }),
            2);
  EXPECT_EQ(rig.count("  the same action keeps changing nothing — giving up this step (no-op loop)"), 1u);
  EXPECT_EQ(rig.bodies.size(), 4u);
}

// Only the reply's first call runs, and arguments that are not JSON, or JSON but no object, count as none:
// the tool answers for its missing argument. The conversation shows the arguments as parsed.
TEST(StepAgent, OnlyTheFirstCallRunsAndUnreadableArgumentsAreNone) {
  int turn = 0;
  AgentRig rig([&turn](const json& body) {
    const int now = turn++;
    if (now == 1) {
      json reply = tool_call("read_field", json::object());
      reply["tool_calls"][0]["function"]["arguments"] = "[2]";
      return reply;
    }
    if (now > 1) return tool_call("step_done", json::object());
    json reply = tool_call("read_field", json::object());
    reply["tool_calls"][0]["function"]["arguments"] = "{index: 2";
    reply["tool_calls"].push_back(
        {{"id", "c2"}, {"function", {{"name", "click"}, {"arguments", json{{"index", index_of(body, "] Button \"Cancel\"")}}.dump()}}}});
    return reply;
  });
  ASSERT_TRUE(rig.run({agent_step("Look")}));
  EXPECT_TRUE(rig.desktop->invoked.empty());
  const json& messages = rig.bodies[1]["messages"];
  EXPECT_EQ(messages[2]["content"], "Called read_field({})");
  EXPECT_EQ(messages[3]["content"], "read_field needs the element `index` from the list above.");
  const json& later = rig.bodies[2]["messages"];
  EXPECT_EQ(later[4]["content"], "Called read_field([2])");
  EXPECT_EQ(later[5]["content"], "read_field needs the element `index` from the list above.");
  EXPECT_EQ(rig.count("  model: read_field()"), 2u);
}

// An adjusted step finishes only on evidence: a read that found nothing and a second step_done are not
// enough; the visible change its own typing made is.
TEST(StepAgent, AnAdjustedStepFinishesOnAVisibleChangeNotOnAskingAgain) {
  int turn = 0;
  AgentRig rig([&turn](const json& body) {
    switch (turn++) {
      case 0: return tool_call("read_field", {{"index", index_of(body, "] Button \"Cancel\"")}});
      case 1:
      case 2: return tool_call("step_done", json::object());
      case 3: return tool_call("type", {{"index", index_of(body, "] TextField \"Amount\"")}, {"text", "41"}});
      default: return tool_call("step_done", json::object());
    }
  });
  ReplayStep adjusted = agent_step("Enter 41 as the amount");
  adjusted.kind = StepKind::deterministic;
  adjusted.instruction_edited = true;
  ASSERT_TRUE(rig.run({adjusted}));
  EXPECT_EQ(rig.count("  step_done without evidence — asking the model to verify first"), 2u);
  EXPECT_EQ(rig.count("  model: step complete"), 1u);
  EXPECT_EQ(rig.bodies.size(), 5u);
  EXPECT_NE(last_user_text(rig.bodies[4]).find("Observed since your last action (+ appeared / - disappeared)"),
            std::string::npos);
}

TEST(StepAgent, AReadWithoutTheTypedValueHoldsStepDoneOnce) {
  int turn = 0;
  AgentRig rig([&turn](const json& body) {
    if (turn++ == 0) return tool_call("read_field", {{"index", index_of(body, "] TextField \"Amount\"")}});
    return tool_call("step_done", json::object());
  });
  ReplayStep type = agent_step("Enter the amount");
  type.kind = StepKind::deterministic;
  type.action_type = "type";
  type.typed_text = " 42 ";
  type.selector = ElementSelector{};
  type.selector->label = "Missing field";
  ASSERT_TRUE(rig.run({type}));
  EXPECT_EQ(rig.count("  the check doesn't show \"42\" — asking the model to finish the step"), 1u);
  // The read counts as evidence for a recorded step, so the second step_done is accepted.
  EXPECT_EQ(rig.count("  model: step complete"), 1u);
  EXPECT_EQ(rig.bodies.size(), 3u);
}

TEST(StepAgent, AnotherProgramsDialogIsNotObserved) {
  AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
  rig.desktop->add_process(88, "other");
  rig.desktop->add_window(600, 88, "other", "Other dialog");
  rig.desktop->transients[600] = 601;
  rig.desktop->add_window(601, 88, "other", "Other");
  rig.desktop->add_node("/other", "", info("Dialog", "Other dialog"));
  rig.desktop->window_roots[600] = "/other";
  rig.desktop->focus(600);
  ASSERT_TRUE(rig.run({agent_step("Look")}));
  const std::string tree = last_user_text(rig.bodies[0]);
  EXPECT_EQ(tree.find("Other dialog"), std::string::npos);
  EXPECT_NE(tree.find("Cancel"), std::string::npos);
}

// A password prompt in front of the application is passed over for the application's own window, and a
// step in a terminal is refused by the replay before the model sees or touches anything of it.
TEST(StepAgent, AProtectedWindowIsNeverObserved) {
  AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
  rig.desktop->add_process(91, "pinentry-gnome3");
  rig.desktop->add_window(601, 91, "pinentry-gnome3", "Passphrase");
  rig.desktop->transients[601] = 500;
  rig.desktop->add_node("/prompt", "", info("Dialog", "Passphrase"));
  rig.desktop->window_roots[601] = "/prompt";
  rig.desktop->focus(601);
  rig.desktop->add_process(90, "xterm");
  rig.desktop->add_window(700, 90, "xterm", "user@host: ~");
  rig.desktop->add_node("/shell", "", info("Terminal", "user@host: ~"));
  rig.desktop->window_roots[700] = "/shell";
  ReplayStep shell = agent_step("Run the export");
  shell.app = "xterm";
  ASSERT_TRUE(rig.run({agent_step("Look"), shell}));
  ASSERT_EQ(rig.bodies.size(), 2u) << "the step_done of the first step asks to verify once";
  for (const json& body : rig.bodies) {
    const std::string tree = last_user_text(body);
    EXPECT_EQ(tree.find("Passphrase"), std::string::npos);
    EXPECT_NE(tree.find("Cancel"), std::string::npos);
  }
  EXPECT_EQ(rig.count("Step 2/2 \xE2\x9A\xA0 refused \xE2\x80\x94 Computer Use cannot control xterm: this application "
                      "is protected by Tavrin's Computer Use policy"),
            1u);
}

// A point that read_screen could give lands on a terminal kept in front of the application: nothing is
// clicked there, while a point beside it is.
TEST(StepAgent, ClickAtNeverClicksIntoAProtectedWindow) {
  int turn = 0;
  AgentRig rig([&turn](const json&) {
    switch (turn++) {
      case 0: return tool_call("click_at", {{"x", 150}, {"y", 150.5}});
      case 1: return tool_call("click_at", {{"x", 600}, {"y", 600}});
      default: return tool_call("step_done", json::object());
    }
  });
  rig.desktop->add_process(90, "xterm");
  rig.desktop->add_window(700, 90, "xterm", "user@host: ~", {0, 0, 300, 300});
  std::rotate(rig.desktop->windows.begin(), rig.desktop->windows.end() - 1, rig.desktop->windows.end());
  ASSERT_TRUE(rig.run({agent_step("Pick the day")}));
  const json& messages = rig.bodies.back()["messages"];
  ASSERT_GE(messages.size(), 6u);
  EXPECT_TRUE(messages[3]["content"].get<std::string>().starts_with("Couldn't click there")) << messages[3];
  EXPECT_EQ(messages[5]["content"], "Clicked at the coordinates.");
  // One click, at the second point.
  EXPECT_EQ(rig.desktop->bursts.size(), 1u);
  ASSERT_FALSE(rig.desktop->moves.empty());
  EXPECT_EQ(rig.desktop->moves.back().x, 600);
}

// The screen reading sees the application's own pixels, also where another program's window came up over
// them (a prompt mid-replay): a point there is not clicked; one on the application's own dialog is.
TEST(StepAgent, ClickAtNeverClicksIntoAnotherProgramsWindowInFront) {
  int turn = 0;
  std::function<void()> answered_prompt;
  AgentRig rig([&](const json&) {
    switch (turn++) {
      case 0: return tool_call("click_at", {{"x", 150}, {"y", 150}});
      case 1:
        answered_prompt();
        return tool_call("click_at", {{"x", 150}, {"y", 150}});
      default: return tool_call("step_done", json::object());
    }
  });
  const auto put_in_front = [&rig](std::uint32_t id, std::uint32_t pid, const char* app, const char* title) {
    rig.desktop->add_window(id, pid, app, title, {0, 0, 300, 300});
    std::rotate(rig.desktop->windows.begin(), rig.desktop->windows.end() - 1, rig.desktop->windows.end());
  };
  rig.desktop->add_process(91, "zenity");
  put_in_front(710, 91, "Zenity", "Delete everything?");
  // The prompt goes away; the application's own dialog comes up in its place.
  answered_prompt = [&] {
    rig.desktop->windows.erase(rig.desktop->windows.begin());
    put_in_front(720, 77, "mousepad", "Save changes?");
  };
  ASSERT_TRUE(rig.run({agent_step("Pick the day")}));
  const json& messages = rig.bodies.back()["messages"];
  ASSERT_GE(messages.size(), 6u);
  EXPECT_TRUE(messages[3]["content"].get<std::string>().starts_with("Couldn't click there")) << messages[3];
  EXPECT_EQ(messages[5]["content"], "Clicked at the coordinates.");
  EXPECT_EQ(rig.desktop->bursts.size(), 1u);
}

// The user stops the replay while the step agent waits for a window to settle after a key, or for the
// window of an application that switch_app started: the wait ends there, nothing more is read or asked,
// and the run ends stopped. The waits are longer than any test runs.
TEST(StepAgent, AStopEndsTheSettleAndSwitchWaits) {
  struct Case {
    const char* tool;
    json arguments;
  };
  const Case cases[] = {{"press_key", {{"key", "return"}}}, {"switch_app", {{"app_name", "gedit"}}}};
  for (const Case& c : cases) {
    AgentRig rig([&c](const json&) { return tool_call(c.tool, c.arguments); });
    rig.services.timings.stop_poll = 1ms;
    rig.services.timings.settle_poll = std::chrono::hours(24);
    rig.context.timings.launch_poll = std::chrono::hours(24);
    rig.desktop->on_input = [&rig](const std::vector<platform::InputEvent>&) { rig.stop = true; };
    rig.desktop->on_launch = [&rig](std::string_view) {
      rig.stop = true;
      return true;  // it starts, but no window comes
    };
    ReplayStep later = agent_step("Write it down");
    later.app = "gedit";
    ReplayRunResult result = rig.run({agent_step("Confirm"), later});
    ASSERT_TRUE(result) << c.tool;
    EXPECT_TRUE(rig.stop.load()) << c.tool;
    EXPECT_EQ(rig.bodies.size(), 1u) << c.tool;
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << c.tool;
  }
}

// The user stops the replay while the model is still thinking: the request is dropped without waiting for
// an answer that never comes, and the run ends stopped.
TEST(StepAgent, AStopRequestAbandonsTheModelRequestInFlight) {
  AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
  rig.services.timings.stop_poll = 1ms;
  const AsyncEvent never;
  int requests = 0;
  StepAgentServices agent;
  agent.road.send = [&](json, std::string) -> Task<std::expected<json, HarnessCompletionError>> {
    ++requests;
    rig.stop = true;
    (void)co_await never.wait();
    co_return tool_call("step_done", json::object());
  };
  agent.road.wait = [](std::uint32_t) -> Task<void> { co_return; };
  rig.services.step_agent = make_step_agent(std::move(agent));
  ReplayRunResult result = rig.run({agent_step("Look"), agent_step("Look again")});
  ASSERT_TRUE(result);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(rig.lines.back(), "Replay stopped.");
  EXPECT_EQ(rig.count("  model: step complete"), 0u);
}

// A recorded step whose element is gone is taken as done once the next step's target is on screen, after
// any element-action turn, even one that did not act; a step the user adjusted is never settled that way.
bool settles_the_menu(const json& body) {
  const std::string first = body["messages"][1]["content"];
  return first.find("Step: Open the menu.") != std::string::npos ||
         first.find("Adjusted instruction: Open the menu.") != std::string::npos;
}

TEST(StepAgent, ALaterStepsTargetOnScreenSettlesARecordedStep) {
  for (const bool adjusted : {false, true}) {
    AgentRig rig([](const json& body) {
      return settles_the_menu(body) ? tool_call("click", {{"index", 99999}}) : tool_call("step_done", json::object());
    });
    ReplayStep gone = agent_step("Open the menu");
    gone.kind = StepKind::deterministic;
    gone.instruction_edited = adjusted;
    gone.selector = ElementSelector{};
    gone.selector->role = "Button";
    gone.selector->label = "Menu that is gone";
    ReplayStep next = agent_step("Cancel");
    next.kind = StepKind::deterministic;
    next.app.clear();
    next.selector = ElementSelector{};
    next.selector->role = "Button";
    next.selector->label = "Cancel";
    // An adjusted step that was not completed stops the run.
    EXPECT_EQ(bool(rig.run({gone, next})), !adjusted);
    const auto first_step_requests = std::count_if(rig.bodies.begin(), rig.bodies.end(), [](const json& body) {
      return settles_the_menu(body);
    });
    if (adjusted) {
      EXPECT_EQ(first_step_requests, 4) << "given up on the loop, not settled by the next step";
    } else {
      EXPECT_EQ(first_step_requests, 1);
      EXPECT_EQ(rig.count("  action didn't land (tree shifted) — re-reading and retrying"), 0u);
    }
  }
}

// Scrolling and single keys go to the application's window: only an exact "up" scrolls up, and a key is
// trimmed and lower-cased; a key left out is asked for and nothing is pressed.
TEST(StepAgent, ScrollAndKeysReachTheApplicationWindow) {
  struct Case {
    json call;
    std::vector<std::uint32_t> keysyms;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {tool_call("scroll", {{"direction", "UP"}}), {0xff55}, "Scrolled UP."},
      {tool_call("scroll", {{"direction", "up "}}), {0xff56}, "Scrolled up ."},
      {tool_call("scroll", json::object()), {0xff56}, "Scrolled down."},
      {tool_call("press_key", {{"key", " Escape "}}), {0xff1b}, "Pressed escape."},
      {tool_call("press_key", json::object()), {}, "press_key needs a `key` (e.g. \"escape\", \"enter\", \"tab\", \"down\")."},
  };
  for (const Case& c : cases) {
    bool called = false;
    AgentRig rig([&](const json&) { return std::exchange(called, true) ? tool_call("step_done", json::object()) : c.call; });
    ASSERT_TRUE(rig.run({agent_step("Reach the bottom")}));
    std::vector<std::uint32_t> pressed;
    for (const auto& burst : rig.desktop->bursts) {
      for (const platform::InputEvent& event : burst) {
        if (event.kind == platform::InputEvent::Kind::key && event.down) pressed.push_back(event.keysym);
      }
    }
    EXPECT_EQ(pressed, c.keysyms) << c.reply;
    ASSERT_GE(rig.bodies.size(), 2u);
    EXPECT_EQ(rig.bodies[1]["messages"][3]["content"], c.reply);
  }
}

// The first message of a recorded step handed over at the end of a run: the steps before it, its number, the
// task with an empty briefing, no upcoming steps, then the tool guidance.
TEST(StepAgent, TheFirstMessageOfTheLastStep) {
  AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
  ReplayStep first = agent_step("Look first");
  ReplayStep last = agent_step("Press the button");
  last.kind = StepKind::deterministic;
  ASSERT_TRUE(rig.run({first, last}));
  const std::string message = rig.bodies.back()["messages"][1]["content"];
  const std::string middle =
      "Earlier steps in this workflow (already completed — do NOT redo them):\n- 1. [mousepad] Look first\n\n"
      "This is step 2 of 2 in this run.\n\nYou are replaying a recorded automation and the recorded element could "
      "not be located, so you must accomplish this step yourself. Step: Press the button.\n\nReproduce the recorded "
      "action.";
  EXPECT_NE(message.find(middle), std::string::npos) << message;
  EXPECT_NE(message.find("Call step_done the moment the step's intent is achieved. Never call done.\n\nWhen you click "
                         "or type, ALWAYS set"),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find("Upcoming steps"), std::string::npos);
}

// A page in Chrome whose snapshot lists a name field and a button; it writes down what was done to it.
class ScriptedPage final : public replay::StubPageDriver {
 public:
  Task<std::string> tab_info() override { co_return std::string("https://shop.example/signup"); }
  Task<bool> focus() override {
    calls.push_back("focus");
    co_return true;
  }
  Task<bool> navigate(std::string url) override {
    calls.push_back("navigate " + url);
    co_return true;
  }
  Task<void> wait_ready() override {
    calls.push_back("wait_ready");
    co_return;
  }
  Task<Result<bool>> actuate(replay::PageAction action, DomSelector dom) override {
    const auto* fill = std::get_if<replay::Type>(&action);
    calls.push_back("actuate " + dom.css + (fill ? " fill " + fill->text + (fill->submit ? " submit" : "") : " click"));
    if (fill) value = fill->text;
    co_return Result<bool>(dom.css == "[data-tavrin-idx=\"0\"]" || dom.css == "[data-tavrin-idx=\"1\"]");
  }
  Task<Result<std::optional<std::string>>> read_back(DomSelector dom) override {
    calls.push_back("read_back " + dom.css);
    co_return std::optional<std::string>(value);
  }
  Task<std::string> snapshot(std::vector<std::string> scopes, std::optional<std::string> near) override {
    snapshots.push_back(fmt::format("{}|{}", fmt::join(scopes, ","), near.value_or("-")));
    co_return "[0] textbox \"Name\" value=\"" + value + "\"\n[1] button \"Save\"" + more_lines;
  }
  Task<std::string> page_text() override { co_return std::string("Sign up\nName"); }
  Task<bool> click_at(double x, double y) override {
    calls.push_back(fmt::format("click_at {} {}", x, y));
    co_return true;
  }
  std::string browser_name() const override { return "chrome"; }

  std::string value;
  std::string more_lines;  // further element lines after the two
  std::vector<std::string> calls;
  std::vector<std::string> snapshots;
};

// On a web page the agent observes the page's elements and acts through the page driver: the page tools
// in its list, indices addressed as page selectors, reads and navigation on the page, nothing on the desktop.
// A model that cannot be reached: a failure that may be retried is asked again twice, one that may not is
// asked once; either way the request counts against the run's budget and the step just ends not done.
TEST(StepAgent, AFailingModelIsRetriedOnlyWhenItMayBeAndCountsAsACall) {
  struct Case {
    bool retryable;
    int requests;
    std::size_t retry_lines;
  };
  for (const Case c : {Case{true, 3, 2}, Case{false, 1, 0}}) {
    AgentRig rig([](const json&) { return tool_call("step_done", json::object()); });
    int requests = 0;
    StepAgentServices agent;
    agent.road.send = [&](json, std::string) -> Task<std::expected<json, HarnessCompletionError>> {
      ++requests;
      co_return std::unexpected(HarnessCompletionError{.message = "connection refused", .retryable = c.retryable});
    };
    agent.road.wait = [](std::uint32_t) -> Task<void> { co_return; };
    rig.services.step_agent = make_step_agent(std::move(agent));
    ASSERT_TRUE(rig.run({agent_step("Look")}));
    EXPECT_EQ(requests, c.requests) << c.retryable;
    const auto retries = std::count_if(rig.lines.begin(), rig.lines.end(), [](const std::string& line) {
      return line.starts_with("  model call failed (connection refused) — retrying (");
    });
    EXPECT_EQ(static_cast<std::size_t>(retries), c.retry_lines) << c.retryable;
    EXPECT_EQ(rig.count("  model: step complete"), 0u);
    EXPECT_EQ(rig.count("Replay complete — 0/1 steps replayed, 1 skipped, 1 model call(s)."), 1u) << c.retryable;
    // The retry reports are the only lines that name the failure.
    const auto naming = std::count_if(rig.lines.begin(), rig.lines.end(), [](const std::string& line) {
      return line.find("connection refused") != std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(naming), c.retry_lines) << c.retryable;
  }
}

// A page's password field is typed into like any field, but read_field never hands its value to the model.
TEST(StepAgent, APagesPasswordIsNeverReadBack) {
  int turn = 0;
  AgentRig rig([&turn](const json&) {
    switch (turn++) {
      case 0: return tool_call("read_field", {{"index", 2}});
      case 1: return tool_call("read_field", {{"index", 0}});
      default: return tool_call("step_done", json::object());
    }
  });
  auto page = std::make_shared<ScriptedPage>();
  page->more_lines = "\n[2] password \"Password\"";
  rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<replay::BrowserPageDriver>>> {
    co_return std::shared_ptr<replay::BrowserPageDriver>(page);
  };
  ReplayStep step = agent_step("Sign in");
  step.app = "chrome";
  step.selector = ElementSelector{};
  step.selector->dom = DomSelector{.css = "#gone"};
  ASSERT_TRUE(rig.run({step}));
  EXPECT_EQ(page->calls, std::vector<std::string>{"read_back [data-tavrin-idx=\"0\"]"});
  const json& messages = rig.bodies.back()["messages"];
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[3]["content"], "Element [2] is a password field: its value is never read.");
}

TEST(StepAgent, OnAWebPageItActsThroughThePageDriver) {
  int turn = 0;
  AgentRig rig([&turn](const json&) {
    switch (turn++) {
      case 0: return tool_call("type", {{"index", 0}, {"text", "Alice"}, {"target", "textbox \"Name\""}});
      case 1: return tool_call("read_field", {{"index", 0}});
      case 2: return tool_call("read_text", json::object());
      case 3: return tool_call("read_subtree", {{"index", 1}});
      case 4: return tool_call("click_at", {{"x", 12.5}, {"y", 40}});
      case 5: return tool_call("navigate", {{"url", "https://shop.example/next"}});
      case 6: return tool_call("click", {{"index", 7}});
      default: return tool_call("step_done", json::object());
    }
  });
  auto page = std::make_shared<ScriptedPage>();
  rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<replay::BrowserPageDriver>>> {
    co_return std::shared_ptr<replay::BrowserPageDriver>(page);
  };
  ReplayStep step = agent_step("Enter the name");
  step.app = "chrome";
  step.selector = ElementSelector{};
  step.selector->dom = DomSelector{.css = "#gone", .ancestors = {"form#signup"}, .nearby_text = "Name"};
  ASSERT_TRUE(rig.run({step}));

  EXPECT_EQ(page->calls, (std::vector<std::string>{
                             "actuate [data-tavrin-idx=\"0\"] fill Alice", "wait_ready",
                             "read_back [data-tavrin-idx=\"0\"]", "click_at 12.5 40", "wait_ready", "focus",
                             "navigate https://shop.example/next", "wait_ready", "wait_ready"}));
  EXPECT_TRUE(rig.desktop->invoked.empty());
  EXPECT_EQ(page->snapshots.front(), "form#signup|Name");
  const json& first = rig.bodies.front();
  std::vector<std::string> tools;
  for (const json& tool : first["tools"]) tools.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "navigate"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "read_subtree"), tools.end());
  EXPECT_NE(last_user_text(first).find("Current app: chrome\nOn-screen elements (act by index):\nPage elements (DOM):\n[0] textbox"),
            std::string::npos)
      << last_user_text(first);
  // The replies the model got, in the order of its calls.
  std::vector<std::string> replies;
  for (const json& message : rig.bodies.back()["messages"]) {
    if (message["role"] == "user" && !message["content"].get<std::string>().starts_with("WARNING")) {
      replies.push_back(message["content"]);
    }
  }
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[1], "Action performed.");
  EXPECT_EQ(replies[2], "Element [0] currently holds: \"Alice\"");
  EXPECT_EQ(replies[3], "Sign up\nName");
  EXPECT_EQ(replies[4], "read_subtree works on native elements only — on a web page, scroll or use read_screen.");
  EXPECT_EQ(replies[5], "Clicked at the coordinates.");
  EXPECT_EQ(replies[6], "Action performed.");
  EXPECT_TRUE(replies[7].starts_with("That element index didn't resolve")) << replies[7];
}

// The user stops the replay while the agent waits for the page to be ready after an action, a page
// request of that wait still unanswered: the wait ends there, the request is abandoned, nothing more is
// asked and the run ends stopped.
class HangingReadyPage final : public replay::StubPageDriver {
 public:
  explicit HangingReadyPage(std::atomic<bool>& stop) : stop_(stop) {}
  Task<std::string> tab_info() override { co_return std::string("https://shop.example/signup"); }
  Task<std::string> snapshot(std::vector<std::string>, std::optional<std::string>) override {
    co_return std::string("[0] button \"Save\"");
  }
  std::string browser_name() const override { return "chrome"; }
  Task<void> wait_ready() override {
    if (!hang) co_return;
    hang = false;
    stop_ = true;
    (void)co_await never_.wait();  // the page's answer never comes: only a cancel ends this
  }

  bool hang = false;

 private:
  std::atomic<bool>& stop_;
  const AsyncEvent never_;
};

TEST(StepAgent, AStopEndsThePageReadyWaitWithARequestInFlight) {
  struct Case {
    const char* tool;
    json arguments;
  };
  const Case cases[] = {{"wait", json::object()}, {"navigate", {{"url", "https://shop.example/next"}}}};
  for (const Case& c : cases) {
    std::shared_ptr<HangingReadyPage> page;
    AgentRig rig([&page, &c](const json&) {
      page->hang = true;
      return tool_call(c.tool, c.arguments);
    });
    page = std::make_shared<HangingReadyPage>(rig.stop);
    rig.services.timings.stop_poll = 1ms;
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<replay::BrowserPageDriver>>> {
      co_return std::shared_ptr<replay::BrowserPageDriver>(page);
    };
    ReplayStep step = agent_step("Save the form");
    step.app = "chrome";
    step.selector = ElementSelector{};
    step.selector->dom = DomSelector{.css = "#gone"};
    ReplayRunResult result = rig.run({step, step});
    ASSERT_TRUE(result) << c.tool;
    EXPECT_TRUE(rig.stop.load()) << c.tool;
    EXPECT_EQ(rig.bodies.size(), 1u) << c.tool;
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << c.tool;
  }
}

}  // namespace
}  // namespace tavrin::cua::step_agent
