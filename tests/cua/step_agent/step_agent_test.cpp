#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "cua/replay/run/replay_driver.hpp"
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
    // The index of the Cancel button, named as a Save button.
    const std::string tree = last_user_text(body);
    const std::size_t mark = tree.find("] Button \"Cancel\"");
    const std::size_t open = tree.rfind('[', mark);
    const int index = std::stoi(tree.substr(open + 1, mark - open - 1));
    return tool_call("click", {{"index", index}, {"target", "Save button"}});
  });
  ASSERT_TRUE(rig.run({agent_step("Save the file")}));
  const auto refused = std::find_if(rig.lines.begin(), rig.lines.end(), [](const std::string& l) {
    return l.starts_with("  refused: REFUSED — index/target mismatch: you said the target is Save button, but element [");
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
      default: return tool_call("step_done", json::object());
    }
  });
  ASSERT_TRUE(rig.run({agent_step("Cancel the dialog")}));
  EXPECT_EQ(rig.count("  model Noted total = \"41.20\" — available to later steps."), 1u);
  EXPECT_EQ(rig.desktop->invoked, std::vector<std::string>{"/cancel"});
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

}  // namespace
}  // namespace tavrin::cua::step_agent
