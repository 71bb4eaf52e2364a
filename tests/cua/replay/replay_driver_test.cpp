#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cua/replay/web/stub_page_driver.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "support/scoped_env.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::cua::replay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using computer::testing::FakeDesktop;
using test::TempDir;
using nlohmann::json;

ReplayStep step(std::string action, std::string hint, std::string app = "") {
  ReplayStep s;
  s.action_type = std::move(action);
  s.hint = std::move(hint);
  s.app = std::move(app);
  return s;
}
ReplayStep with_text(ReplayStep s, std::string text) {
  s.typed_text = std::move(text);
  return s;
}
ReplayStep with_key(ReplayStep s, std::string key) {
  s.key_name = std::move(key);
  return s;
}

// A run on an in-memory desktop with every wait at zero, its lines and progress records kept.
class ReplayRig {
 public:
  ReplayRig() {
    context.desktop = desktop;
    context.timings = computer::DesktopTimings{.glide_step = 0ms, .after_glide = 0ms, .drag_pause = 0ms,
                                               .hover = 0ms, .copy_check = 0ms, .focus_settle = 0ms,
                                               .launch_poll = 0ms, .launch_focus_attempts = 1,
                                               .launch_window_attempts = 1, .settle_poll = 0ms, .input_settle = 0ms};
    services.desktop = &context;
    services.timings = ReplayTimings{.settle_poll = 0ms, .settle_checks = 2, .typed_check_poll = 0ms,
                                     .dialog_poll = 0ms, .page_ready_poll = 0ms, .value_check_pause = 0ms,
                                     .page_channel_poll = 0ms, .page_channel_checks = 3,
                                     .browser_check_pause = 0ms};
    services.stop_flag = &stop;
    services.read_roots = {folder.path()};
  }

  ReplayRunResult run(std::vector<ReplayStep> steps, std::string name = "w") {
    workflow.name = std::move(name);
    workflow.steps = std::move(steps);
    return run_current_thread(replay_run(
        workflow, services, [this](std::string line) { lines.push_back(std::move(line)); },
        [this](const StepProgress& p) { progress.push_back(p); }));
  }

  std::string write_file(const std::string& name, const std::string& text) {
    const auto path = folder.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // A launch of "chromium" starts it (the desktop's browser); any other program is not found.
  void launches_chromium() {
    desktop->on_launch = [this](std::string_view target) {
      if (target != "chromium") return false;
      add_app("chromium");
      return true;
    };
  }

  // A running application with one window whose root holds a focused text field.
  void add_app(const std::string& exe, std::optional<std::string> value = std::nullopt) {
    desktop->add_process(77, exe);
    desktop->add_window(500, 77, exe, exe);
    desktop->focus(500);
    platform::AccessibleInfo window;
    window.role = "Window";
    window.name = exe;
    desktop->add_node("/root", "", window);
    desktop->window_roots[500] = "/root";
    platform::AccessibleInfo field;
    field.role = "TextField";
    field.name = "Field";
    field.value = value;
    desktop->add_node("/field", "/root", field);
    desktop->nodes["/field"].focused = true;
  }

  bool saw(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  computer::DesktopContext context;
  std::atomic<bool> stop{false};
  TempDir folder{"tavrin-replay"};
  ReplayServices services;
  ReplayWorkflow workflow;
  std::vector<std::string> lines;
  std::vector<StepProgress> progress;
};

TEST(ReplayRun, ReadEmptyLaunchAndMissingReadReplayOneOfThree) {
  ReplayRig rig;
  const std::string notes = rig.write_file("notes.txt", "hello");
  const std::string missing = (rig.folder.path() / "gone.txt").string();
  ReplayRunResult result = rig.run({with_text(step("read_file", "Read notes"), notes), step("launch", "Open the report"),
                                    with_text(step("read_file", "Read gone"), missing)});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("Step 1/3 ⚙️ read " + notes));
  EXPECT_TRUE(rig.saw("Step 2/3 ⚙️ launch "));
  EXPECT_FALSE(std::any_of(rig.lines.begin(), rig.lines.end(),
                           [](const std::string& l) { return l.starts_with("  launch failed"); }));
  EXPECT_TRUE(std::any_of(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("  read failed: "); }));
  EXPECT_TRUE(rig.saw("Replay complete — 1/3 steps replayed, 2 skipped, 0 model call(s)."));
  // Only the launch leaves a side effect; the missed read is an orientation step.
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 2: Open the report"});
  EXPECT_EQ(result->summary,
            "⚠ Replay of 'w' needs attention: 1/3 steps ran, and 1 side-effecting step(s) never executed (step 2: Open "
            "the report). Verify the result in the target app before trusting it.");
  EXPECT_EQ(outcome_from_report(*result, false).status, "partial");
}

TEST(ReplayRun, ReadFileStaysInsideItsFoldersAndNotesTheTextByStem) {
  ReplayRig rig;
  TempDir elsewhere("tavrin-replay-outside");
  const auto outside = elsewhere.path() / "secret.txt";
  std::ofstream(outside) << "top secret";
  const std::string invoice = rig.write_file("invoice.pdf", "total 12");
  // The workflow's own recorded source files may be read wherever they are.
  const auto recorded = elsewhere.path() / "source.txt";
  std::ofstream(recorded) << "recorded";
  rig.workflow.source_hashes[recorded.string()] = "00";

  ReplayRunResult result = rig.run({with_text(step("read_file", "Read outside"), outside.string()),
                                    with_text(step("read_file", "Read invoice"), invoice),
                                    with_text(step("read_file", "Read source"), recorded.string()),
                                    with_text(step("type", "Type it"), "{{note:invoice}}")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("  read failed: " + outside.string() + " is outside the folders a workflow may read"));
  EXPECT_EQ(result->skipped, 2u);  // the outside read and the type step the model could not do
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 4: Type it"});
}

// A name inside the folders that leads outside them (a link, or a folder link on the way) reads nothing.
TEST(ReplayRun, ReadFileRefusesANameThatLeadsOutsideItsFolders) {
  ReplayRig rig;
  TempDir elsewhere("tavrin-replay-outside");
  std::ofstream(elsewhere.path() / "secret.txt") << "top secret";
  const fs::path inside = fs::path(rig.write_file("placeholder", ""));
  const fs::path link = inside.parent_path() / "secret.txt";
  const fs::path folder_link = inside.parent_path() / "away";
  fs::create_symlink(elsewhere.path() / "secret.txt", link);
  fs::create_directory_symlink(elsewhere.path(), folder_link);
  const fs::path missing = inside.parent_path() / "missing.txt";
  ReplayRunResult result = rig.run({with_text(step("read_file", "Read link"), link.string()),
                                    with_text(step("read_file", "Read through"), (folder_link / "secret.txt").string()),
                                    with_text(step("read_file", "Read missing"), missing.string())});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("  read failed: No such file or directory"));
  EXPECT_TRUE(rig.saw("  read failed: " + link.string() + " is outside the folders a workflow may read"));
  EXPECT_TRUE(rig.saw("  read failed: " + (folder_link / "secret.txt").string() +
                      " is outside the folders a workflow may read"));
}

TEST(ReplayRun, LaunchOfANotedValueIsRefused) {
  ReplayRig rig;
  const std::string script = rig.write_file("cmd.txt", "xterm");
  ReplayRunResult result = rig.run(
      {with_text(step("read_file", "Read cmd"), script), with_text(step("launch", "Launch it"), "{{note:cmd}}")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("Step 2/2 ⚙️ launch xterm"));
  EXPECT_TRUE(rig.saw("  launch failed: the target comes from a noted value, which is never launched"));
  EXPECT_TRUE(rig.desktop->launched.empty());
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 2: Launch it"});
}

TEST(ReplayRun, LaunchOpensThroughTheLauncherOrSaysWhyNot) {
  ReplayRig rig;
  rig.desktop->on_launch = [](std::string_view target) { return target == "mousepad"; };
  ReplayRunResult result =
      rig.run({with_text(step("launch", "Open mousepad"), "mousepad"), with_text(step("launch", "Open nope"), "nope")});
  ASSERT_TRUE(result);
  EXPECT_EQ(rig.desktop->started, std::vector<std::string>{"mousepad"});
  EXPECT_TRUE(rig.saw("  launch failed: could not launch 'nope' (not a runnable command or path)"));
  EXPECT_EQ(result->completed, 1u);
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 2: Open nope"});
}

TEST(ReplayRun, KeyPressThatPressedNothingIsSkippedAndListed) {
  ReplayRig rig;  // no application runs
  ReplayRunResult result = rig.run({with_key(step("key_press", "Press Enter", "mousepad"), "return")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("Step 1/1 ⚙️ press return"));
  EXPECT_TRUE(std::any_of(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("  key press failed: "); }));
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 1: Press Enter"});
  EXPECT_EQ(outcome_from_report(*result, false).status, "partial");
}

// A step that names no application acts on no window, least of all the one that happens to be in front.
TEST(ReplayRun, AStepWithoutAnApplicationActsOnNoWindow) {
  ReplayRig rig;
  rig.add_app("mousepad", "kept");
  ElementSelector field{.role = "TextField", .label = "Field"};
  ReplayStep typing = with_text(step("type", "Type the name"), "Anna");
  typing.selector = field;
  ReplayRunResult result = rig.run({with_key(step("key_press", "Delete the line"), "ctrl+k"), typing});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("  key press failed: the step names no application to press keys in"));
  EXPECT_TRUE(rig.saw("Step 2/2 \xE2\x9A\xA0 couldn't locate TextField \"Field\" \xE2\x80\x94 asking the model"));
  EXPECT_TRUE(rig.desktop->bursts.empty());
  EXPECT_TRUE(rig.desktop->texts_set.empty());
  EXPECT_EQ(result->not_run, (std::vector<std::string>{"step 1: Delete the line", "step 2: Type the name"}));
}

// A step in an application that a replay never types into nor clicks is refused and says why, on the log
// and in the summary; the model does not get it either. The application is judged by its name, or by its
// window (here a desktop entry that runs in a terminal).
TEST(ReplayRun, StepsInAProtectedApplicationAreRefusedAndSayWhy) {
  struct Case {
    const char* app;
    bool terminal_entry;
  };
  const Case cases[] = {{"keepassxc", false}, {"notes", true}};
  for (const Case& c : cases) {
    ReplayRig rig;
    rig.add_app(c.app);
    rig.desktop->find(500)->program.terminal = c.terminal_entry;
    ReplayStep typing = with_text(step("type", "Type the password", c.app), "hunter2");
    typing.selector = ElementSelector{.role = "TextField", .label = "Field"};
    ReplayStep clicking = step("click", "Click the field", c.app);
    clicking.selector = ElementSelector{.role = "TextField", .label = "Field"};
    ReplayRunResult result = rig.run({typing, with_key(step("key_press", "Paste", c.app), "ctrl+v"), clicking});
    ASSERT_TRUE(result) << c.app;
    const std::string refusal = std::string("Computer Use cannot control ") + c.app +
                                ": this application is protected by Tavrin's Computer Use policy";
    EXPECT_TRUE(rig.saw("Step 1/3 \xE2\x9A\xA0 refused \xE2\x80\x94 " + refusal)) << c.app;
    EXPECT_TRUE(rig.saw("Step 2/3 \xE2\x9A\xA0 refused \xE2\x80\x94 " + refusal)) << c.app;
    EXPECT_TRUE(rig.saw("Step 3/3 \xE2\x9A\xA0 refused \xE2\x80\x94 " + refusal)) << c.app;
    EXPECT_TRUE(rig.desktop->texts_set.empty()) << c.app;
    EXPECT_TRUE(rig.desktop->bursts.empty()) << c.app;
    EXPECT_TRUE(rig.desktop->actions_done.empty()) << c.app;
    EXPECT_FALSE(std::any_of(rig.lines.begin(), rig.lines.end(), [](const std::string& line) {
      return line.find("asking the model") != std::string::npos;
    })) << c.app;
    EXPECT_EQ(result->skipped, 3u) << c.app;
    EXPECT_NE(result->summary.find("Why the skipped steps did not run: " + refusal + "."), std::string::npos)
        << result->summary;
  }
}

// A protected application is never started by a replay, from a launch step or a switch to it. One that
// already runs may be brought to the front by a switch, but what follows there with no application of its
// own is refused: nothing is typed, pressed or clicked in it.
TEST(ReplayRun, AProtectedApplicationIsNeverStartedAndNothingReachesItAfterASwitch) {
  const std::string refusal =
      "Computer Use cannot control keepassxc: this application is protected by Tavrin's Computer Use policy";
  {
    ReplayRig rig;
    rig.desktop->on_launch = [](std::string_view) { return true; };
    ReplayRunResult result =
        rig.run({with_text(step("launch", "Open the vault"), "keepassxc"), step("app_switch", "Switch", "keepassxc")});
    ASSERT_TRUE(result);
    EXPECT_TRUE(rig.saw("  launch failed: " + refusal));
    EXPECT_TRUE(rig.desktop->started.empty());
  }
  ReplayRig rig;
  rig.add_app("keepassxc");
  ReplayStep typing = with_text(step("type", "Type the password"), "hunter2");
  typing.selector = ElementSelector{.role = "TextField", .label = "Field"};
  ReplayStep clicking = step("click", "Click the field");
  clicking.selector = typing.selector;
  ReplayRunResult result = rig.run(
      {step("app_switch", "Switch", "keepassxc"), typing, with_key(step("key_press", "Paste"), "ctrl+v"), clicking});
  ASSERT_TRUE(result);
  for (const char* n : {"2", "3", "4"}) {
    EXPECT_TRUE(rig.saw(std::string("Step ") + n + "/4 \xE2\x9A\xA0 refused \xE2\x80\x94 " + refusal)) << n;
  }
  EXPECT_TRUE(rig.desktop->texts_set.empty());
  EXPECT_TRUE(rig.desktop->bursts.empty());
  EXPECT_TRUE(rig.desktop->actions_done.empty());
  EXPECT_EQ(result->skipped, 3u);
}

TEST(ReplayRun, CopyNotesTheFocusedValueAndPasteTypesItWhereNoValueIs) {
  ReplayRig rig;
  rig.add_app("mousepad", "Grüße");
  ReplayRunResult copied = rig.run({with_key(step("key_press", "Copy", "mousepad"), "CTRL+C")});
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->completed, 1u);
  EXPECT_FALSE(rig.desktop->bursts.empty());  // the keys still go out

  ReplayRig paste;
  paste.add_app("mousepad");
  const std::string note = paste.write_file("clipboard.txt", "pasted text");
  ReplayRunResult pasted = paste.run({with_text(step("read_file", "Read"), note),
                                      with_key(step("key_press", "Paste", "mousepad"), "ctrl+v")});
  ASSERT_TRUE(pasted);
  // A note named after the file's stem, "clipboard", is what a paste types.
  EXPECT_EQ(paste.desktop->texts_set, (std::vector<std::pair<std::string, std::string>>{{"/field", "pasted text"}}));
  EXPECT_TRUE(paste.desktop->bursts.empty());
}

TEST(ReplayRun, AppSwitchCompletesAndReportsProgress) {
  ReplayRig rig;
  rig.add_app("mousepad");
  ReplayRunResult result = rig.run({step("app_switch", "Switch", "mousepad"), step("app_switch", "Switch", "absent")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("Step 1/2 ⚙️ switch to mousepad"));
  // An application that cannot be started still completes its switch.
  EXPECT_EQ(result->completed, 2u);
  EXPECT_EQ(rig.progress, (std::vector<StepProgress>{{0, 2, kPhaseStarted, 0}, {0, 2, kPhaseDone, 0},
                                                     {1, 2, kPhaseStarted, 0}, {1, 2, kPhaseDone, 0}}));
  EXPECT_TRUE(rig.saw("Replay complete — 2/2 steps replayed, 0 skipped, 0 model call(s)."));
  EXPECT_EQ(result->summary, "Replayed workflow 'w'.");
  EXPECT_EQ(outcome_from_report(*result, true),
            (WorkflowReplayOutcome{"Replayed workflow 'w'.", "success", "adjusted", 2, 2, 0}));
}

// An application that cannot be started is named as missing: a document workflow logs that reason and stops
// before typing, and steps skipped for it say so in the summary.
TEST(ReplayRun, AnApplicationThatIsNotInstalledIsSaidToBeMissing) {
  const std::string missing =
      "\"mousepad\" is not installed or cannot be started here (could not launch 'mousepad' (not a runnable command "
      "or path))";
  {
    ReplayRig rig;
    ReplayStep clear = step("clear_document", "Clear the note", "mousepad");
    clear.selector = ElementSelector{.role = "WebArea"};
    ReplayStep type = with_text(step("type", "Type the note", "mousepad"), "Hi");
    type.selector = clear.selector;
    ReplayRunResult result = rig.run({step("app_switch", "Switch", "mousepad"), clear, type});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cannot locate the document to clear; replay stopped before typing");
    EXPECT_TRUE(rig.saw("  " + missing));
  }
  ReplayRig rig;
  ReplayStep press = step("click", "Press 7", "mousepad");
  press.selector = ElementSelector{.role = "Button", .label = "7"};
  ReplayRunResult result = rig.run({step("app_switch", "Switch", "mousepad"), press, press});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->completed, 1u);
  EXPECT_TRUE(result->summary.ends_with(" Why the skipped steps did not run: " + missing + ".")) << result->summary;
}

TEST(ReplayRun, AStepNobodyCanDoGoesToTheModelAndIsListedAsNotRun) {
  ReplayRig rig;
  rig.add_app("gnome-calculator");
  ReplayStep press = step("click", "Press Nope", "gnome-calculator");
  press.selector = ElementSelector{.role = "Button", .label = "Nope"};
  ReplayRunResult result = rig.run({step("app_switch", "Switch", "gnome-calculator"), press});
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::any_of(rig.lines.begin(), rig.lines.end(), [](const std::string& l) {
    return l.starts_with("Step 2/2 ⚠ couldn't locate ") && l.ends_with(" — asking the model");
  }));
  EXPECT_TRUE(rig.saw("Step 2/2 ⚠ skipped — could not complete: Press Nope"));
  EXPECT_TRUE(rig.saw("⚠ Needs attention — 1 side-effecting step(s) did NOT run: step 2: Press Nope"));
  EXPECT_EQ(outcome_from_report(*result, false).status, "partial");
  EXPECT_EQ(rig.progress.back(), (StepProgress{1, 2, kPhaseSkipped, kModeModel}));
}

TEST(ReplayRun, StopEndsTheRunAtTheNextStepHead) {
  ReplayRig rig;
  rig.add_app("mousepad");
  rig.stop = true;
  ReplayRunResult result = rig.run({step("app_switch", "Switch", "mousepad")});
  ASSERT_TRUE(result);
  EXPECT_EQ(rig.lines, std::vector<std::string>{"Replay stopped."});
  EXPECT_TRUE(rig.progress.empty());
  EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, 1, 0, 0, true}));
  EXPECT_EQ(outcome_from_report(*result, false).status, "cancelled");
}

TEST(ReplayRun, StopDuringAHandOffCountsThatStep) {
  ReplayRig rig;
  rig.services.step_agent = [&rig](RunState&, std::string, std::uint8_t) -> Task<StepAgentResult> {
    rig.stop = true;
    co_return StepAgentResult{.done = true, .next_index = 1};
  };
  rig.add_app("mousepad");
  ReplayRunResult result =
      rig.run({step("app_switch", "Switch", "mousepad"), step("click", "Click it"), step("click", "Click more")});
  ASSERT_TRUE(result);
  EXPECT_EQ(rig.lines.back(), "Replay stopped.");
  EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, 3, 1, 1, true}));
  EXPECT_EQ(rig.progress.back(), (StepProgress{1, 3, kPhaseSkipped, kModeModel}));
}

// The stop is said before the step it cut is reported skipped, and said once.
TEST(ReplayRun, AStopAfterAHandOffIsSaidBeforeTheStepIsSkipped) {
  ReplayRig rig;
  rig.services.step_agent = [&rig](RunState&, std::string, std::uint8_t) -> Task<StepAgentResult> {
    rig.stop = true;
    co_return StepAgentResult{.done = false, .next_index = 1};
  };
  rig.workflow.name = "w";
  rig.workflow.steps = {step("click", "Click it")};
  std::vector<std::string> events;
  ReplayRunResult result = run_current_thread(replay_run(
      rig.workflow, rig.services, [&events](std::string line) { events.push_back(std::move(line)); },
      [&events](const StepProgress& p) {
        events.push_back("progress " + std::to_string(p.index) + " " + std::to_string(p.phase));
      }));
  ASSERT_TRUE(result);
  EXPECT_EQ(events, (std::vector<std::string>{"Step 1/1 ⚠ couldn't locate Click it — asking the model",
                                              "progress 0 0", "Replay stopped.", "progress 0 3"}));
  EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, 1, 0, 1, true}));
}

// The user stops the replay while the run waits for the window to settle after a key press, a switch to
// an application or a step on an element: the wait ends there and the run ends stopped. The waits are
// longer than any test runs.
TEST(ReplayRun, AStopEndsTheSettleAfterAStep) {
  ReplayStep typing = with_text(step("type", "Type hi", "mousepad"), "hi");
  typing.selector = ElementSelector{.role = "TextField", .label = "Field"};
  struct Case {
    const char* name;
    ReplayStep step;
    bool running;  // mousepad runs before the step
  };
  const Case cases[] = {
      {"key press", with_key(step("key_press", "Press Enter", "mousepad"), "return"), true},
      {"app switch", step("app_switch", "Switch", "mousepad"), false},
      {"element step", typing, true},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    rig.services.timings.settle_poll = std::chrono::hours(24);
    rig.services.timings.stop_poll = 1ms;
    if (c.running) rig.add_app("mousepad");
    rig.desktop->on_input = [&rig](const std::vector<platform::InputEvent>&) { rig.stop = true; };
    rig.desktop->on_set_text = [&rig](const std::string&) { rig.stop = true; };
    rig.desktop->on_launch = [&rig](std::string_view target) {
      rig.add_app(std::string(target));
      rig.stop = true;
      return true;
    };
    ReplayRunResult result = rig.run({c.step, step("click", "Click more", "mousepad")});
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(rig.stop.load()) << c.name;
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << c.name;
    EXPECT_TRUE(result->ended_early) << c.name;
  }
}

// A stop asked while the app check launches a step's application keeps the step from the model, whether
// it is an agent step or a desktop step whose element the lookup then does not find.
TEST(ReplayRun, AStopBeforeTheHandOffKeepsTheStepFromTheModel) {
  ReplayStep agent_step = step("click", "Open the menu", "mousepad");
  agent_step.kind = StepKind::agent;
  ReplayStep missing = step("click", "Press Nope", "mousepad");
  missing.selector = ElementSelector{.role = "Button", .label = "Nope"};
  struct Case {
    const char* name;
    ReplayStep step;
    std::uint8_t mode;
  };
  const Case cases[] = {
      {"an agent step", agent_step, kModeAgentStep},
      {"an element the lookup does not find", missing, kModeModel},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    rig.desktop->on_launch = [&rig](std::string_view target) {
      rig.add_app(std::string(target));
      rig.stop = true;
      return true;
    };
    int agent_calls = 0;
    rig.services.step_agent = [&agent_calls](RunState& run, std::string, std::uint8_t) -> Task<StepAgentResult> {
      ++agent_calls;
      co_return StepAgentResult{.done = true, .next_index = run.index + 1};
    };
    ReplayRunResult result = rig.run({c.step});
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(rig.desktop->started, std::vector<std::string>{"mousepad"}) << c.name;
    EXPECT_EQ(agent_calls, 0) << c.name;
    EXPECT_EQ(rig.lines, std::vector<std::string>{"Replay stopped."}) << c.name;
    EXPECT_EQ(rig.progress, (std::vector<StepProgress>{StepProgress{0, 1, kPhaseSkipped, c.mode}})) << c.name;
    EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, 1, 0, 1, true})) << c.name;
  }
}

TEST(ReplayRun, BudgetSkipsLaterModelStepsWithOneWarning) {
  ReplayRig rig;
  rig.services.step_agent = [](RunState& run, std::string, std::uint8_t) -> Task<StepAgentResult> {
    run.model_calls += 40;
    co_return StepAgentResult{.done = true, .next_index = run.index + 1};
  };
  ReplayRunResult result = rig.run({step("click", "One"), step("click", "Two"), step("add_row", "Three")});
  ASSERT_TRUE(result);
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("⚠ Reached the replay model-call budget (40)"); }),
            1);
  EXPECT_TRUE(rig.saw("Step 2/3 ⚠ skipped (model-call budget exhausted): Two"));
  EXPECT_TRUE(rig.saw("Step 3/3 ⚠ skipped (model-call budget exhausted): Three"));
  EXPECT_TRUE(rig.saw("Replay complete — 1/3 steps replayed, 2 skipped, 40 model call(s)."));
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 2: Two"});  // add_row is an orientation step
}

TEST(ReplayRun, EditedSteps) {
  ReplayStep navigate = step("navigate", "Go to the shop");
  navigate.instruction_edited = true;
  ReplayStep click = step("click", "Save   the\tfile");
  click.instruction_edited = true;
  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    const char* failure;
  };
  const Case cases[] = {
      {"unsupported action", {navigate}, "The edited step \"Go to the shop\" has an unsupported action type; replay stopped"},
      {"not verified", {click},
       "The edited step \"Save the file\" could not be completed (computer use did not verify completion); replay "
       "stopped before the next step."},
      {"budget spent by an earlier step", {step("click", "First"), click},
       "The edited step \"Save the file\" could not be completed (model-call budget exhausted); replay stopped before "
       "the next step."},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    rig.services.step_agent = [](RunState& run, std::string, std::uint8_t) -> Task<StepAgentResult> {
      run.model_calls += 40;
      co_return StepAgentResult{.done = !run.step().instruction_edited, .next_index = run.index + 1};
    };
    ReplayRunResult result = rig.run(c.steps);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (ReplayRunFailure{c.failure, true})) << c.name;
  }
}

TEST(ReplayRun, ReAnchoringNeverPassesAStepThatMustRunInPlace) {
  struct Case {
    const char* name;
    std::vector<ReplayStep> between;
    const char* line;
    std::uint64_t skipped;
    std::size_t ahead = 3;  // how far the first answer says the run goes on
  };
  const Case cases[] = {
      {"two done ahead", {step("click", "B"), step("read_file", "C")}, "re-anchored to step 4 (2 step(s) skipped)", 2},
      {"a desktop attach in the way", {step("click", "B"), step("attach", "C")},
       "re-anchored to step 3 (1 step(s) skipped)", 1},
      // An answer past the last step ends the run there, every later step passed over once.
      {"past the end", {step("click", "B"), step("read_file", "C")}, "re-anchored to step 5 (3 step(s) skipped)", 3, 10},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    bool first = true;
    rig.services.step_agent = [&first, &c](RunState& run, std::string, std::uint8_t) -> Task<StepAgentResult> {
      const bool jump = std::exchange(first, false);
      co_return StepAgentResult{.done = true, .next_index = jump ? run.index + c.ahead : run.index + 1};
    };
    std::vector<ReplayStep> steps{step("click", "A")};
    steps.insert(steps.end(), c.between.begin(), c.between.end());
    steps.push_back(step("click", "D"));
    ReplayRunResult result = rig.run(steps);
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(rig.saw(c.line)) << c.name;
    EXPECT_EQ(result->skipped, c.skipped) << c.name;
    EXPECT_EQ(result->not_run.front(), "step 2: B") << c.name;
  }
}

// After the model did exactly its step, a typing step whose field is gone while a later step's element is
// there passes the stale steps over; the step it lands on starts at the step head like any other, so an
// edited step there is checked (and an unsupported one ends the run) rather than carried out.
TEST(ReplayRun, ReSyncAfterRecoverySkipsStaleStepsAndLandsAtAStepHead) {
  ReplayStep model_step = step("click", "Open the form");  // no application: only the model takes it
  ReplayStep gone = with_text(step("type", "Type the name", "mousepad"), "Dana");
  gone.selector = ElementSelector{.role = "TextField", .label = "Nope"};
  ReplayStep also_gone = step("click", "Press Nope", "mousepad");
  also_gone.selector = ElementSelector{.role = "Button", .label = "Nope"};
  ReplayStep edited = step("navigate", "Go to the shop");
  edited.instruction_edited = true;
  ReplayStep there = with_text(step("type", "Type into the field", "mousepad"), "hi");
  there.selector = ElementSelector{.role = "TextField", .label = "Field"};
  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    const char* line;
    bool fails;
  };
  const Case cases[] = {
      {"lands on the found step", {model_step, gone, also_gone, there},
       "re-syncing focus after recovery — skipped 2 stale step(s) to: Type into the field", false},
      {"stops at an edited step", {model_step, gone, edited, there},
       "re-syncing focus after recovery — skipped 1 stale step(s) to: Go to the shop", true},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    rig.add_app("mousepad");
    rig.services.step_agent = [](RunState& run, std::string, std::uint8_t) -> Task<StepAgentResult> {
      co_return StepAgentResult{.done = true, .next_index = run.index + 1};
    };
    ReplayRunResult result = rig.run(c.steps);
    EXPECT_TRUE(rig.saw(c.line)) << c.name;
    if (c.fails) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(),
                (ReplayRunFailure{"The edited step \"Go to the shop\" has an unsupported action type; replay stopped",
                                  true}))
          << c.name;
      EXPECT_FALSE(rig.saw("Step 3/4 ⚙️ go to ")) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->skipped, 2u) << c.name;
    EXPECT_EQ(result->not_run, (std::vector<std::string>{"step 2: Type the name", "step 3: Press Nope"})) << c.name;
    EXPECT_TRUE(rig.saw("Step 4/4 ⚙️ Type into the field")) << c.name;
  }
}

TEST(ReplayRun, EmptyWorkflowAndOrientationOnlySkips) {
  ReplayRig empty;
  ReplayRunResult none = empty.run({}, "blank");
  ASSERT_TRUE(none);
  EXPECT_EQ(empty.lines, std::vector<std::string>{"Replay complete — 0/0 steps replayed, 0 skipped, 0 model call(s)."});
  EXPECT_EQ(none->summary, "Replayed workflow 'blank'.");

  ReplayRig reads;
  const std::string gone = (reads.folder.path() / "gone").string();
  ReplayRunResult skipped = reads.run({with_text(step("read_file", "a"), gone), with_text(step("read_file", "b"), gone),
                                       with_text(step("read_file", "c"), gone)});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->summary, "Replayed workflow 'w' with 3 orientation step(s) skipped.");
}

TEST(ReplayRun, TheDebugLogSinkOutlivesTheRun) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ReplayRig rig;
  rig.services.debug_log = std::make_shared<DebugLogWriter>(
      "k", [](std::string_view text) -> Result<std::string> { return std::string(text); }, file);
  ASSERT_TRUE(rig.run({}, "blank"));
  debug_log_record(rig.services.debug_log, "after", json::object());
  std::fflush(file);
  std::rewind(file);
  std::vector<std::string> kinds;
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    const json line = json::parse(buffer);
    auto record = base64_decode(line["value"].get<std::string>());
    ASSERT_TRUE(record);
    kinds.push_back(json::parse(std::string(record->begin(), record->end()))["kind"].get<std::string>());
  }
  rig.services.debug_log.reset();  // the writer closes the file
  // The run ends no debug-log session: no "end" record, and a record after it still reaches the sink.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "end"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "after"), 1);
}

TEST(ReplayRun, NavigateWithoutABrowserChannelFallsBack) {
  ReplayRig rig;
  rig.add_app("firefox");
  rig.services.acquire_page_driver = [](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
    co_return fail("hub client: no hub");
  };
  const std::string url = "https://example.com/" + std::string(60, 'a');
  ReplayRunResult result = rig.run({with_text(step("navigate", "Open the shop", "firefox"), url)});
  ASSERT_TRUE(result);
  EXPECT_EQ(rig.lines.front(),
            "⚠ DOM channel unavailable (extension: hub client: no hub); web steps fall back to the model.");
  EXPECT_TRUE(rig.saw("Step 1/1 ⚠ couldn't drive navigation to " + url + " — continuing on the current page"));
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 1: navigate to " + url.substr(0, 60) + "…"});
  EXPECT_TRUE(result->summary.ends_with(
      " Why the skipped steps did not run: \"firefox\" was not open with the Tavrin browser extension connected (hub "
      "client: no hub), so its page steps could not be driven; open it and replay again."))
      << result->summary;
}

}  // namespace
}  // namespace tavrin::cua::replay

namespace tavrin::cua::replay {
namespace {

// A browser tab at `url` that records how it was moved.
class FakePage final : public StubPageDriver {
 public:
  explicit FakePage(std::string at) : url(std::move(at)) {}
  Task<bool> focus() override { co_return true; }
  Task<std::string> tab_info() override {
    if (on_tab_info) on_tab_info();
    co_return url;
  }
  Task<bool> navigate(std::string to) override {
    moves.push_back("navigate " + to);
    url = to;
    if (on_navigate) on_navigate();
    co_return refuse.empty() || to != refuse;
  }
  Task<bool> navigate_fragment(std::string to) override {
    moves.push_back("fragment " + to);
    url = to;
    co_return true;
  }
  Task<void> wait_ready() override { co_return; }
  Task<Result<bool>> actuate(PageAction, DomSelector dom) override {
    moves.push_back("actuate " + dom.css);
    if (on_actuate) on_actuate(moves.size());
    co_return resolve;
  }
  Task<bool> wait_for_element(DomSelector) override { co_return false; }
  Task<Result<std::optional<std::string>>> read_back(DomSelector) override { co_return std::optional<std::string>(); }
  std::string browser_name() const override { return ""; }

  std::string url;
  std::string refuse;
  bool resolve = false;
  std::vector<std::string> moves;
  std::function<void(std::size_t moves_so_far)> on_actuate;  // the user may ask to stop while the page acts
  std::function<void()> on_tab_info;
  std::function<void()> on_navigate;
};

ReplayStep page_step(std::string action, std::string hint, std::string app, std::string css) {
  ReplayStep s = step(std::move(action), std::move(hint), std::move(app));
  s.selector = ElementSelector{.dom = DomSelector{.css = std::move(css)}};
  return s;
}

// Steps recorded under the extension's name for Chromium, "chrome", go to the "chromium" window: the key
// pressed after a page step lands in it. A helper process named after "chrome" shows no window.
TEST(ReplayRun, StepsRecordedInChromeGoToTheChromiumWindow) {
  ReplayRig rig;
  rig.add_app("chromium");
  rig.desktop->add_process(78, "chrome_crashpad_handler");
  auto page = std::make_shared<FakePage>("https://shop.example/");
  page->resolve = true;
  rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
    co_return std::shared_ptr<BrowserPageDriver>(page);
  };
  ReplayRunResult result = rig.run({with_text(step("navigate", "Open the shop", "chrome"), "https://shop.example/"),
                                    with_text(page_step("type", "Type the query", "chrome", "#q"), "socks"),
                                    with_key(page_step("key_press", "Press Enter", "chrome", "#q"), "Return")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->completed, 3u) << result->summary;
  EXPECT_TRUE(rig.saw("↪ Steps recorded in \"chrome\" go to \"chromium\", the same browser"));
  EXPECT_FALSE(rig.desktop->bursts.empty()) << "the Enter reached the chromium window";
  EXPECT_EQ(rig.workflow.steps[2].app, "chrome") << "the caller's workflow is left as recorded";
}

// A browser closed while the run drives its page: the steps it cuts off say why they did not run.
TEST(ReplayRun, ABrowserClosedUnderTheRunIsSaidToBeWhyItsStepsDidNotRun) {
  ReplayRig rig;
  rig.add_app("chromium");
  auto page = std::make_shared<FakePage>("about:blank");
  page->refuse = "https://shop.example/";
  page->on_navigate = [&rig] { rig.desktop->processes_list.clear(); };
  rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
    co_return std::shared_ptr<BrowserPageDriver>(page);
  };
  ReplayRunResult result = rig.run({with_text(step("navigate", "Open the shop", "chrome"), "https://shop.example/"),
                                    with_text(page_step("type", "Type the query", "chrome", "#q"), "socks")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->completed, 0u) << result->summary;
  EXPECT_TRUE(result->summary.ends_with(
      " Why the skipped steps did not run: the browser closed while the replay drove its page, so its page steps could "
      "not be driven; open it with the Tavrin browser extension connected and replay again."))
      << result->summary;
}

// Steps recorded in "chrome" with no browser open start the browser of that family this desktop has: on
// Debian that is Chromium, which no program named "chrome" starts.
TEST(ReplayRun, AChromeStepWithNoBrowserOpenStartsChromium) {
  ReplayRig rig;
  rig.launches_chromium();
  auto page = std::make_shared<FakePage>("about:blank");
  page->resolve = true;
  // The extension's channel comes with the browser.
  rig.services.acquire_page_driver =
      [&rig, page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
    if (rig.desktop->started.empty()) co_return fail("hub reached but no browser extension is responding");
    co_return std::shared_ptr<BrowserPageDriver>(page);
  };
  ReplayRunResult result = rig.run({with_text(step("navigate", "Open the shop", "chrome"), "https://shop.example/"),
                                    page_step("click", "Press Search", "chrome", "#go")});
  ASSERT_TRUE(result);
  EXPECT_EQ(rig.desktop->started, std::vector<std::string>{"chromium"});
  EXPECT_EQ(result->completed, 2u) << result->summary;
  EXPECT_EQ(page->moves, (std::vector<std::string>{"navigate https://shop.example/", "actuate #go"}));
}

// A browser that shows no accessibility tree gives no window to press keys in: a page step's key goes to
// its element through the page, and one the page cannot find is skipped as before.
TEST(ReplayRun, APageKeyWithoutTheBrowsersAccessibilityTreeGoesThroughThePage) {
  for (const bool found : {true, false}) {
    ReplayRig rig;
    rig.desktop->add_process(77, "chromium");
    rig.desktop->add_window(500, 77, "chromium", "Search");
    rig.desktop->focus(500);
    auto page = std::make_shared<FakePage>("https://shop.example/");
    page->resolve = found;
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    ReplayRunResult result = rig.run({with_key(page_step("key_press", "Press Enter", "chromium", "#q"), "Enter")});
    ASSERT_TRUE(result);
    EXPECT_EQ(page->moves, std::vector<std::string>{"actuate #q"}) << found;
    EXPECT_EQ(result->completed, found ? 1u : 0u) << found;
    EXPECT_TRUE(rig.desktop->bursts.empty()) << found;
  }
}

// The page channel is looked for when a page step needs it. A browser the run started (by its switch, or
// for the page step itself) has its channel waited for a bounded number of checks, and a channel that
// never comes is said to be the reason, without a further wait at each later page step.
TEST(ReplayRun, APageStepAfterTheRunStartedTheBrowserWaitsForItsChannel) {
  struct Case {
    const char* name;
    bool switch_first;
    int connects_at;  // the lookup that finds the channel; 0: never
    std::uint64_t completed;
    int lookups;
  };
  const Case cases[] = {
      {"the switch starts it", true, 3, 3, 3},
      {"the page step starts it", false, 3, 2, 3},
      {"its extension never connects", false, 0, 0, 4},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    rig.launches_chromium();
    auto page = std::make_shared<FakePage>("about:blank");
    page->resolve = true;
    int lookups = 0;
    rig.services.acquire_page_driver = [&](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      ++lookups;
      if (c.connects_at == 0 || lookups < c.connects_at) co_return fail("hub reached but no browser extension is responding");
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    std::vector<ReplayStep> steps;
    if (c.switch_first) steps.push_back(step("app_switch", "Switch to Chromium", "chromium"));
    steps.push_back(with_text(step("navigate", "Open the shop", "chromium"), "https://shop.example/"));
    steps.push_back(page_step("click", "Press Search", "chromium", "#go"));
    ReplayRunResult result = rig.run(steps);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(rig.desktop->started, std::vector<std::string>{"chromium"}) << c.name;
    EXPECT_EQ(result->completed, c.completed) << c.name << ": " << result->summary;
    EXPECT_EQ(lookups, c.lookups) << c.name;
    if (c.connects_at != 0) {
      EXPECT_EQ(page->moves, (std::vector<std::string>{"navigate https://shop.example/", "actuate #go"})) << c.name;
    } else {
      EXPECT_TRUE(result->summary.ends_with(
          " Why the skipped steps did not run: the replay started \"chromium\", but the Tavrin browser extension did "
          "not connect to it in time (hub reached but no browser extension is responding), so its page steps could "
          "not be driven; check that the extension is enabled there and replay again."))
          << result->summary;
    }
  }
}

// A stop asked while the page had a step it could not finish ends the run there: the application is not
// brought forward (nor launched) for the desktop path, and the model is not asked.
TEST(ReplayRun, AStopWhileThePageFailsAStepEndsTheRunBeforeTheAppCheck) {
  ReplayStep option = page_step("click", "Pick Blue", "firefox", "li.opt");
  option.selector->dom->role = "option";
  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    bool resolves;
    std::size_t stop_at_move;  // the actuation during which the stop comes
    const char* warning;
  };
  const Case cases[] = {
      {"the selector does not resolve", {page_step("click", "Press Search", "firefox", "#go")}, false, 1,
       "Step 1/1 ⚠ DOM selector didn't resolve — asking the model"},
      {"the retried click is not confirmed", {page_step("click", "Open the colours", "firefox", "#colour"), option},
       true, 2, "Step 1/2 ⚠ couldn't confirm the step took effect — asking the model"},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    auto page = std::make_shared<FakePage>("https://shop.example/");
    page->resolve = c.resolves;
    page->on_actuate = [&rig, &c](std::size_t moves) {
      if (moves == c.stop_at_move) rig.stop = true;
    };
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    int agent_calls = 0;
    rig.services.step_agent = [&agent_calls](RunState& run, std::string, std::uint8_t) -> Task<StepAgentResult> {
      ++agent_calls;
      co_return StepAgentResult{.done = true, .next_index = run.index + 1};
    };
    ReplayRunResult result = rig.run(c.steps);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, c.steps.size(), 0, 1, true})) << c.name;
    EXPECT_TRUE(rig.desktop->launched.empty()) << c.name;
    EXPECT_TRUE(rig.desktop->activations.empty()) << c.name;
    EXPECT_EQ(agent_calls, 0) << c.name;
    ASSERT_GE(rig.lines.size(), 2u) << c.name;
    EXPECT_EQ(rig.lines[rig.lines.size() - 2], c.warning) << c.name;
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << c.name;
    EXPECT_EQ(rig.progress.back(), (StepProgress{0, std::uint32_t(c.steps.size()), kPhaseSkipped, kModeDeterministic}))
        << c.name;
  }
}

// A stop asked while the run looked for the browser's page channel ends the run before the step begins:
// neither the recorded site is opened nor the page navigated or acted on, nor a browser started for a
// channel that did not answer.
TEST(ReplayRun, AStopWhileThePageChannelIsLookedForEndsTheRunBeforeTheStep) {
  ReplayStep click = page_step("click", "Press Search", "", "#go");
  click.selector->url = "https://shop.example/search";
  const std::vector<ReplayStep> cases[] = {
      {with_text(step("navigate", "Open the shop"), "https://shop.example/")},
      {click},
      {page_step("click", "Press Search", "chromium", "#go")},  // its browser does not run: no channel
  };
  for (const std::vector<ReplayStep>& steps : cases) {
    ReplayRig rig;
    rig.desktop->on_launch = [&rig](std::string_view target) {
      rig.add_app(std::string(target));
      return true;
    };
    auto page = std::make_shared<FakePage>("https://elsewhere.example/");
    page->resolve = true;
    const bool answers = steps[0].app.empty();
    rig.services.acquire_page_driver = [page, &rig, answers](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      rig.stop = true;
      if (!answers) co_return fail("hub reached but no browser extension is responding");
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    ReplayRunResult result = rig.run(steps);
    ASSERT_TRUE(result) << steps[0].hint;
    EXPECT_TRUE(page->moves.empty()) << steps[0].hint;
    EXPECT_TRUE(rig.desktop->launched.empty()) << steps[0].hint;
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << steps[0].hint;
    EXPECT_TRUE(rig.progress.empty()) << steps[0].hint;
    EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, 1, 0, 0, true})) << steps[0].hint;
  }
}

// A stop asked while the tab is asked where it is keeps the page where it is: a navigate step under way
// counts as skipped, and the recorded site is not opened before a page step.
TEST(ReplayRun, AStopWhileTheTabIsAskedWhereItIsLeavesThePage) {
  ReplayStep click = page_step("click", "Press Search", "", "#go");
  click.selector->url = "https://shop.example/search";
  struct Case {
    ReplayStep step;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {with_text(step("navigate", "Open the shop"), "https://shop.example/"), 1},
      {click, 0},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    auto page = std::make_shared<FakePage>("https://elsewhere.example/");
    page->resolve = true;
    page->on_tab_info = [&rig] { rig.stop = true; };
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    ReplayRunResult result = rig.run({c.step});
    ASSERT_TRUE(result) << c.step.hint;
    EXPECT_TRUE(page->moves.empty()) << c.step.hint;
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << c.step.hint;
    EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, 1, 0, c.skipped, true})) << c.step.hint;
  }
}

// A page whose first wait to be ready asks a question the page never answers, the user stopping the
// replay meanwhile: the wait ends at the stop, not at the request's own limit.
class UnansweredReadyPage final : public StubPageDriver {
 public:
  explicit UnansweredReadyPage(std::atomic<bool>& stop) : stop_(stop) {}
  Task<std::string> tab_info() override { co_return std::string("https://elsewhere.example/"); }
  Task<Result<bool>> actuate(PageAction, DomSelector) override { co_return true; }
  Task<void> wait_ready() override {
    ++readies;
    if (readies > 1) co_return;
    stop_ = true;
    Status waited = co_await with_timeout(never_.wait(), std::chrono::seconds(30));
    if (!waited && waited.error().code() == "timeout") ran_to_its_limit = true;
  }

  int readies = 0;
  bool ran_to_its_limit = false;

 private:
  std::atomic<bool>& stop_;
  const AsyncEvent never_;
};

TEST(ReplayRun, AStopEndsThePageReadyWaitWithARequestInFlight) {
  const ReplayStep cases[] = {
      with_text(step("navigate", "Open the shop"), "https://shop.example/"),
      with_key(page_step("key_press", "Press Enter", "chromium", "#q"), "Enter"),
      page_step("click", "Press Search", "chromium", "#go"),
  };
  for (const ReplayStep& first : cases) {
    ReplayRig rig;
    rig.services.timings.stop_poll = 1ms;
    // A browser that shows no accessibility tree: the key goes through the page.
    rig.desktop->add_process(77, "chromium");
    rig.desktop->add_window(500, 77, "chromium", "Search");
    rig.desktop->focus(500);
    auto page = std::make_shared<UnansweredReadyPage>(rig.stop);
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    ReplayRunResult result = rig.run({first, page_step("click", "Press Search", "chromium", "#go")});
    ASSERT_TRUE(result) << first.hint;
    EXPECT_FALSE(page->ran_to_its_limit) << first.hint;
    EXPECT_EQ(page->readies, 1) << first.hint << ": nothing more is asked of the page";
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << first.hint;
  }
}

// A page whose check after an action (the list's option shown, the typed value read back) asks a question
// the page never answers, the user stopping the replay meanwhile: the check ends at the stop, the action
// is not retried and the step is cut by the stop.
class UnansweredCheckPage final : public StubPageDriver {
 public:
  explicit UnansweredCheckPage(std::atomic<bool>& stop) : stop_(stop) {}
  Task<std::string> tab_info() override { co_return std::string("https://shop.example/"); }
  Task<Result<bool>> actuate(PageAction, DomSelector) override {
    ++actions;
    co_return true;
  }
  Task<bool> wait_for_element(DomSelector) override {
    co_await unanswered();
    co_return true;
  }
  Task<Result<std::optional<std::string>>> read_back(DomSelector) override {
    co_await unanswered();
    co_return std::optional<std::string>("stale");
  }

  int actions = 0;
  bool ran_to_its_limit = false;

 private:
  Task<void> unanswered() {
    stop_ = true;
    Status waited = co_await with_timeout(never_.wait(), std::chrono::seconds(30));
    if (!waited && waited.error().code() == "timeout") ran_to_its_limit = true;
  }

  std::atomic<bool>& stop_;
  const AsyncEvent never_;
};

TEST(ReplayRun, AStopEndsThePageCheckAfterAnActionWithARequestInFlight) {
  ReplayStep option = page_step("click", "Pick Blue", "", "li.opt");
  option.selector->dom->role = "option";
  const std::vector<ReplayStep> cases[] = {
      {page_step("click", "Open the colours", "", "#colour"), option},
      {with_text(page_step("type", "Type the quantity", "", "#qty"), "3")},
  };
  for (const std::vector<ReplayStep>& steps : cases) {
    ReplayRig rig;
    rig.services.timings.stop_poll = 1ms;
    auto page = std::make_shared<UnansweredCheckPage>(rig.stop);
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    ReplayRunResult result = rig.run(steps);
    ASSERT_TRUE(result) << steps[0].hint;
    EXPECT_FALSE(page->ran_to_its_limit) << steps[0].hint;
    EXPECT_EQ(page->actions, 1) << steps[0].hint;
    EXPECT_EQ(*result, (ReplayRunReport{"Replay stopped.", {}, steps.size(), 0, 1, true})) << steps[0].hint;
  }
}

TEST(ReplayRun, NavigateThroughThePageOnlyWhereTheTabIsElsewhere) {
  ReplayRig rig;
  auto page = std::make_shared<FakePage>("https://shop.example/Cart/");
  page->refuse = "https://blocked.example/";
  rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
    co_return std::shared_ptr<BrowserPageDriver>(page);
  };
  ReplayRunResult result = rig.run({with_text(step("navigate", "Cart"), "https://SHOP.example/Cart"),
                                    with_text(step("navigate", "Totals"), "https://shop.example/Cart#totals"),
                                    with_text(step("navigate", "Checkout"), "https://shop.example/checkout"),
                                    with_text(step("navigate", "Blocked"), "https://blocked.example/")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(rig.saw("Step 1/4 — already on https://SHOP.example/Cart; not reloading"));
  EXPECT_EQ(page->moves, (std::vector<std::string>{"fragment https://shop.example/Cart#totals",
                                                   "navigate https://shop.example/checkout",
                                                   "navigate https://blocked.example/"}));
  EXPECT_EQ(result->not_run, std::vector<std::string>{"step 4: navigate to https://blocked.example/"});
  EXPECT_EQ(result->completed, 3u);
}

// A typed page field is read back until it shows the text, at most four times; a read that fails or finds
// no value cannot tell, so the step counts as done at once. Four misses retry the fill once, then the
// step goes on to the model.
TEST(ReplayRun, ATypedPageValueIsReadBackUntilItSticks) {
  class ReadBackPage final : public StubPageDriver {
   public:
    Task<Result<bool>> actuate(PageAction, DomSelector) override {
      ++fills;
      co_return true;
    }
    Task<Result<std::optional<std::string>>> read_back(DomSelector) override {
      ++reads;
      if (answers.empty()) co_return std::optional<std::string>("stale");
      Result<std::optional<std::string>> next = answers.front();
      answers.erase(answers.begin());
      co_return next;
    }
    std::vector<Result<std::optional<std::string>>> answers;
    int fills = 0;
    int reads = 0;
  };
  using Answer = Result<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int fills;
    int reads;
    std::uint64_t completed;
  };
  const Case cases[] = {
      {"sticks at the third read",
       {std::optional<std::string>(""), std::optional<std::string>("4"), std::optional<std::string>(" 3 ")}, 1, 3, 1},
      {"the read fails", {Answer(fail("tab closed"))}, 1, 1, 1},
      {"no value to read", {std::optional<std::string>()}, 1, 1, 1},
      {"never sticks", {}, 2, 8, 0},
  };
  for (const Case& c : cases) {
    ReplayRig rig;
    auto page = std::make_shared<ReadBackPage>();
    page->answers = c.answers;
    rig.services.acquire_page_driver = [page](const ReplayWorkflow&) -> Task<Result<std::shared_ptr<BrowserPageDriver>>> {
      co_return std::shared_ptr<BrowserPageDriver>(page);
    };
    ReplayRunResult result = rig.run({with_text(page_step("type", "Type the quantity", "", "#qty"), "3")});
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(page->fills, c.fills) << c.name;
    EXPECT_EQ(page->reads, c.reads) << c.name;
    EXPECT_EQ(result->completed, c.completed) << c.name << ": " << result->summary;
  }
}

}  // namespace
}  // namespace tavrin::cua::replay
