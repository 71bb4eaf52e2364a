// The recorded-action processor and its builders, against a scripted desktop: which inputs become which
// actions, in which order, and what is never kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cua/record/processor.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::record {
namespace {

namespace fs = std::filesystem;

platform::AccessibleRef element(int id) { return platform::AccessibleRef{.bus = ":1.1", .path = std::to_string(id)}; }

// A desktop of apps: pid 10 mousepad, 20 gnome-calculator, 30 xterm, 40 chromium, 50 code (Visual Studio
// Code); pid 99 is ignored.
class ScriptedDesktop : public RecorderQueries {
 public:
  std::map<std::uint32_t, std::string> apps{
      {10, "mousepad"}, {20, "gnome-calculator"}, {30, "xterm"}, {40, "chromium"}, {50, "code"}, {99, "Tavrin"}};
  std::map<std::uint32_t, FocusedField> focused;
  std::map<std::string, std::string> documents;  // element path → text
  UiElement dialog;
  std::optional<std::string> dialog_path;
  std::size_t tree_elements = 40;
  std::optional<std::string> identifier;  // given to every selector built
  std::string tree = "window tree";

  bool is_ignored_process(std::uint32_t pid) override { return pid == 99 || pid < 5; }
  std::string process_exe_name(std::uint32_t pid) override { return apps.count(pid) ? apps[pid] : std::string(); }
  UiElement find_file_dialog() override { return dialog; }
  std::optional<std::string> read_dialog_path(const platform::AccessibleRef&) override { return dialog_path; }
  UiElement element_for_process(std::uint32_t pid) override { return element(int(pid) * 1000); }
  std::optional<ClickTarget> element_at_point(double, double) override { return std::nullopt; }
  ElementSelector build_element_selector(const ClickTarget& target, const platform::AccessibleRef&) override {
    ElementSelector selector;
    selector.role = target.role;
    if (!target.label.empty()) selector.label = target.label;
    selector.identifier = identifier;
    return selector;
  }
  std::string window_tree_text(const platform::AccessibleRef&) override { return tree; }
  std::size_t count_tree_elements(const platform::AccessibleRef&) override { return tree_elements; }
  std::optional<std::uint64_t> caret_offset_of(const platform::AccessibleRef&) override { return 3; }
  std::optional<FocusedField> capture_focused_field(std::uint32_t pid) override {
    auto it = focused.find(pid);
    if (it == focused.end()) return std::nullopt;
    return it->second;
  }
  std::optional<bool> focused_is_list_item(std::uint32_t) override { return false; }
  bool window_has_secure_field(std::uint32_t pid) override { return secure_windows.count(pid) > 0; }
  std::set<std::uint32_t> secure_windows;
  std::optional<std::string> document_text(const platform::AccessibleRef& e) override {
    ++document_reads;
    auto it = documents.find(e.path);
    if (it == documents.end()) return std::nullopt;
    std::string text = it->second;
    // The application shows the next text of the script once this one has been read.
    if (auto later = later_texts.find(e.path); later != later_texts.end() && !later->second.empty()) {
      it->second = later->second.front();
      later->second.erase(later->second.begin());
    }
    return text;
  }
  std::map<std::string, std::vector<std::string>> later_texts;  // element path → texts shown after each read
  int document_reads = 0;
  UiElement app_window_element(const std::string&) override { return element(7); }
  std::optional<SourceCapture> capture_app_source(const std::string& app) override {
    return SourceCapture{.text = "recognised text", .label = app + " window"};
  }
  std::optional<std::string> read_source_text(const fs::path& path) override {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::map<std::string, std::string> recent_files;  // file name → the recent list's path
  std::optional<std::string> resolve_recent_file(const std::string& name, const std::string&) override {
    auto it = recent_files.find(name);
    if (it == recent_files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> file_manager_selection() override { return std::nullopt; }
  std::optional<std::pair<std::string, platform::AccessibleRef>> foreground_snapshot() override { return std::nullopt; }
  // The browser channel's page recording, as the processor asks about it.
  std::set<std::uint32_t> recorded_by_browser;  // process ids whose events the page recording has
  std::set<std::string> armed_browsers;
  int page_depth = 1;
  bool event_recorded_by_browser(const TapEvent& event, std::string_view) override {
    return recorded_by_browser.count(std::visit([](const auto& e) { return e.pid; }, event)) > 0;
  }
  bool browser_armed_for_app(std::string_view app) override { return armed_browsers.count(std::string(app)) > 0; }
  int web_area_depth(const platform::AccessibleRef&) override { return page_depth; }
};

ElementSelector labelled(std::string label) {
  ElementSelector selector;
  selector.label = std::move(label);
  return selector;
}
ElementSelector roled(std::string role) {
  ElementSelector selector;
  selector.role = std::move(role);
  return selector;
}

TapClick click_on(std::uint32_t pid, std::string role, std::string label, int id = 1) {
  return TapClick{ClickTarget{std::move(role), std::move(label), element(id), element(int(pid) * 1000)}, 5, 5, pid};
}

struct Recording {
  ScriptedDesktop desktop;
  SharedActions actions = std::make_shared<ActionList>();
  std::vector<std::string> lines;
  ProgressSink progress = std::make_shared<std::function<void(std::string)>>([this](std::string line) {
    lines.push_back(std::move(line));
  });
  std::optional<RecordingProcessor> processor;

  RecordingProcessor& start(std::string app = "mousepad", ProcessorTimings timings = {.document_poll = {}}) {
    processor.emplace(desktop, actions, progress, std::move(app), 4242, timings);
    return *processor;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& a : actions->items) out.push_back(a.action_type + ":" + a.app);
    return out;
  }
};

TEST(RecordingProcessor, TypingThenAClickRecordsTheTypeBeforeTheClickAndSwitchesComeFirst) {
  Recording run;
  auto& p = run.start();
  p.handle(TapText{"héllo ", 10});
  p.handle(TapText{"wörld", 10});
  p.handle(click_on(20, "Button", "7"));
  p.handle(click_on(20, "Button", "+"));
  p.handle(TapKey{"return", 20});
  p.finish();
  EXPECT_EQ(run.kinds(), (std::vector<std::string>{"type:mousepad", "app_switch:gnome-calculator", "click:gnome-calculator",
                                                   "click:gnome-calculator", "key_press:gnome-calculator"}));
  const auto& typed = run.actions->items[0];
  EXPECT_EQ(typed.typed_text, "héllo wörld");
  EXPECT_FALSE(typed.element_label) << "no focused field was captured";
  EXPECT_EQ(run.lines[0], "Recorded: Typed \"héllo wörld\" into field");
  EXPECT_EQ(run.lines[1], "Recorded: Switch to gnome-calculator");
  EXPECT_EQ(run.lines[2], "Recorded: Click Button \"7\"");
  EXPECT_EQ(run.actions->items[2].ax_tree, "window tree");
  EXPECT_EQ(run.actions->items[2].element_label, "7");
  EXPECT_EQ(run.lines[4], "Recorded: Press return");
  EXPECT_FALSE(run.actions->items[1].source) << "a window with a full tree needs no screenshot";
  EXPECT_EQ(run.actions->items[4].ax_tree_after, "window tree") << "the end fills the last action's tree after";
}

TEST(RecordingProcessor, OnlyActionableOrIdentifiedNonContainerClicksAreRecorded) {
  struct Case {
    std::string role, label;
    bool recorded;
  };
  const Case cases[] = {
      {"Group", "Pane", false}, {"Window", "Calc", false},   {"Toolbar", "Tools", false}, {"WebArea", "Doc", false},
      {"ScrollArea", "", false}, {"Application", "", false}, {"Image", "", false},       {"Button", "", true},
      {"StaticText", "Total", true}, {"MenuItem", "", true},
  };
  for (const Case& c : cases) {
    Recording run;
    auto& p = run.start("gnome-calculator");
    p.handle(click_on(20, c.role, c.label));
    EXPECT_EQ(run.actions->items.size(), c.recorded ? 1u : 0u) << c.role << " " << c.label;
    if (c.recorded && c.label.empty()) {
      EXPECT_EQ(run.lines.back(), "Recorded: Click " + c.role);
    }
  }
  // An unnamed target is described the way a selector is described everywhere else.
  Recording run;
  run.desktop.identifier = "submit";
  auto& p = run.start("gnome-calculator");
  p.handle(click_on(20, "Image", ""));
  ASSERT_EQ(run.lines.size(), 1u) << "an identifier makes the image worth recording";
  EXPECT_EQ(run.lines.back(), "Recorded: Click Image #submit");
}

TEST(RecordingProcessor, InputThePageRecordingHasIsLeftToItAfterTheSwitch) {
  {
    Recording run;
    run.desktop.recorded_by_browser = {40};
    auto& p = run.start();
    p.handle(click_on(40, "Button", "Buy"));
    p.handle(TapText{"Alice", 40});
    p.handle(TapKey{"return", 40});
    p.finish();
    EXPECT_EQ(run.kinds(), (std::vector<std::string>{"app_switch:chromium"})) << "the switch still counts";
  }
  // A static text in an armed browser is the page's click, unless it lies in a document inside another.
  const struct {
    std::string armed;
    int depth;
    bool recorded;
  } cases[] = {{"chromium", 1, false}, {"chromium", 2, true}, {"firefox", 1, true}};
  for (const auto& c : cases) {
    Recording run;
    run.desktop.armed_browsers = {c.armed};
    run.desktop.page_depth = c.depth;
    auto& p = run.start("chromium");
    p.handle(click_on(40, "StaticText", "Total"));
    p.handle(click_on(40, "Button", "Buy"));
    EXPECT_EQ(run.actions->items.size(), c.recorded ? 2u : 1u) << c.armed << " " << c.depth;
  }
}

TEST(RecordingProcessor, ThisProgramTerminalsAndLowProcessIdsRecordNothingAndSwitchNothing) {
  Recording run;
  auto& p = run.start();
  for (std::uint32_t pid : {99u, 30u, 50u, 4u, 0u}) {
    p.handle(TapText{"x", pid});
    p.handle(click_on(pid, "Button", "OK"));
    p.handle(TapForegroundChanged{pid});
  }
  p.finish();
  EXPECT_TRUE(run.actions->items.empty());
  EXPECT_EQ(p.current_app(), "mousepad");
}

TEST(RecordingProcessor, AClickInAProcessWithoutAKnownProgramIsRecordedWithoutAnAppAndSwitchesNothing) {
  Recording run;
  auto& p = run.start();
  p.handle(click_on(60, "Button", "OK"));
  p.finish();
  EXPECT_EQ(run.kinds(), (std::vector<std::string>{"click:"}));
  EXPECT_EQ(p.current_app(), "mousepad");
}

TEST(RecordingProcessor, TextTypedIntoAPasswordFieldOrUnderAKeyboardGrabIsNeverKept) {
  for (bool grabbed : {false, true}) {
    Recording run;
    if (!grabbed) {
      run.desktop.focused[10] = FocusedField{element(5), "SecureTextField", "Password", "••••", labelled("Password")};
    }
    auto& p = run.start();
    p.handle(TapText{grabbed ? "" : "hunter2", 10, grabbed});
    p.handle(TapKey{"return", 10});
    ASSERT_EQ(run.actions->items.size(), 2u);
    const auto& typed = run.actions->items[0];
    EXPECT_EQ(typed.action_type, "type");
    EXPECT_FALSE(typed.typed_text);
    EXPECT_FALSE(typed.value_before);
    EXPECT_EQ(typed.element_role, "SecureTextField");
    for (const auto& line : run.lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(run.lines[0].rfind("Recorded: Typed \"[redacted]\" into ", 0), 0u) << run.lines[0];
  }
}

// The run of typing still going on is in the list as the action it becomes, so that a crash keeps it; the
// end of the run puts the finished action in its place, and a password's run shows no character.
TEST(RecordingProcessor, TheRunOfTypingGoingOnIsKeptAsItGrowsAndGivesWayToTheFinishedAction) {
  Recording run;
  run.desktop.focused[10] = FocusedField{element(5), "TextField", "Name", "old", labelled("Name")};
  auto& p = run.start();
  const std::uint64_t before = run.actions->changes;
  p.handle(TapText{"Grü", 10});
  ASSERT_TRUE(run.actions->typing);
  EXPECT_EQ(run.actions->typing->typed_text, "Grü");
  EXPECT_EQ(run.actions->typing->element_label, "Name");
  EXPECT_EQ(run.actions->typing->value_before, "old");
  p.handle(TapText{"ße 42", 10});
  EXPECT_EQ(run.actions->typing->typed_text, "Grüße 42");
  EXPECT_GT(run.actions->changes, before + 1) << "every character tells a reader the list moved on";
  EXPECT_TRUE(run.actions->items.empty());
  EXPECT_TRUE(run.lines.empty()) << "the run is announced once, when it ends";

  p.handle(TapKey{"return", 10});
  EXPECT_FALSE(run.actions->typing);
  ASSERT_EQ(run.kinds(), (std::vector<std::string>{"type:mousepad", "key_press:mousepad"}));
  EXPECT_EQ(run.actions->items[0].typed_text, "Grüße 42");

  run.desktop.focused[10] = FocusedField{element(6), "SecureTextField", "Password", std::nullopt, labelled("Password")};
  p.handle(TapText{"hunter2", 10});
  ASSERT_TRUE(run.actions->typing);
  EXPECT_FALSE(run.actions->typing->typed_text);
  EXPECT_EQ(run.actions->typing->element_role, "SecureTextField");
  p.finish();
  EXPECT_FALSE(run.actions->typing);
  EXPECT_EQ(run.actions->items.size(), 3u);
}

TEST(RecordingProcessor, TypingThatCannotBePlacedWhileAPasswordFieldIsShownIsNotKept) {
  for (bool password_shown : {true, false}) {
    Recording run;
    run.desktop.focused[10] = FocusedField{element(5), "Button", "Cancel", std::nullopt, labelled("Cancel")};
    if (password_shown) run.desktop.secure_windows.insert(10);
    auto& p = run.start();
    p.handle(TapText{"hunter2", 10});
    p.finish();
    ASSERT_EQ(run.actions->items.size(), 1u);
    EXPECT_EQ(run.actions->items[0].typed_text.has_value(), !password_shown);
  }
}

// Chromium shows the desktop no accessibility tree unless asked: its password fields look like any field.
TEST(RecordingProcessor, TypingIntoABrowserWhoseFocusedFieldCannotBeReadIsNotKept) {
  const struct {
    std::uint32_t pid;
    bool field_readable;
    bool kept;
  } cases[] = {{40, false, false}, {40, true, true}, {10, false, true}};
  for (const auto& c : cases) {
    Recording run;
    if (c.field_readable) run.desktop.focused[c.pid] = FocusedField{element(5), "TextField", "Search", "", labelled("Search")};
    auto& p = run.start(run.desktop.apps[c.pid]);
    p.handle(TapText{"hunter2", c.pid});
    p.handle(TapKey{"return", c.pid});
    ASSERT_EQ(run.actions->items.size(), 2u) << c.pid;
    const auto& typed = run.actions->items[0];
    EXPECT_EQ(typed.typed_text.has_value(), c.kept) << c.pid << " " << c.field_readable;
    EXPECT_EQ(typed.element_role == std::optional<std::string>("SecureTextField"), !c.kept) << c.pid;
    EXPECT_EQ(run.lines[0].find("hunter2") == std::string::npos, !c.kept) << run.lines[0];
  }
}

TEST(RecordingProcessor, AFieldsPriorValueGoesWithItsTypingOnce) {
  Recording run;
  run.desktop.focused[10] = FocusedField{element(5), "TextField", "Name", "old", labelled("Name")};
  auto& p = run.start();
  p.handle(TapText{"new", 10});
  p.handle(TapKey{"tab", 10});
  run.desktop.focused[10] = FocusedField{element(6), "TextField", "", std::nullopt, ElementSelector{}};
  p.handle(TapText{"more", 10});
  p.finish();
  ASSERT_EQ(run.actions->items.size(), 3u);
  EXPECT_EQ(run.actions->items[0].value_before, "old");
  EXPECT_EQ(run.actions->items[0].element_label, "Name");
  EXPECT_EQ(run.lines[0], "Recorded: Typed \"new\" into Name");
  EXPECT_FALSE(run.actions->items[2].element_role) << "after Tab, a field with an empty selector leaves no context";
  EXPECT_FALSE(run.actions->items[2].selector);
}

TEST(RecordingProcessor, NothingIsRecordedWhileAFileDialogIsInFrontAndItsPickIsOneAttach) {
  test::TempDir dir("tavrin-attach");
  std::ofstream(dir.path() / "invoice.txt") << "Total 10";
  for (bool open_at_end : {false, true}) {
    Recording run;
    auto& p = run.start();
    run.desktop.dialog = element(50);
    run.desktop.dialog_path = (dir.path() / "invoice.txt").string();
    p.handle(click_on(10, "Button", "Open"));
    p.handle(TapText{"invoice", 10});
    EXPECT_TRUE(run.actions->items.empty());
    if (!open_at_end) {
      run.desktop.dialog.reset();
      p.handle(TapKey{"ctrl+s", 10});
    }
    p.finish();
    ASSERT_GE(run.actions->items.size(), 1u);
    const auto& attach = run.actions->items[0];
    EXPECT_EQ(attach.action_type, "attach");
    EXPECT_EQ(attach.typed_text, (dir.path() / "invoice.txt").string());
    ASSERT_TRUE(attach.source);
    EXPECT_EQ(attach.source->text, "Total 10");
    EXPECT_EQ(attach.source->label, "invoice.txt");
    EXPECT_EQ(run.actions->items.size(), open_at_end ? 1u : 2u);
  }
}

// The processor runs behind the input: what the tap saw when a key came decides, not what is in front
// when the key is handled.
TEST(RecordingProcessor, KeysGoToTheFileDialogTheTapSawThemGoTo) {
  test::TempDir dir("tavrin-attach");
  std::ofstream(dir.path() / "invoice.txt") << "Total 10";
  const std::string path = (dir.path() / "invoice.txt").string();
  {
    Recording run;
    auto& p = run.start();
    run.desktop.focused[10] = FocusedField{element(5), "TextField", "Name", std::nullopt, labelled("Name")};
    p.handle(TapText{.text = "/tmp/invoice.txt", .pid = 10, .in_file_dialog = true});  // the dialog has closed since
    p.handle(TapKey{.key = "return", .pid = 10, .in_file_dialog = true});
    p.handle(TapDialogPath{path, 10});
    p.handle(TapText{.text = "x", .pid = 10, .in_file_dialog = false});
    p.finish();
    EXPECT_EQ(run.kinds(), (std::vector<std::string>{"attach:mousepad", "type:mousepad"}));
    EXPECT_EQ(run.actions->items[0].typed_text, path);
    EXPECT_EQ(run.actions->items[1].typed_text, "x") << "only what was typed after the dialog";
  }
  {
    Recording run;
    auto& p = run.start();
    run.desktop.dialog = element(50);  // a dialog opened after the key
    p.handle(TapText{.text = "x", .pid = 10, .in_file_dialog = false});
    run.desktop.dialog.reset();
    p.finish();
    EXPECT_EQ(run.kinds(), (std::vector<std::string>{"type:mousepad"}));
  }
}

TEST(RecordingProcessor, ADocumentsFinalTextIsRecordedOnceWhenTheUserLeavesItAfterTyping) {
  Recording run;
  run.desktop.documents["1"] = "a\r\nb\rc";
  run.desktop.documents["2"] = "other";
  auto& p = run.start();
  p.handle(click_on(10, "WebArea", "", 1));
  p.handle(click_on(10, "WebArea", "", 2));
  EXPECT_TRUE(run.actions->items.empty()) << "clicking into documents records no text";
  run.desktop.focused[10] = FocusedField{element(1), "WebArea", "", std::nullopt, roled("WebArea")};
  p.handle(click_on(10, "WebArea", "", 1));
  p.handle(TapText{"x", 10});
  p.handle(click_on(10, "WebArea", "", 1));
  p.handle(TapText{"y", 10});
  p.handle(click_on(20, "Button", "7"));
  p.finish();
  std::vector<std::string> docs;
  for (const auto& a : run.actions->items) {
    if (a.action_type == "doc_text") docs.push_back(*a.typed_text);
  }
  EXPECT_EQ(docs, std::vector<std::string>{"a\nb\nc"});
}

// The processor handles input after it reached the application, often later than the typing: the field
// may already show part of the run when the first key is handled, and the last key may not show yet when
// the user leaves. The document's text is its final text; the typing's value before is the text around
// the run once it shows. A nameless document is kept by its role and place, never labelled by its text.
TEST(RecordingProcessor, ADocumentIsReadOnceItsLastTypedKeysShowAndANamelessOneIsNeverLabelledByItsText) {
  struct Case {
    std::string name;
    FocusedField field;
    std::vector<std::string> texts;  // what successive reads of the document give
    std::string text;                // recorded
    std::optional<std::string> label;
    int reads;
    std::optional<std::string> before = "", typed_label = std::nullopt;  // the "type" action's
  };
  ElementSelector named = roled("WebArea");
  named.label = "Notes";
  const ElementSelector nameless = roled("WebArea");
  const Case cases[] = {
      {"the last key lands after the first read", FocusedField{element(1), "WebArea", "", "héllo wörl", nameless},
       {"héllo wörl", "héllo wörld"}, "héllo wörld", std::nullopt, 2},
      {"an empty document at the first key", FocusedField{element(1), "WebArea", "", std::nullopt, nameless},
       {"héllo wörld"}, "héllo wörld", std::nullopt, 1},
      {"a named document keeps its name", FocusedField{element(1), "WebArea", "Notes", "héllo", named},
       {"héllo", "héllo wörld"}, "héllo wörld", "Notes", 2, "", "Notes"},
      {"the keys never show: the checks run out", FocusedField{element(1), "WebArea", "", std::nullopt, nameless},
       {"HÉLLO", "HÉLLO", "HÉLLO", "HÉLLO"}, "HÉLLO", std::nullopt, 3, std::nullopt},
      {"typed into the middle of a text", FocusedField{element(1), "WebArea", "", "Dear héllo Bob", nameless},
       {"Dear héllo Bob", "Dear héllo wörldBob"}, "Dear héllo wörldBob", std::nullopt, 2, "Dear Bob"},
      {"the run shows twice: what was read stays", FocusedField{element(1), "WebArea", "", "héllo wörld", nameless},
       {"héllo wörldhéllo wörld"}, "héllo wörldhéllo wörld", std::nullopt, 1, "héllo wörld"},
  };
  for (const Case& c : cases) {
    Recording run;
    run.desktop.focused[10] = c.field;
    run.desktop.documents["1"] = c.texts.front();
    run.desktop.later_texts["1"] = std::vector<std::string>(c.texts.begin() + 1, c.texts.end());
    auto& p = run.start("mousepad", {.document_checks = 3, .document_poll = {}});
    p.handle(TapText{"héllo ", 10});
    p.handle(TapText{"wörld", 10});
    p.handle(TapForegroundChanged{20});
    p.finish();
    std::optional<RecordedAction> doc;
    for (const auto& a : run.actions->items) {
      if (a.action_type == "doc_text") doc = a;
    }
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->typed_text, c.text) << c.name;
    ASSERT_TRUE(doc->selector) << c.name;
    EXPECT_EQ(doc->selector->label, c.label) << c.name;
    EXPECT_EQ(run.desktop.document_reads, c.reads) << c.name;
    ASSERT_EQ(run.actions->items[0].action_type, "type") << c.name;
    EXPECT_EQ(run.actions->items[0].value_before, c.before) << c.name;
    EXPECT_EQ(run.actions->items[0].element_label, c.typed_label) << c.name;
    const std::optional<ElementSelector>& typed_selector = run.actions->items[0].selector;
    ASSERT_TRUE(typed_selector) << c.name << ": the role locates a nameless document";
    EXPECT_EQ(typed_selector->label, c.typed_label) << c.name;
    EXPECT_EQ(typed_selector->role, "WebArea") << c.name;
  }
}

// The key that ends a run of typing has usually reached the document by the time the run is read: its
// tab or line break right after the run is no part of what the document held before.
TEST(RecordingProcessor, TheKeyThatEndsARunIsNoPartOfTheDocumentsValueBefore) {
  struct Case {
    std::string name;
    std::optional<std::string> read;  // the document's value at the run's first key
    std::string shown;                // the document once the run shows
    std::string key;
    std::optional<std::string> before;
  };
  const Case cases[] = {
      {"a tab after the run", "", "héllo wörld\t", "Tab", ""},
      {"a line break after the run", "Dear\n", "Dear\nhéllo wörld\n", "Return", "Dear\n"},
      {"the first keys already showed", "hé", "héllo wörld\t", "tab", ""},
      {"the tab was there before", "\tx", "héllo wörld\tx", "tab", "\tx"},
  };
  for (const Case& c : cases) {
    Recording run;
    run.desktop.focused[10] = FocusedField{element(1), "WebArea", "", c.read, roled("WebArea")};
    run.desktop.documents["1"] = c.shown;
    auto& p = run.start("mousepad", {.document_checks = 1, .document_poll = {}});
    p.handle(TapText{"héllo ", 10});
    p.handle(TapText{"wörld", 10});
    p.handle(TapKey{c.key, 10});
    p.finish();
    ASSERT_GE(run.actions->items.size(), 2u) << c.name;
    ASSERT_EQ(run.actions->items[0].action_type, "type") << c.name;
    EXPECT_EQ(run.actions->items[0].value_before, c.before) << c.name;
    EXPECT_EQ(run.actions->items[1].action_type, "key_press") << c.name;
  }
}

TEST(RecordingProcessor, ASparseWindowGetsItsRecognisedTextOnTheSwitch) {
  for (std::size_t count : {11u, 12u}) {
    Recording run;
    run.desktop.tree_elements = count;
    auto& p = run.start();
    p.handle(TapForegroundChanged{20});
    ASSERT_EQ(run.actions->items.size(), 1u);
    EXPECT_EQ(run.actions->items[0].source.has_value(), count < 12) << count;
  }
}

TEST(RecordingProcessor, TheTreeAfterOfAnActionIsNeverOverwritten) {
  Recording run;
  auto& p = run.start("gnome-calculator");
  p.handle(click_on(20, "Button", "7"));
  p.fill_ax_tree_after("gnome-calculator");
  run.desktop.tree = "later tree";
  p.fill_ax_tree_after("gnome-calculator");
  EXPECT_EQ(run.actions->items[0].ax_tree_after, "window tree");
}

TEST(AttachResolution, ABareNameResolvesToTheOneEntryOfItsStem) {
  test::TempDir dir("tavrin-resolve");
  for (const char* name : {"Report.docx", "notes.txt", "memo.pdf", "memo.txt"}) std::ofstream(dir.path() / name) << "x";
  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"report", "Report.docx"}, {"REPORT.DOCX", "Report.docx"}, {"notes.TXT", "notes.txt"}, {"notes.md", std::nullopt},
      {"memo", std::nullopt},    {"memo.pdf", "memo.pdf"},        {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = resolve_in_folder(dir.path(), c.name);
    std::optional<std::string> expected;
    if (c.found) expected = (dir.path() / *c.found).string();
    EXPECT_EQ(found, expected) << c.name;
  }
  EXPECT_EQ(resolve_in_folder(dir.path() / "nowhere", "report"), std::nullopt);
}

TEST(AttachResolution, ABareNameFallsBackToTheFolderOfThePreviousAttach) {
  test::TempDir dir("tavrin-attach-folder");
  std::ofstream(dir.path() / "a.txt") << "first";
  std::ofstream(dir.path() / "b.txt") << "second";
  ScriptedDesktop desktop;
  auto actions = std::make_shared<ActionList>();
  AttachState state;
  state.pending = true;
  state.path = (dir.path() / "a.txt").string();
  flush_attach(desktop, state, "mousepad", std::nullopt, actions, nullptr);
  state.pending = true;
  state.path = "b.txt";
  flush_attach(desktop, state, "mousepad", std::nullopt, actions, nullptr);
  state.pending = true;
  state.path = "gone.txt";
  flush_attach(desktop, state, "mousepad", std::nullopt, actions, nullptr);
  ASSERT_EQ(actions->items.size(), 3u);
  EXPECT_EQ(actions->items[1].typed_text, (dir.path() / "b.txt").string());
  EXPECT_EQ(actions->items[1].source->text, "second");
  EXPECT_EQ(actions->items[2].typed_text, "gone.txt") << "an unresolved pick keeps the path as captured";
  EXPECT_FALSE(actions->items[2].source);
}

// A bare name from a dialog is looked for where the user was, never in this program's working folder.
TEST(AttachResolution, ABareNameIsNeverAFileOfTheProgramsWorkingFolder) {
  if (!test::other_thread_names().empty()) return test::run_this_test_alone();
  test::TempDir working("tavrin-cwd");
  test::TempDir documents("tavrin-picked");
  std::ofstream(working.path() / "notes.txt") << "the program's own notes";
  fs::create_directories(working.path() / "sub");
  std::ofstream(working.path() / "sub" / "plan.txt") << "the program's own plan";
  std::ofstream(documents.path() / "notes.txt") << "what the user picked";
  ScriptedDesktop desktop;
  desktop.recent_files["notes.txt"] = (documents.path() / "notes.txt").string();
  auto actions = std::make_shared<ActionList>();
  const fs::path before = fs::current_path();
  fs::current_path(working.path());
  for (const char* picked : {"notes.txt", "sub/plan.txt"}) {
    AttachState state{.pending = true, .path = picked, .last_folder = std::nullopt, .app = {}};
    flush_attach(desktop, state, "mousepad", std::nullopt, actions, nullptr);
  }
  fs::current_path(before);
  ASSERT_EQ(actions->items.size(), 2u);
  EXPECT_EQ(actions->items[0].typed_text, (documents.path() / "notes.txt").string());
  ASSERT_TRUE(actions->items[0].source);
  EXPECT_EQ(actions->items[0].source->text, "what the user picked");
  EXPECT_EQ(actions->items[1].typed_text, "sub/plan.txt");
  EXPECT_FALSE(actions->items[1].source);
}

}  // namespace
}  // namespace tavrin::cua::record
