// The desktop step paths on a real X desktop (Xvfb, openbox, the accessibility bus) with mousepad and
// gnome-calculator, checked by their own means: the text pyatspi reads and the windows' titles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cua/computer/live_desktop.hpp"
#include "cua/replay/desktop/element_step.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "cua/replay/desktop/target_matching.hpp"
#include "cua/replay/desktop/text_entry.hpp"
#include "cua/replay/run/app_probes.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"

namespace tavrin::cua::replay {
namespace {

using namespace std::chrono_literals;
using computer::testing::LiveDesktop;

class LiveReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (LiveDesktop::missing()) return;
    desktop_ = new LiveDesktop();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (auto why = LiveDesktop::missing()) TAVRIN_PEER_MISSING(*why);
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    services.desktop = &desktop_->context;
    services.timings = ReplayTimings{.settle_poll = 100ms, .settle_checks = 8, .typed_check_poll = 40ms,
                                     .typed_checks = 25, .dialog_poll = 250ms, .dialog_checks = 40};
    services.stop_flag = &stop;
  }
  void TearDown() override {
    // Each test starts its own applications.
    if (desktop_ == nullptr || !desktop_->context.desktop) return;
    if (auto windows = desktop_->context.desktop->list_windows()) {
      for (const auto& window : *windows) {
        if (window.pid && *window.pid > 1 && pid_t(*window.pid) != ::getpid()) ::kill(pid_t(*window.pid), SIGKILL);
      }
    }
    test::eventually([] {
      auto windows = desktop_->context.desktop->list_windows();
      return windows && windows->empty();
    }, 30s);
  }

  // A run of these steps, positioned at the first; its lines are kept.
  RunState& start(std::vector<ReplayStep> steps, std::string app) {
    workflow.steps = std::move(steps);
    run.emplace(workflow, services, [this](std::string line) { lines.push_back(std::move(line)); }, nullptr);
    run->current_app = std::move(app);
    return *run;
  }
  std::string pyatspi_text(const std::string& app, std::optional<pid_t> pid = std::nullopt) {
    return desktop_->pyatspi_text(app, pid);
  }
  // The window's tree, one element a line, for a failure's message.
  static std::string tree_text(const platform::AccessibleRef& root) {
    ax::AxService ax(*desktop_->context.desktop);
    std::string out;
    for (const ax::TreeElement& e : ax.walk_tree({root}, 80).elements) {
      if (!e.info) continue;
      out += std::string(std::size_t(e.depth) * 2, ' ') + e.info->role + " code=" + std::to_string(e.info->role_code) +
             " \"" + e.info->name + "\" states=" + std::to_string(e.info->states) + " value=" + e.info->value.value_or("-") + "\n";
    }
    return out;
  }
  std::string lines_text() const {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
  // A mousepad of its own (no shared server) on that file, once its text can be read.
  std::optional<pid_t> mousepad_on(const std::filesystem::path& file, const std::string& text) {
    std::optional<pid_t> pid = desktop_->start_app("mousepad", {"--disable-server", file.string()});
    if (!pid || !desktop_->wait_for_window_of(*pid)) return std::nullopt;
    if (!test::eventually([&] { return pyatspi_text("mousepad", *pid) == text; }, 60s)) return std::nullopt;
    return pid;
  }

  // The process's window brought to the front, then the key combination pressed in it.
  void press_in_front(pid_t pid, const std::string& combo) {
    const std::optional<ComputerWindow> window = desktop_->wait_for_window_of(pid);
    ASSERT_TRUE(window);
    ASSERT_TRUE(computer::activate_window(desktop_->context, window->id));
    auto element = computer::element_from_window(desktop_->context, window->id);
    ASSERT_TRUE(element);
    ASSERT_TRUE(computer::press_key_combo(desktop_->context, *element, combo));
  }
  // A mousepad of its own on an empty file, in front, asked for its Open dialog.
  void ask_mousepad_for_its_open_dialog() {
    const std::optional<pid_t> pid = mousepad_on(desktop_->root() / "home" / "start.txt", "");
    ASSERT_TRUE(pid);
    press_in_front(*pid, "ctrl+o");
  }

  // Each editor of the process as AT-SPI reads it: whether it shows, and its text.
  std::vector<std::pair<bool, std::string>> editors_of(pid_t pid) { return desktop_->pyatspi_editors(pid); }
  ReplayRunResult replay(std::vector<ReplayStep> steps) {
    workflow.steps = std::move(steps);
    return run_current_thread(
        replay_run(workflow, services, [this](std::string line) { lines.push_back(std::move(line)); }, {}));
  }

  static inline LiveDesktop* desktop_ = nullptr;
  ReplayServices services;
  std::atomic<bool> stop{false};
  ReplayWorkflow workflow{.name = "live"};
  std::optional<RunState> run;
  std::vector<std::string> lines;
};

TEST_F(LiveReplayTest, CalculatorButtonsFoundBySelectorAddSevenAndFive) {
  const std::optional<pid_t> pid = desktop_->start_app("gnome-calculator");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(desktop_->wait_for_window_of(*pid));
  std::vector<ReplayStep> steps;
  // The calculator's buttons are named by their text and their tooltip.
  for (const char* label : {"7 7", "+ +", "5 5", "= ="}) {
    steps.push_back({.action_type = "click", .app = "gnome-calculator",
                     .selector = ElementSelector{.role = "Button", .label = label}, .hint = std::string("Press ") + label});
  }
  start(steps, "gnome-calculator");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The calculator lays its buttons out after its window shows.
    ASSERT_TRUE(test::eventually([&] {
      return locate_step_element(desktop_->context, "gnome-calculator", *steps[i].selector, false).has_value();
    }, 60s)) << steps[i].hint << "\n" << [&] {
      auto root = app_window_element(desktop_->context, "gnome-calculator");
      return root ? tree_text(computer::element_ref(*root)) : std::string("no window");
    }();
    run->index = i;
    const StepResult result = run_current_thread(desktop_element_step(*run));
    ASSERT_EQ(result, StepResult(PathOutcome::finished)) << lines_text();
  }
  EXPECT_EQ(lines.back(), "Step 4/4 \xE2\x9A\x99\xEF\xB8\x8F Press = =");
  std::string shown;
  EXPECT_TRUE(test::eventually([&] { return (shown = pyatspi_text("gnome-calculator")) == "12"; }, 60s)) << shown;
}

TEST_F(LiveReplayTest, ClearingADocumentTakesTheEditorInFront) {
  const std::filesystem::path home = desktop_->root() / "home";
  std::ofstream(home / "a.txt") << "same words";
  std::ofstream(home / "b.txt") << "same words";
  // The editor has no name: the recorder keeps it by its role and place.
  const ReplayStep clear{.action_type = "clear_document", .app = "mousepad",
                         .selector = ElementSelector{.role = "WebArea"}, .hint = "Clear the note"};
  const ReplayStep retype{.action_type = "type", .app = "mousepad", .selector = clear.selector,
                          .typed_text = "Gr\xC3\xBC\xC3\x9F" "e 42", .hint = "Type the note"};
  const std::optional<pid_t> first = mousepad_on(home / "a.txt", "same words");
  ASSERT_TRUE(first);
  const std::optional<pid_t> second = mousepad_on(home / "b.txt", "same words");
  ASSERT_TRUE(second);

  // Two windows alike: the one in front is the user's.
  const std::optional<ComputerWindow> front = desktop_->wait_for_window_of(*second);
  ASSERT_TRUE(front);
  ASSERT_TRUE(computer::activate_window(desktop_->context, front->id));
  // A step naming a document, by a label or by the text it once showed, finds neither unnamed editor.
  for (const char* label : {"Notes", "same words"}) {
    ReplayStep named = clear;
    named.selector->label = label;
    start({named}, "mousepad");
    EXPECT_FALSE(run_current_thread(clear_document_step(*run))) << label;
    EXPECT_EQ(pyatspi_text("mousepad", *first), "same words") << label;
    EXPECT_EQ(pyatspi_text("mousepad", *second), "same words") << label;
  }
  lines.clear();
  start({clear, retype}, "mousepad");
  ASSERT_EQ(run_current_thread(clear_document_step(*run)), StepResult(PathOutcome::finished)) << lines_text();
  EXPECT_EQ(pyatspi_text("mousepad", *first), "same words");
  EXPECT_EQ(pyatspi_text("mousepad", *second), "");
  ASSERT_EQ(run_current_thread(desktop_element_step(*run)), StepResult(PathOutcome::finished)) << lines_text();
  EXPECT_EQ(pyatspi_text("mousepad", *second), "Gr\xC3\xBC\xC3\x9F" "e 42");
  EXPECT_EQ(pyatspi_text("mousepad", *first), "same words");

  ::kill(*second, SIGKILL);
  ASSERT_TRUE(test::eventually([&] {
    auto windows = desktop_->context.desktop->list_windows();
    return windows && windows->size() == 1;
  }, 30s));
  lines.clear();
  start({clear, retype}, "mousepad");
  ASSERT_EQ(run_current_thread(clear_document_step(*run)), StepResult(PathOutcome::finished)) << lines_text();
  EXPECT_EQ(pyatspi_text("mousepad", *first), "");
  ASSERT_EQ(run->index, 1u);
  ASSERT_EQ(run_current_thread(desktop_element_step(*run)), StepResult(PathOutcome::finished)) << lines_text();
  EXPECT_EQ(pyatspi_text("mousepad", *first), "Gr\xC3\xBC\xC3\x9F" "e 42");
  EXPECT_EQ(lines.back(), "Step 2/2 \xE2\x9A\x99\xEF\xB8\x8F Type the note");
}

// A note replays into the empty tab in front; the hidden tab keeps its text byte for byte.
TEST_F(LiveReplayTest, ANoteGoesIntoTheTabInFrontAndTheHiddenTabKeepsItsText) {
  const std::string kept = "Tab eins: wichtiger Text";
  const std::filesystem::path file = desktop_->root() / "home" / "eins.txt";
  std::ofstream(file) << kept;
  const std::optional<pid_t> pid = mousepad_on(file, kept);
  ASSERT_TRUE(pid);
  ASSERT_NO_FATAL_FAILURE(press_in_front(*pid, "ctrl+n"));
  using Editors = std::vector<std::pair<bool, std::string>>;
  Editors editors;
  ASSERT_TRUE(test::eventually([&] { return (editors = editors_of(*pid)) == Editors{{false, kept}, {true, ""}}; }, 60s))
      << editors.size();

  const ElementSelector unnamed{.role = "WebArea"};
  const ReplayRunResult result = replay({{.action_type = "app_switch", .app = "mousepad", .hint = "Switch to mousepad"},
                                      {.action_type = "clear_document", .app = "mousepad", .selector = unnamed,
                                       .hint = "Clear the note"},
                                      {.action_type = "type", .app = "mousepad", .selector = unnamed,
                                       .typed_text = "Gr\xC3\xBC\xC3\x9F" "e 42", .hint = "Type the note"}});
  ASSERT_TRUE(result) << result.error().message << "\n" << lines_text();
  EXPECT_EQ(result->skipped, 0u) << lines_text();
  EXPECT_TRUE(test::eventually([&] {
    return (editors = editors_of(*pid)) == Editors{{false, kept}, {true, "Gr\xC3\xBC\xC3\x9F" "e 42"}};
  }, 30s)) << (editors.empty() ? std::string("none") : editors.front().second + " | " + editors.back().second);
}

TEST_F(LiveReplayTest, AnAttachOpensTheFileThroughTheChooser) {
  const std::filesystem::path documents = desktop_->root() / "home" / "Documents";
  std::filesystem::create_directories(documents);
  const std::filesystem::path file = documents / "attach-me.txt";
  std::ofstream(file) << "attached text";
  ASSERT_NO_FATAL_FAILURE(ask_mousepad_for_its_open_dialog());

  start({{.action_type = "attach", .app = "mousepad", .typed_text = file.string(), .hint = "Attach the file"}}, "mousepad");
  ASSERT_EQ(run_current_thread(file_dialog_step(*run)), StepResult(PathOutcome::finished)) << lines_text();
  EXPECT_EQ(lines.front(), "Step 1/1 \xE2\x9A\x99\xEF\xB8\x8F attach " + file.string());
  std::string titles;
  EXPECT_TRUE(test::eventually([&] {
    titles.clear();
    auto windows = desktop_->context.desktop->list_windows();
    if (!windows) return false;
    for (const auto& w : *windows) titles += w.title + "\n";
    return titles.find("attach-me.txt") != std::string::npos;
  }, 60s)) << titles;
}

// The recorded file is gone and another's name begins with its name: the chooser completes the typed
// name to the other file, which must not be opened in its stead.
TEST_F(LiveReplayTest, AnAttachNeverOpensTheFileTheChooserCompletedTo) {
  const std::filesystem::path documents = desktop_->root() / "home" / "Documents";
  std::filesystem::create_directories(documents);
  std::ofstream(documents / "invoice-old.txt") << "the other file";
  const std::filesystem::path gone = documents / "invoice";
  ASSERT_NO_FATAL_FAILURE(ask_mousepad_for_its_open_dialog());

  start({{.action_type = "attach", .app = "mousepad", .typed_text = gone.string(), .hint = "Attach the file"}}, "mousepad");
  ASSERT_EQ(run_current_thread(file_dialog_step(*run)), StepResult(PathOutcome::passed_on)) << lines_text();
  EXPECT_EQ(run->index, 0u);
  ASSERT_EQ(lines.size(), 2u) << lines_text();
  EXPECT_TRUE(lines[1].starts_with("  attach couldn't drive the dialog (the file dialog shows \"" + gone.string() + "-old.txt\""))
      << lines_text();
  // Nothing confirmed the chooser: it is still in front, for the model to take on.
  EXPECT_TRUE(foreground_dialog_element(desktop_->context));
}

// GTK 3 runs a button's handler inside the accessibility call that presses it: Mousepad's Open dialog,
// run there, kept the editor from answering the bus while it showed, so no dialog was found to attach
// into, and a key pressed into it froze the editor. Its hidden toolbar's button took the call too, and a
// menu item pressed that way opened nothing. The replay clicks such elements with the pointer where they
// show, and leaves those that do not to the model.
TEST_F(LiveReplayTest, AClickThatOpensAModalDialogLeavesTheEditorAnswering) {
  const std::filesystem::path documents = desktop_->root() / "home" / "Documents";
  std::filesystem::create_directories(documents);
  const std::filesystem::path file = documents / "opened-by-click.txt";
  std::ofstream(file) << "opened text";
  // Settings of an editor whose toolbar shows (it is hidden by default).
  const std::filesystem::path toolbar = desktop_->root() / "toolbar-config";
  std::filesystem::create_directories(toolbar / "glib-2.0" / "settings");
  std::ofstream(toolbar / "glib-2.0" / "settings" / "keyfile")
      << "[org/xfce/mousepad/preferences/file]\nsession-restore='never'\n\n"
         "[org/xfce/mousepad/preferences/window]\ntoolbar-visible=true\n";
  const ReplayStep attach{.action_type = "attach", .app = "mousepad", .typed_text = file.string(), .hint = "Attach the file"};
  const auto click = [](const char* role, const char* label) {
    return ReplayStep{.action_type = "click", .app = "mousepad", .selector = ElementSelector{.role = role, .label = label},
                      .hint = std::string("Click ") + label};
  };
  const struct {
    const char* name;
    bool toolbar_shown;
    std::vector<ReplayStep> steps;
    bool opened;
  } cases[] = {
      {"the toolbar's button", true, {click("Button", "Open..."), attach}, true},
      {"the menu's item", false, {click("MenuItem", "File"), click("MenuItem", "Open..."), attach}, true},
      {"the hidden toolbar's button", false, {click("Button", "Open...")}, false},
  };
  for (const auto& c : cases) {
    lines.clear();
    std::map<std::string, std::string> settings;
    if (c.toolbar_shown) settings["XDG_CONFIG_HOME"] = toolbar.string();
    const std::optional<pid_t> pid =
        desktop_->start_app("mousepad", {"--disable-server", (desktop_->root() / "home" / "start.txt").string()}, settings);
    ASSERT_TRUE(pid) << c.name;
    ASSERT_TRUE(desktop_->wait_for_window_of(*pid)) << c.name;
    ASSERT_TRUE(test::eventually([&] { return editors_of(*pid).size() == 1; }, 60s)) << c.name;
    std::vector<ReplayStep> steps{{.action_type = "app_switch", .app = "mousepad", .hint = "Switch to mousepad"}};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    const ReplayRunResult result = replay(steps);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message << "\n" << lines_text();
    EXPECT_EQ(result->completed, c.opened ? steps.size() : steps.size() - 1) << c.name << "\n" << lines_text();
    // The editor answers the bus: it shows the file it opened in a tab of its own, or its own empty text
    // and no dialog.
    using Editors = std::vector<std::pair<bool, std::string>>;
    const Editors shown = c.opened ? Editors{{false, ""}, {true, "opened text"}} : Editors{{true, ""}};
    Editors editors;
    EXPECT_TRUE(test::eventually([&] { return (editors = editors_of(*pid)) == shown; }, 60s))
        << c.name << ": " << editors.size() << "\n" << lines_text();
    if (!c.opened) {
      EXPECT_FALSE(foreground_dialog_element(desktop_->context)) << c.name;
    }
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(test::eventually([&] {
      auto windows = desktop_->context.desktop->list_windows();
      return windows && windows->empty();
    }, 30s)) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::cua::replay
