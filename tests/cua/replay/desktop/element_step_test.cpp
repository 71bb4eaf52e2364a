#include <gtest/gtest.h>

#include <atomic>

#include "cua/ax/ax.hpp"
#include "cua/replay/desktop/element_step.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "desktop_tree.hpp"

namespace tavrin::cua::replay {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using testing::DesktopTree;
using testing::element;

platform::AccessibleInfo document(std::string text) {
  platform::AccessibleInfo info = element("WebArea", "notes");
  info.value = std::move(text);
  return info;
}

// One step path run on the in-memory editor with every wait at zero; its lines and progress kept.
struct StepRig {
  StepRig() {
    tree.context.timings = computer::DesktopTimings{.glide_step = 0ms, .after_glide = 0ms, .drag_pause = 0ms,
                                                    .hover = 0ms, .copy_check = 0ms, .focus_settle = 0ms,
                                                    .launch_poll = 0ms, .launch_focus_attempts = 1,
                                                    .launch_window_attempts = 1, .settle_poll = 0ms, .input_settle = 0ms};
    services.desktop = &tree.context;
    services.timings = ReplayTimings{.settle_poll = 0ms, .settle_checks = 1, .typed_check_poll = 0ms,
                                     .typed_checks = 3, .dialog_poll = 0ms, .dialog_checks = 2};
    services.stop_flag = &stop;
  }
  RunState& start(std::vector<ReplayStep> steps) {
    workflow.steps = std::move(steps);
    run.emplace(workflow, services, [this](std::string line) { lines.push_back(std::move(line)); },
                [this](const StepProgress& p) { phases.push_back(p.phase); });
    run->current_app = "editor";
    return *run;
  }
  StepResult element_step() { return run_current_thread(desktop_element_step(*run)); }

  DesktopTree tree;
  ReplayServices services;
  std::atomic<bool> stop{false};
  ReplayWorkflow workflow{.name = "w"};
  std::optional<RunState> run;
  std::vector<std::string> lines;
  std::vector<std::uint8_t> phases;
};

ReplayStep click(std::string label, std::string hint) {
  return {.action_type = "click", .app = "editor", .selector = ElementSelector{.role = "Button", .label = std::move(label)},
          .hint = std::move(hint)};
}

TEST(ElementStep, AFoundButtonIsActivatedAndRemembered) {
  StepRig rig;
  rig.tree.add("/seven", element("Button", "7"));
  rig.tree.desktop->nodes["/seven"].actions = {"click"};
  ReplayStep step = click("7", "Press 7");
  step.kind = StepKind::dynamic;
  rig.start({step});
  ASSERT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.tree.desktop->actions_done, (std::vector<std::pair<std::string, std::int32_t>>{{"/seven", 0}}));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"Step 1/1 \xE2\x9A\x99\xEF\xB8\x8F Press 7 (recomputed)"}));
  EXPECT_EQ(rig.phases, (std::vector<std::uint8_t>{kPhaseStarted, kPhaseDone}));
  EXPECT_EQ(rig.run->remembered_selector, step.selector);
  EXPECT_EQ(rig.run->index, 1u);
}

TEST(ElementStep, AStopAskedBeforeActingActsOnNothing) {
  StepRig rig;
  rig.tree.add("/seven", element("Button", "7"));
  rig.tree.desktop->nodes["/seven"].actions = {"click"};
  rig.start({click("7", "Press 7")});
  rig.stop = true;
  EXPECT_EQ(rig.element_step(), StepResult(PathOutcome::stopped));
  EXPECT_TRUE(rig.tree.desktop->actions_done.empty());
}

TEST(ElementStep, AMissingElementGoesToTheModel) {
  StepRig rig;
  rig.start({click("Nope", "Press Nope")});
  EXPECT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"Step 1/1 \xE2\x9A\xA0 couldn't locate Button \"Nope\" \xE2\x80\x94 asking the model",
                                                 "Step 1/1 \xE2\x9A\xA0 skipped \xE2\x80\x94 could not complete: Press Nope"}));
  EXPECT_EQ(rig.run->skipped, 1u);
}

TEST(ElementStep, ALabelExtensionOnlyForASteadyStep) {
  for (bool fragile : {false, true}) {
    StepRig rig;
    rig.tree.add("/save-as", element("Button", "Save as\xE2\x80\xA6"));
    rig.tree.desktop->nodes["/save-as"].actions = {"click"};
    ReplayStep step = click("Save", "Save it");
    if (fragile) step.guard = StepGuard{.fragile = true};
    rig.start({step});
    (void)rig.element_step();
    EXPECT_EQ(rig.tree.desktop->actions_done.size(), fragile ? 0u : 1u) << fragile;
    EXPECT_EQ(rig.lines.front() == "Step 1/1 \xE2\x80\x94 matched by unique label extension", !fragile) << rig.lines.front();
  }
}

TEST(ElementStep, ARoleOnlyTypingStepGoesToTheRememberedElementElseTheFocus) {
  StepRig rig;
  rig.tree.add("/name", element("TextField", "Name"));
  rig.tree.add("/other", element("TextField", "Other"));
  rig.tree.desktop->nodes["/other"].focused = true;
  const ReplayStep typing{.action_type = "type", .app = "editor", .selector = ElementSelector{.role = "TextField"},
                          .typed_text = "Anna", .hint = "Type Anna"};
  rig.start({typing});
  rig.run->remembered_selector = ElementSelector{.role = "TextField", .label = "Name"};
  ASSERT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  rig.start({typing});
  ASSERT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.tree.desktop->texts_set, (std::vector<std::pair<std::string, std::string>>{{"/name", "Anna"}, {"/other", "Anna"}}));
}

TEST(ElementStep, TypedTextThatDoesNotArriveGoesToTheModel) {
  StepRig rig;
  rig.tree.add("/name", element("TextField", "Name"));
  rig.tree.desktop->nodes["/name"].set_text_fails = true;  // keystrokes go out, and the field shows nothing
  rig.start({{.action_type = "type", .app = "editor", .selector = ElementSelector{.role = "TextField", .label = "Name"},
              .typed_text = "Invoice 2024", .hint = "Type it"}});
  EXPECT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.lines.front(), "Step 1/1 \xE2\x9A\xA0 typed, but the field didn't take it \xE2\x80\x94 asking the model");
  // The field is still there after the model's attempt: the step gets its one retry.
  EXPECT_EQ(rig.lines.back(), "Step 1/1 \xE2\x80\x94 locatable again after recovery; retrying");
  EXPECT_EQ(rig.run->index, 0u);
  EXPECT_EQ(rig.run->skipped, 0u);
}

// A password field never shows what it holds: the typed password is taken as entered, never handed to the
// model (its prompt would carry the password) nor typed a second time.
TEST(ElementStep, APasswordTypedIntoItsFieldIsNotHandedToTheModel) {
  StepRig rig;
  rig.tree.add("/password", element("SecureTextField", "Password"));
  rig.start({{.action_type = "type", .app = "editor",
              .selector = ElementSelector{.role = "SecureTextField", .label = "Password"},
              .typed_text = "hunter2 secret", .hint = "Type the password"}});
  ASSERT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.tree.desktop->texts_set, (std::vector<std::pair<std::string, std::string>>{{"/password", "hunter2 secret"}}));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"Step 1/1 \xE2\x9A\x99\xEF\xB8\x8F Type the password"}));
  EXPECT_EQ(rig.run->skipped, 0u);
}

TEST(ElementStep, ClearingNeedsOneDocumentAndThenTypesIntoIt) {
  const ReplayStep clear{.action_type = "clear_document", .app = "editor",
                         .selector = ElementSelector{.role = "WebArea", .label = "notes"}, .hint = "Clear"};
  {
    // Two alike in the front window, neither being typed in: the reason goes to the log.
    StepRig rig;
    rig.tree.add("/doc", document("same"));
    rig.tree.add("/doc2", document("same"));
    rig.start({clear});
    const StepResult refused = run_current_thread(clear_document_step(*rig.run));
    ASSERT_FALSE(refused);
    const std::string reason = "no single document of \"editor\" stands out among 2 that could be it; none is guessed";
    EXPECT_EQ(refused.error().message, "cannot locate the document to clear; replay stopped before typing");
    EXPECT_EQ(rig.lines.back(), "  " + reason);
    EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "same");
    EXPECT_EQ(rig.tree.desktop->nodes["/doc2"].info.value, "same");
  }
  {
    // The one document is in a window the user does not have in front.
    StepRig rig;
    rig.tree.add("/doc", document("kept"));
    rig.tree.desktop->add_process(9, "terminal");
    rig.tree.desktop->add_window(90, 9, "Terminal", "Terminal");
    rig.tree.desktop->focus(90);
    rig.start({clear});
    const StepResult refused = run_current_thread(clear_document_step(*rig.run));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot locate the document to clear; replay stopped before typing");
    EXPECT_EQ(rig.lines.back(), "  the window of \"editor\" holding the document is not in front; bring it to the front "
                                "and replay again");
    EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "kept");
  }
  StepRig rig;
  rig.tree.add("/doc", document("old text"));
  rig.start({clear, {.action_type = "type", .app = "editor", .selector = clear.selector, .typed_text = "new", .hint = "Type"}});
  ASSERT_EQ(run_current_thread(clear_document_step(*rig.run)), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "");
  ASSERT_TRUE(rig.run->document_target);
  EXPECT_EQ(rig.run->document_target->element.path, "/doc");
  EXPECT_EQ(rig.lines.front(), "Step 1/2 \xE2\x9A\x99\xEF\xB8\x8F prepare the document for reconstruction");
  EXPECT_EQ(rig.run->remembered_selector, clear.selector);
  // The next typing step goes to the document without a lookup (its name no longer matches) and extends it.
  rig.tree.desktop->nodes["/doc"].info.name = "renamed";
  ASSERT_EQ(rig.element_step(), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "new");
  EXPECT_EQ(rig.lines.back(), "Step 2/2 \xE2\x9A\x99\xEF\xB8\x8F Type");
}

// The application quits while its document is looked for: the run ends saying so, and the accessibility
// bus's own words go to the log only.
TEST(ElementStep, AnApplicationThatClosesDuringTheDocumentSearchEndsTheRunWithASentence) {
  const ReplayStep clear{.action_type = "clear_document", .app = "editor",
                         .selector = ElementSelector{.role = "WebArea", .label = "notes"}, .hint = "Clear"};
  const std::string bus_words =
      "GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient disconnected from message bus without replying";
  for (const bool closes : {true, false}) {
    StepRig rig;
    rig.tree.add("/doc", document("kept"));
    rig.tree.desktop->nodes["/doc"].read_error = bus_words;
    rig.tree.desktop->on_describe = [&rig, closes](const std::string&) {
      if (closes) rig.tree.desktop->windows.clear();
    };
    rig.start({clear});
    const StepResult refused = run_current_thread(clear_document_step(*rig.run));
    ASSERT_FALSE(refused) << closes;
    if (closes) {
      EXPECT_EQ(refused.error().message, "the window of \"editor\" closed while its document was looked for; open it "
                                         "again and replay again");
      EXPECT_NE(rig.lines.back().find(bus_words), std::string::npos) << rig.lines.back();
    } else {
      EXPECT_NE(refused.error().message.find(bus_words), std::string::npos) << refused.error().message;
    }
  }
}

TEST(ElementStep, AStopAskedBeforeAClearEmptiesNothing) {
  StepRig rig;
  rig.tree.add("/doc", document("old text"));
  rig.start({{.action_type = "clear_document", .app = "editor",
              .selector = ElementSelector{.role = "WebArea", .label = "notes"}, .hint = "Clear"}});
  rig.stop = true;
  EXPECT_EQ(run_current_thread(clear_document_step(*rig.run)), StepResult(PathOutcome::stopped));
  EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "old text");
  EXPECT_TRUE(rig.tree.desktop->bursts.empty());
  EXPECT_FALSE(rig.run->document_target);
  EXPECT_TRUE(rig.lines.empty());
}

// The stop comes while the document is looked for: the step had begun, so it is cut, and the document
// keeps its text.
TEST(ElementStep, AStopAskedDuringTheDocumentLookupEmptiesNothing) {
  StepRig rig;
  rig.tree.add("/doc", document("old text"));
  rig.tree.desktop->on_describe = [&rig](const std::string&) { rig.stop = true; };
  rig.start({{.action_type = "clear_document", .app = "editor",
              .selector = ElementSelector{.role = "WebArea", .label = "notes"}, .hint = "Clear"}});
  EXPECT_EQ(run_current_thread(clear_document_step(*rig.run)), StepResult(PathOutcome::stopped));
  EXPECT_TRUE(rig.stop.load());
  EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "old text");
  EXPECT_TRUE(rig.tree.desktop->texts_set.empty());
  EXPECT_TRUE(rig.tree.desktop->bursts.empty());
  EXPECT_FALSE(rig.run->document_target);
  EXPECT_EQ(rig.lines.back(), "Replay stopped.");
}

// A clear step naming a document that is not there empties no other: the unnamed editor in front (the
// user's own text) is left as it was, and the log says what was not found.
TEST(ElementStep, AClearNamingAnAbsentDocumentClearsNoOther) {
  const struct {
    const char* name;
    ElementSelector selector;
    std::string missing;
  } cases[] = {
      {"a label", {.role = "WebArea", .label = "Notes"}, "WebArea \"Notes\""},
      {"the recorded first place and a label", {.role = "WebArea", .label = "Notes", .ordinal = 0}, "WebArea \"Notes\""},
      {"an identifier", {.role = "WebArea", .identifier = "notes-view"}, "WebArea #notes-view"},
      {"a labelling element", {.role = "WebArea", .labeled_by = "Notes"}, "WebArea labelled \"Notes\""},
      {"a placeholder, which cannot be read here", {.role = "WebArea", .placeholder = "Write here"},
       "WebArea (placeholder \"Write here\")"},
      {"an address, which cannot be read here", {.role = "WebArea", .url = "file:///notes.txt"}, "WebArea"},
  };
  for (const auto& c : cases) {
    StepRig rig;
    platform::AccessibleInfo letter = element("WebArea");
    letter.value = "Dear Sam, my own letter";
    rig.tree.add("/letter", letter);
    rig.start({{.action_type = "clear_document", .app = "editor", .selector = c.selector, .hint = "Clear"}});
    const StepResult refused = run_current_thread(clear_document_step(*rig.run));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, "cannot locate the document to clear; replay stopped before typing") << c.name;
    EXPECT_EQ(rig.lines.back(), "  no " + c.missing + " is showing in the 1 window(s) of \"editor\"") << c.name;
    EXPECT_EQ(rig.tree.desktop->nodes["/letter"].info.value, "Dear Sam, my own letter") << c.name;
    EXPECT_TRUE(rig.tree.desktop->texts_set.empty()) << c.name;
    EXPECT_TRUE(rig.tree.desktop->bursts.empty()) << c.name;
    EXPECT_FALSE(rig.run->document_target) << c.name;
  }
}

// The user's note goes into the tab in front; the hidden tab keeps its text byte for byte. Typing without
// a clear also passes the hidden tab by.
TEST(ElementStep, AReplayWritesOnlyIntoTheTabInFront) {
  const auto showing = [](std::string text, bool shown) {
    platform::AccessibleInfo info = element("WebArea");
    info.value = std::move(text);
    info.states = std::uint64_t(1) << ax::kStateEditable;
    if (shown) info.states |= (std::uint64_t(1) << ax::kStateShowing) | (std::uint64_t(1) << ax::kStateVisible);
    return info;
  };
  const ElementSelector unnamed{.role = "WebArea"};
  const ReplayStep clear{.action_type = "clear_document", .app = "editor", .selector = unnamed, .hint = "Clear"};
  const ReplayStep type{.action_type = "type", .app = "editor", .selector = unnamed,
                        .typed_text = "Gr\xC3\xBC\xC3\x9F" "e 42", .hint = "Type"};
  const std::string kept = "Tab eins: wichtiger Text";
  for (const auto& steps : {std::vector<ReplayStep>{clear, type}, std::vector<ReplayStep>{type}}) {
    StepRig rig;
    rig.tree.add("/tab1", showing(kept, false));
    rig.tree.add("/tab2", showing("", true));
    rig.workflow.steps = steps;
    const ReplayRunResult result = run_current_thread(replay_run(
        rig.workflow, rig.services, [&rig](std::string line) { rig.lines.push_back(std::move(line)); }, {}));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->skipped, 0u) << steps.size();
    EXPECT_EQ(rig.tree.desktop->nodes["/tab1"].info.value, kept) << steps.size();
    EXPECT_EQ(rig.tree.desktop->nodes["/tab2"].info.value, "Gr\xC3\xBC\xC3\x9F" "e 42") << steps.size();
  }
}

TEST(ElementStep, WhichStepsStayWithTheClearedDocument) {
  const ElementSelector doc{.role = "WebArea", .label = "notes"};
  const struct {
    const char* name;
    ReplayStep step;
    bool stays;
  } cases[] = {
      {"typing into the document", {.action_type = "type", .app = "editor", .selector = doc}, true},
      {"a tab", {.action_type = "key_press", .app = "editor", .key_name = "tab"}, true},
      {"a return", {.action_type = "key_press", .app = "editor", .key_name = "return"}, true},
      {"a capital Tab", {.action_type = "key_press", .app = "editor", .key_name = "Tab"}, false},
      {"typing in another application", {.action_type = "type", .app = "other", .selector = doc}, false},
      {"typing elsewhere", {.action_type = "type", .app = "editor", .selector = ElementSelector{.role = "TextField"}}, false},
      {"a click", {.action_type = "click", .app = "editor", .selector = doc}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(step_targets_document(c.step, "editor", doc), c.stays) << c.name;
  EXPECT_TRUE(is_field_exit_key_step({.action_type = "key_press", .key_name = "Enter"}));
  EXPECT_FALSE(is_field_exit_key_step({.action_type = "key_press", .key_name = "space"}));
}

TEST(ElementStep, TheRunKeepsTheClearedDocumentOnlyForItsOwnSteps) {
  const ElementSelector doc{.role = "WebArea", .label = "notes"};
  const ReplayStep clear{.action_type = "clear_document", .app = "editor", .selector = doc, .hint = "Clear"};
  const ReplayStep type{.action_type = "type", .app = "editor", .selector = doc, .typed_text = "new", .hint = "Type"};
  auto key = [](std::string name) {
    return ReplayStep{.action_type = "key_press", .app = "editor", .key_name = std::move(name), .hint = "Press"};
  };
  // Once a key step starts the document refuses the focus, so a key that still goes to it ends the run.
  const std::string refused = "cannot focus the document for its layout key (err the element refused the keyboard focus)";
  const struct {
    const char* name;
    std::vector<ReplayStep> steps;
    std::optional<std::string> failure;
    std::vector<std::pair<std::string, std::int32_t>> actions;
  } cases[] = {
      {"a tab goes to the document", {clear, type, key("tab")}, refused, {}},
      {"a return goes to the document", {clear, key("return")}, refused, {}},
      {"another key goes to the window", {clear, key("ctrl+s")}, std::nullopt, {}},
      {"no key reaches the document once a click dropped it", {clear, click("OK", "Press OK"), key("tab")},
       std::nullopt, {{"/ok", 0}}},
  };
  for (const auto& c : cases) {
    StepRig rig;
    rig.tree.add("/doc", document("old text"));
    rig.tree.add("/ok", element("Button", "OK"));
    rig.tree.desktop->nodes["/ok"].actions = {"click"};
    rig.workflow.steps = c.steps;
    const ReplayRunResult result = run_current_thread(replay_run(
        rig.workflow, rig.services,
        [&rig](std::string line) {
          if (line.find("\xE2\x9A\x99\xEF\xB8\x8F press ") != std::string::npos) {
            rig.tree.desktop->refuse_grab["/doc"] = "the element refused the keyboard focus";
          }
          rig.lines.push_back(std::move(line));
        },
        {}));
    if (c.failure) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, *c.failure) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->skipped, 0u) << c.name;
      EXPECT_FALSE(rig.tree.desktop->bursts.empty()) << c.name;
    }
    EXPECT_EQ(rig.tree.desktop->actions_done, c.actions) << c.name;
  }
}

// A clear step that names no application (it goes to the one switched to) keeps its document for the
// typing that names none either, even once the document's name no longer matches the selector.
TEST(ElementStep, AClearNamingNoApplicationKeepsItsDocumentForTheSameSteps) {
  const ElementSelector doc{.role = "WebArea", .label = "notes"};
  StepRig rig;
  rig.tree.add("/doc", document("old text"));
  rig.workflow.steps = {{.action_type = "app_switch", .app = "editor", .hint = "Switch"},
                        {.action_type = "clear_document", .selector = doc, .hint = "Clear"},
                        {.action_type = "type", .selector = doc, .typed_text = "new", .hint = "Type"}};
  const ReplayRunResult result = run_current_thread(replay_run(
      rig.workflow, rig.services, [&rig](std::string line) { rig.lines.push_back(std::move(line)); },
      [&rig](const StepProgress& p) {
        if (p.index == 1 && p.phase == kPhaseDone) rig.tree.desktop->nodes["/doc"].info.name = "renamed";
      }));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->skipped, 0u);
  EXPECT_EQ(rig.tree.desktop->nodes["/doc"].info.value, "new");
}

TEST(ElementStep, AnUnreadableClearedDocumentStopsTheRun) {
  StepRig rig;
  rig.tree.add("/doc", document(""));
  rig.start({{.action_type = "type", .app = "editor", .selector = ElementSelector{.role = "WebArea"}, .typed_text = "x",
              .hint = "Type"}});
  rig.run->document_target = DocumentTarget{rig.tree.ref("/doc"), "editor", 70, ElementSelector{.role = "WebArea"}};
  rig.tree.desktop->nodes["/doc"].info.value.reset();
  const StepResult stopped = rig.element_step();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "the cleared document is no longer readable; replay stopped before typing");
}

TEST(ElementStep, AnAttachWithoutAPathIsHandedOn) {
  StepRig rig;
  rig.start({{.action_type = "attach", .app = "editor", .hint = "Attach"}});
  EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::passed_on));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"Step 1/1 \xE2\x9A\x99\xEF\xB8\x8F attach ",
                                                 "  attach has no recorded path \xE2\x80\x94 handing the dialog to the model"}));
  rig.start({{.action_type = "attach", .app = "editor", .typed_text = "/tmp/a.txt", .hint = "Attach"}});
  rig.lines.clear();
  EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::passed_on));
  EXPECT_EQ(rig.lines.back(), "  attach couldn't drive the dialog (no file dialog is open to attach into) \xE2\x80\x94 handing it to the model");
  rig.start({{.action_type = "attach", .app = "editor", .selector = ElementSelector{.dom = DomSelector{.css = "input"}}}});
  EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::passed_on));
}

TEST(ElementStep, AnAttachTypesOnlyIntoItsOwnApplicationsChooserAndNotAfterAStop) {
  StepRig rig;
  rig.tree.desktop->add_process(8, "viewer");
  rig.tree.desktop->add_window(80, 8, "Viewer", "Viewer");
  // The editor, the application the run was last in, shows its chooser in front.
  rig.tree.desktop->add_window(90, 7, "Open", "Open File");
  rig.tree.desktop->focus(90);
  platform::AccessibleInfo chooser = element("Window", "Open File");
  chooser.role_code = ax::kRoleFileChooser;
  rig.tree.desktop->add_node("/dialog", "", chooser);
  rig.tree.desktop->window_roots[90] = "/dialog";
  platform::AccessibleInfo location = element("TextField");
  location.states = (std::uint64_t(1) << ax::kStateEditable) | (std::uint64_t(1) << ax::kStateShowing);
  location.value = "/tmp/a.txt";
  rig.tree.desktop->add_node("/location", "/dialog", location);
  rig.tree.desktop->nodes["/location"].focused = true;

  rig.start({{.action_type = "attach", .app = "viewer", .typed_text = "/tmp/a.txt", .hint = "Attach"}});
  EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::passed_on));
  EXPECT_EQ(rig.lines.back(), "  attach couldn't drive the dialog (the file dialog in front does not belong to viewer) "
                              "\xE2\x80\x94 handing it to the model");
  EXPECT_TRUE(rig.tree.desktop->bursts.empty());
  // The step recorded in the editor attaches there, unless a stop came while the chooser was waited for.
  rig.start({{.action_type = "attach", .app = "editor", .typed_text = "/tmp/a.txt", .hint = "Attach"}});
  rig.stop = true;
  rig.phases.clear();
  EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::stopped));
  EXPECT_TRUE(rig.tree.desktop->bursts.empty());
  EXPECT_EQ(rig.phases, (std::vector<std::uint8_t>{kPhaseStarted, kPhaseSkipped}));
  EXPECT_EQ(rig.run->skipped, 1u);
  EXPECT_EQ(rig.run->index, 1u);
  rig.stop = false;
  rig.start({{.action_type = "attach", .app = "editor", .typed_text = "/tmp/a.txt", .hint = "Attach"}});
  EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::finished));
  EXPECT_EQ(rig.tree.desktop->bursts.back(), (std::vector<InputEvent>{InputEvent::key(0xff0d, true), InputEvent::key(0xff0d, false)}));
}

TEST(ElementStep, AStopWhileTheChooserIsDrivenEndsItBeforeTheNextKey) {
  const std::vector<InputEvent> ctrl_l = {InputEvent::key(0xffe3, true), InputEvent::key('l', true),
                                          InputEvent::key('l', false), InputEvent::key(0xffe3, false)};
  const struct {
    const char* when;
    std::size_t at_burst;  // the stop comes with this burst, 1-based
  } cases[] = {{"while the file-name field comes up", 1}, {"while the typed path settles", 3}};
  for (const auto& c : cases) {
    StepRig rig;
    rig.tree.desktop->add_window(90, 7, "Open", "Open File");
    rig.tree.desktop->focus(90);
    platform::AccessibleInfo chooser = element("Window", "Open File");
    chooser.role_code = ax::kRoleFileChooser;
    rig.tree.desktop->add_node("/dialog", "", chooser);
    rig.tree.desktop->window_roots[90] = "/dialog";
    platform::AccessibleInfo location = element("TextField");
    location.states = (std::uint64_t(1) << ax::kStateEditable) | (std::uint64_t(1) << ax::kStateShowing);
    location.value = "/tmp/a.txt";
    rig.tree.desktop->add_node("/location", "/dialog", location);
    rig.tree.desktop->nodes["/location"].focused = true;
    rig.tree.desktop->on_input = [&](const std::vector<InputEvent>&) {
      if (rig.tree.desktop->bursts.size() == c.at_burst) rig.stop = true;
    };
    rig.start({{.action_type = "attach", .app = "editor", .typed_text = "/tmp/a.txt", .hint = "Attach"}});
    rig.phases.clear();
    EXPECT_EQ(run_current_thread(file_dialog_step(*rig.run)), StepResult(PathOutcome::stopped)) << c.when;
    ASSERT_EQ(rig.tree.desktop->bursts.size(), c.at_burst) << c.when;
    EXPECT_EQ(rig.tree.desktop->bursts.front(), ctrl_l) << c.when;
    EXPECT_EQ(rig.phases, (std::vector<std::uint8_t>{kPhaseStarted, kPhaseSkipped})) << c.when;
    ASSERT_EQ(rig.lines.size(), 2u) << c.when << ": no hand-off line after the step's own";
    EXPECT_EQ(rig.lines.back(), "Replay stopped.") << c.when;
    EXPECT_EQ(rig.run->skipped, 1u) << c.when;
  }
}

}  // namespace
}  // namespace tavrin::cua::replay
