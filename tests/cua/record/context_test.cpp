// The recorder's context queries and browser page filter over an in-memory desktop and a process folder of
// the test's own: which processes are left out, what a click climbs to, which events belong to a page
// the browser channel records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cua/ax/ax.hpp"
#include "cua/computer/live.hpp"
#include "cua/computer/fake_desktop.hpp"
#include "cua/record/browser_filter.hpp"
#include "cua/record/context.hpp"
#include "cua/record/live_capture.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::record {
namespace {

using computer::testing::FakeDesktop;
using computer::testing::FakeNode;
namespace fs = std::filesystem;

FakeNode node(std::string role, std::string name, std::vector<std::string> children = {},
              std::optional<platform::DesktopRect> box = std::nullopt) {
  FakeNode n;
  n.info.role = std::move(role);
  n.info.name = std::move(name);
  n.children = std::move(children);
  n.info.child_count = std::int32_t(n.children.size());
  n.extents = box;
  return n;
}

TEST(RoleWords, TheTableOfTheDecisions) {
  constexpr std::uint64_t kMultiLine = 1ull << ax::kStateMultiLine;
  constexpr std::uint64_t kEditable = 1ull << ax::kStateEditable;
  struct Case {
    std::uint32_t role;
    std::uint64_t states;
    const char* word;
  };
  const Case cases[] = {
      {43, 0, "Button"},        {62, 0, "Button"},           {79, 0, "TextField"},
      {40, 0, "SecureTextField"}, {61, kMultiLine | kEditable, "WebArea"}, {61, kEditable, "TextField"},
      {61, 0, "StaticText"},    {82, 0, "WebArea"},          {95, 0, "WebArea"},
      {29, 0, "StaticText"},    {23, 0, "Window"},           {16, 0, "Window"},
      {32, 0, "ListItem"},      {56, 0, "ListItem"},         {31, 0, "List"},
      {33, 0, "MenuItem"},      {37, 0, "Tab"},              {27, 0, "Image"},
      {55, 0, "Table"},         {39, 0, "Group"},            {104, 0, "Group"},
  };
  for (const Case& c : cases) EXPECT_EQ(ax::element_role_word(c.role, c.states), c.word) << c.role;
  // A description from a desktop that names its roles itself keeps that word.
  platform::AccessibleInfo named;
  named.role = "Link";
  EXPECT_EQ(ax::element_role_word(named), "Link");
}

// A file picked in a dialog is read as the agent's document reader reads files: credentials never become a
// recording's text, and a long text is cut as it is for the agent.
TEST(SourceFiles, APickedFileIsReadUnderTheDocumentReadersRules) {
  test::TempDir root{"tavrin-source"};
  DesktopQueries queries(std::make_shared<UiContext>(UiContextServices{.desktop = std::make_shared<FakeDesktop>()}));
  const auto write = [&](const std::string& relative, const std::string& text) {
    const fs::path path = root.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  };
  EXPECT_EQ(queries.read_source_text(write("Documents/invoice.txt", "\nInvoice 4711\n")), "\nInvoice 4711\n");
  for (const char* secret : {".env", "app/.env.local", ".aws/config", "keys/id_rsa", "certs/server.PEM",
                             "Documents/credentials.json", "deploy/config.yaml"}) {
    EXPECT_FALSE(queries.read_source_text(write(secret, "token=s3cr3t\n"))) << secret;
  }
  const std::optional<std::string> cut = queries.read_source_text(write("Documents/long.txt", std::string(20001, 'a')));
  ASSERT_TRUE(cut);
  const std::string marker = "\n\u2026[truncated]";
  EXPECT_EQ(cut->size(), 20000 + marker.size());
  EXPECT_TRUE(cut->ends_with("a" + marker));
  EXPECT_FALSE(queries.read_source_text(write("Documents/blank.txt", " \n\t")));
  const fs::path fifo = root.path() / "Documents" / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(queries.read_source_text(fifo)) << "a pipe in a file's place never holds the recorder up";
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override { services_.proc_root = root_.path(); }

  void process(std::uint32_t pid, const std::string& exe, std::uint32_t parent, const std::string& comm = "x") {
    const fs::path dir = root_.path() / std::to_string(pid);
    fs::create_directories(dir);
    fs::create_symlink("/usr/bin/" + exe, dir / "exe");
    std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << parent << " 1 1 0 -1\n";
  }

  test::TempDir root_{"tavrin-proc"};
  UiContextServices services_{.desktop = std::make_shared<FakeDesktop>()};
};

// The program's own processes are left out; an app it started for the user (a replay's) is recorded.
TEST_F(Processes, TheKernelsAndOurOwnProcessesAreLeftOutButNotAppsWeStarted) {
  process(100, "Tavrin", 1);
  process(200, "mousepad", 100, "mouse pad) S 7");  // a name that holds ") "
  process(300, "bash", 200);
  process(400, "gnome-calculator", 1);
  process(500, "tavrin-bridge", 1);
  process(600, "zenity", 100);  // the save dialog the program runs for itself
  process(700, "zenity", 1);
  process(800, "tavrinx", 1);
  UiContext context(services_);
  EXPECT_TRUE(context.is_excluded_process(0));
  EXPECT_TRUE(context.is_excluded_process(4));
  EXPECT_TRUE(context.is_excluded_process(100));
  EXPECT_FALSE(context.is_excluded_process(200));
  EXPECT_FALSE(context.is_excluded_process(300));
  EXPECT_FALSE(context.is_excluded_process(400));
  EXPECT_TRUE(context.is_excluded_process(500));
  EXPECT_TRUE(context.is_excluded_process(600));
  EXPECT_FALSE(context.is_excluded_process(700));
  EXPECT_FALSE(context.is_excluded_process(800));
  EXPECT_FALSE(context.is_excluded_process(999));  // gone
  EXPECT_EQ(context.parent_process_id(200), 100u);
  EXPECT_EQ(context.app_name(400), "gnome-calculator");
  EXPECT_FALSE(context.app_name(999));
}

// This program's own window in front: a recording neither starts in it nor looks into it for a click that
// hit nothing readable elsewhere.
TEST_F(Processes, OurOwnWindowInFrontIsNeverTheRecordingsApplication) {
  process(100, "tavrin", 1);
  process(200, "mousepad", 1);
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->add_window(7, 100, "Tavrin", "Chat", {0, 0, 800, 600}).focused = true;
  desktop->window_roots[7] = "/w";
  desktop->nodes["/w"] = node("Window", "Chat", {"/message"}, platform::DesktopRect{0, 0, 800, 600});
  desktop->nodes["/message"] = node("StaticText", "my card PIN is 4711", {}, platform::DesktopRect{10, 10, 300, 20});
  services_.desktop = desktop;
  auto context = std::make_shared<UiContext>(services_);
  DesktopQueries queries(context);
  EXPECT_EQ(queries.foreground_app(), "");
  EXPECT_FALSE(probe_foreground_app(*context));
  EXPECT_FALSE(queries.element_at_point(20, 15));
  // Another application's window in the same place is looked into.
  desktop->windows[0].pid = 200;
  EXPECT_EQ(queries.foreground_app(), "mousepad");
  ASSERT_TRUE(probe_foreground_app(*context));
  EXPECT_EQ(probe_foreground_app(*context)->first, "mousepad");
  auto hit = queries.element_at_point(20, 15);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->label, "my card PIN is 4711");
}

// A browser window: a page (WebArea) with a field and a frame of its own (another WebArea) holding a button,
// and a label inside a button beside a bare group.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_->add_window(7, 100, "Chrome", "Page", {0, 0, 800, 600});
    desktop_->window_roots[7] = "/w";
    desktop_->nodes["/w"] = node("Window", "Page", {"/doc", "/ok", "/pane"}, platform::DesktopRect{0, 0, 800, 600});
    desktop_->nodes["/doc"] = node("WebArea", "", {"/field", "/frame"}, platform::DesktopRect{0, 0, 800, 400});
    desktop_->nodes["/field"] = node("TextField", "Search", {}, platform::DesktopRect{10, 10, 200, 20});
    desktop_->nodes["/field"].focused = true;
    desktop_->nodes["/frame"] = node("WebArea", "", {"/inner"}, platform::DesktopRect{300, 100, 200, 200});
    desktop_->nodes["/inner"] = node("Button", "Pay", {}, platform::DesktopRect{320, 120, 50, 20});
    desktop_->nodes["/ok"] = node("Button", "OK", {"/ok-label"}, platform::DesktopRect{10, 450, 80, 30});
    desktop_->nodes["/ok-label"] = node("StaticText", "OK", {}, platform::DesktopRect{20, 455, 60, 20});
    desktop_->nodes["/pane"] = node("Group", "", {"/pane-label"}, platform::DesktopRect{200, 450, 200, 30});
    desktop_->nodes["/pane-label"] = node("StaticText", "Total: 12", {}, platform::DesktopRect{210, 455, 100, 20});
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  UiContext context_{UiContextServices{.desktop = desktop_}};
};

TEST_F(Desktop, AClickOnALabelClimbsToItsButtonAndALoneLabelStaysItself) {
  auto ok = context_.click_target(30, 460, 100, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->role, "Button");
  EXPECT_EQ(ok->label, "OK");
  EXPECT_EQ(ok->app_element.path, "/w");
  auto total = context_.click_target(220, 460, 100, 7);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->role, "StaticText");
  EXPECT_EQ(total->label, "Total: 12");
  // Nothing but the window there: no target.
  EXPECT_FALSE(context_.click_target(700, 580, 100, 7));
}

TEST_F(Desktop, ASecureFieldsValueIsNeverALabelOrAValue) {
  desktop_->nodes["/field"].info = {};
  desktop_->nodes["/field"].info.role_code = 40;
  desktop_->nodes["/field"].info.value = "hunter2";
  auto focused = context_.focused_snapshot(100);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->role, "SecureTextField");
  EXPECT_EQ(focused->label, "");
  EXPECT_FALSE(focused->value);
  EXPECT_FALSE(context_.ax().read_element_attribute(focused->element, "AXValue"));
}

TEST_F(Desktop, AttributePairsKeepTheAskedOrderAndLeaveOutEmptyAndSecretValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  desktop_->nodes["/field"].info.identifier = "amount";
  desktop_->nodes["/field"].info.value = "";
  const platform::AccessibleRef field{"app", "/field", 100, 0, 0};
  ax::AxService& ax = context_.ax();
  const std::vector<std::string_view> names{"AXValue", "AXIdentifier", "AXPlaceholderValue", "AXRole"};
  EXPECT_EQ(ax.attribute_value_pairs(field, names), (Pairs{{"AXIdentifier", "amount"}, {"AXRole", "TextField"}}));
  desktop_->nodes["/field"].info.value = "12.50";
  EXPECT_EQ(ax.attribute_value_pairs(field, {"AXRole", "AXValue"}), (Pairs{{"AXRole", "TextField"}, {"AXValue", "12.50"}}));
  desktop_->nodes["/field"].info.role_code = 40;
  desktop_->nodes["/field"].info.role.clear();
  EXPECT_EQ(ax.attribute_value_pairs(field, {"AXValue"}), Pairs{}) << "a password's value is never read";
}

TEST_F(Desktop, ASelectorCountsItsLikesBeforeItUnderTheApplication) {
  desktop_->nodes["/w"].children.push_back("/row");
  desktop_->nodes["/row"] = node("Group", "", {"/n1", "/n2", "/n3"});
  for (const char* path : {"/n1", "/n2", "/n3"}) desktop_->nodes[path] = node("Button", "Next");
  desktop_->nodes["/n3"].info.identifier = "next-3";
  const platform::AccessibleRef app{"app", "/w", 7, 0, 0};
  const SelectorFields third = context_.selector_for_element({"app", "/n3", 7, 0, 0}, std::nullopt, std::nullopt, app);
  EXPECT_EQ(third.role, "Button");
  EXPECT_EQ(third.label, "Next");
  EXPECT_EQ(third.identifier, "next-3");
  EXPECT_EQ(third.ordinal, 2u);
  // Given a role and label, those are what the search counts; an element the walk does not reach is 0.
  EXPECT_EQ(context_.selector_for_element({"app", "/n2", 7, 0, 0}, "Button", "Next", app).ordinal, 1u);
  desktop_->nodes["/stray"] = node("Button", "Next");
  EXPECT_EQ(context_.selector_for_element({"app", "/stray", 7, 0, 0}, std::nullopt, std::nullopt, app).ordinal, 0u);

  // Over a walk of the window already made, the count asks the desktop nothing more; an element the walk
  // missed is looked for again.
  const computer::WalkedSubtree walk = context_.walk_tree(app);
  for (const auto& [path, ordinal] : {std::pair{"/n3", 2u}, {"/n2", 1u}, {"/n1", 0u}, {"/stray", 0u}}) {
    const std::size_t before = desktop_->describe_calls;
    const platform::AccessibleRef element{"app", path, 7, 0, 0};
    EXPECT_EQ(context_.selector_for_element(element, "Button", "Next", app, &walk).ordinal, ordinal) << path;
    const bool walked_again = desktop_->describe_calls - before > 2;
    EXPECT_EQ(walked_again, std::string_view(path) == "/stray") << path;
  }
}

// A cell's selector tells its row and its column's header, also for the label inside it; an element further
// down, or outside any table, has neither.
TEST_F(Desktop, ASelectorInATableKeepsTheRowAndTheColumnHeaderOfTheNearestCell) {
  desktop_->nodes["/w"].children.push_back("/table");
  desktop_->nodes["/table"] = node("Table", "Invoices", {"/head", "/cell"});
  desktop_->nodes["/head"] = node("StaticText", "Amount");
  desktop_->nodes["/cell"] = node("ListItem", "12.50", {"/a"});
  desktop_->nodes["/cell"].column_header = "/head";
  desktop_->nodes["/cell"].row = 3;
  desktop_->nodes["/a"] = node("Group", "", {"/b"});
  desktop_->nodes["/b"] = node("Group", "", {"/c"});
  desktop_->nodes["/c"] = node("StaticText", "12.50", {"/d"});
  desktop_->nodes["/d"] = node("Image", "coin");
  const platform::AccessibleRef app{"app", "/w", 7, 0, 0};
  for (const char* path : {"/cell", "/c"}) {
    const SelectorFields in_cell =
        context_.selector_for_element({"app", path, 7, 0, 0}, std::nullopt, std::nullopt, app);
    EXPECT_EQ(in_cell.column_header, "Amount") << path;
    EXPECT_EQ(in_cell.row, 3u) << path;
  }
  for (const char* path : {"/d", "/ok"}) {
    const SelectorFields outside =
        context_.selector_for_element({"app", path, 7, 0, 0}, std::nullopt, std::nullopt, app);
    EXPECT_FALSE(outside.column_header) << path;
    EXPECT_FALSE(outside.row) << path;
  }
}

// An editor without a name is told by its role and its place among its likes, never by what it shows.
TEST_F(Desktop, AnUnnamedEditorsTextIsNeverItsLabel) {
  constexpr std::uint64_t kEditor = (1ull << ax::kStateEditable) | (1ull << ax::kStateMultiLine);
  desktop_->nodes["/w"].children.push_back("/editors");
  desktop_->nodes["/editors"] = node("Group", "", {"/e1", "/e2", "/status"});
  for (const auto& [path, text] : {std::pair{"/e1", "first note"}, {"/e2", "Grüße 42\t"}}) {
    desktop_->nodes[path] = node("", "");
    desktop_->nodes[path].info.role_code = 61;
    desktop_->nodes[path].info.states = kEditor;
    desktop_->nodes[path].info.value = text;
  }
  desktop_->nodes["/status"] = node("StaticText", "");
  desktop_->nodes["/status"].info.value = "Line 1";
  desktop_->nodes["/field"].focused = false;
  desktop_->nodes["/e2"].focused = true;
  // The browser's pages are documents nobody edits: they are not among the editors counted.
  for (const char* page : {"/doc", "/frame"}) desktop_->nodes[page].info.states = 1ull << ax::kStateShowing;

  auto focused = context_.focused_snapshot(100);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->role, "WebArea");
  EXPECT_EQ(focused->label, "");
  EXPECT_EQ(focused->value, "Grüße 42\t") << "its text is still read, as the value before typing";
  EXPECT_EQ(focused->selector.label, "");
  EXPECT_EQ(focused->selector.ordinal, 1u);
  const platform::AccessibleRef status{"app", "/status", 7, 0, 0};
  EXPECT_EQ(context_.describe_element({"app", "/e1", 7, 0, 0}).label, "");
  EXPECT_EQ(context_.ax().element_label({"app", "/e2", 7, 0, 0}), "");
  EXPECT_EQ(context_.describe_element(status).label, "Line 1") << "a text that is not edited is named by it";
}

// A description is never a label: a replay compares none, so an icon button or an editor carrying only
// a description is kept by its role and its place among the unnamed elements of that role.
TEST_F(Desktop, ADescriptionIsNeverALabel) {
  desktop_->nodes["/w"].children.push_back("/tools");
  desktop_->nodes["/tools"] = node("Group", "", {"/back", "/forward", "/editor"});
  desktop_->nodes["/back"] = node("Button", "");
  desktop_->nodes["/back"].info.description = "Back";
  desktop_->nodes["/forward"] = node("Button", "");
  desktop_->nodes["/forward"].info.description = "Forward";
  desktop_->nodes["/editor"] = node("", "");
  desktop_->nodes["/editor"].info.role_code = 61;
  desktop_->nodes["/editor"].info.states = (1ull << ax::kStateEditable) | (1ull << ax::kStateMultiLine);
  desktop_->nodes["/editor"].info.description = "Document text";
  desktop_->nodes["/editor"].info.value = "my letter";
  for (const char* page : {"/doc", "/frame"}) desktop_->nodes[page].info.states = 1ull << ax::kStateShowing;
  const platform::AccessibleRef app{"app", "/w", 7, 0, 0};
  const struct {
    const char* path;
    const char* role;
    std::uint64_t ordinal;
  } cases[] = {{"/forward", "Button", 1}, {"/editor", "WebArea", 0}};
  for (const auto& c : cases) {
    const platform::AccessibleRef element{"app", c.path, 7, 0, 0};
    const SelectorFields selector = context_.selector_for_element(element, std::nullopt, std::nullopt, app);
    EXPECT_EQ(selector.role, c.role) << c.path;
    EXPECT_EQ(selector.label, "") << c.path;
    EXPECT_EQ(selector.label, context_.ax().element_label(element)) << c.path << ": the text a replay compares";
    EXPECT_EQ(selector.ordinal, c.ordinal) << c.path;
  }
}

TEST_F(Desktop, TheTrackerReportsEachNewForegroundApplicationOnce) {
  std::vector<std::uint32_t> heard;
  ForegroundTracker tracker(context_, [&](std::uint32_t pid, const std::string&) { heard.push_back(pid); });
  EXPECT_FALSE(tracker.poll());  // nothing in front yet
  desktop_->windows[0].focused = true;
  EXPECT_EQ(tracker.poll()->first, 100u);
  EXPECT_FALSE(tracker.poll());
  desktop_->add_window(8, 200, "Mousepad", "Untitled").focused = true;
  desktop_->windows[0].focused = false;
  EXPECT_EQ(tracker.poll()->first, 200u);
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{100, 200}));
}

TEST_F(Desktop, EventsInARecordedPageAreThoseInsideExactlyOneDocumentWhileTheRecordingIsLive) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  BrowserRecordingState state;
  const TapEvent typed = TapText{"a", 100, false};
  const TapEvent pay = TapClick{ClickTarget{"Button", "Pay", {"app", "/inner", 7, 0, 0}, {"app", "/w", 7, 0, 0}},
                                330, 125, 100};
  const TapEvent untargeted = TapClick{std::nullopt, 15, 15, 100};
  EXPECT_FALSE(in_armed_browser_page(context_, typed, "chrome", state, t0));  // no family
  {
    std::lock_guard lock(state.mutex);
    state.family = "chrome";
  }
  EXPECT_FALSE(in_armed_browser_page(context_, typed, "chrome", state, t0));  // not capturing
  {
    std::lock_guard lock(state.mutex);
    state.capture = BrowserCapture::no_page_event_yet;
  }
  EXPECT_TRUE(in_armed_browser_page(context_, typed, "Chrome", state, t0));
  EXPECT_TRUE(in_armed_browser_page(context_, untargeted, "chrome", state, t0));
  EXPECT_FALSE(in_armed_browser_page(context_, typed, "firefox", state, t0));
  EXPECT_FALSE(in_armed_browser_page(context_, pay, "chrome", state, t0));  // a page inside a page
  EXPECT_FALSE(in_armed_browser_page(context_, TapDialogPath{"/tmp/a", 100}, "chrome", state, t0));
  EXPECT_FALSE(in_armed_browser_page(context_, TapForegroundChanged{100}, "chrome", state, t0));
  // A browser process without an accessibility tree: its input is the page recording's.
  for (const TapEvent& blind : {TapEvent(TapText{"a", 555, false}), TapEvent(TapKey{"return", 555}),
                                TapEvent(TapClick{std::nullopt, 15, 15, 555})}) {
    EXPECT_TRUE(in_armed_browser_page(context_, blind, "chromium", state, t0)) << blind.index();
  }
  EXPECT_FALSE(in_armed_browser_page(context_, TapText{"a", 555, false}, "mousepad", state, t0));
  {
    std::lock_guard lock(state.mutex);
    state.capture = BrowserCapture::since_page_event;
    state.last_page_event = t0;
  }
  EXPECT_TRUE(in_armed_browser_page(context_, typed, "chrome", state, t0 + std::chrono::milliseconds(5900)));
  EXPECT_TRUE(browser_recently_active("chrome", state, t0 + std::chrono::milliseconds(5900)));
  EXPECT_FALSE(in_armed_browser_page(context_, typed, "chrome", state, t0 + std::chrono::seconds(6)));
  EXPECT_FALSE(browser_recently_active("chrome", state, t0 + std::chrono::seconds(6)));
  EXPECT_FALSE(browser_recently_active("mousepad", state, t0));
}

}  // namespace
}  // namespace tavrin::cua::record
