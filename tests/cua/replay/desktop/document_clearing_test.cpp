#include <gtest/gtest.h>

#include <functional>

#include "cua/computer/live.hpp"
#include "cua/replay/desktop/document_clearing.hpp"
#include "desktop_tree.hpp"

namespace tavrin::cua::replay {
namespace {

using testing::DesktopTree;
using testing::element;

platform::AccessibleInfo document(std::string name, std::string text) {
  platform::AccessibleInfo info = element("WebArea", std::move(name));
  info.value = std::move(text);
  return info;
}

TEST(DocumentClearing, OnlyADeterministicNativeEditorSelectorIsAccepted) {
  const ElementSelector editor{.role = "WebArea", .label = "notes"};
  const struct {
    const char* name;
    ReplayStep step;
    bool accepted;
  } cases[] = {
      {"document with a label", {.action_type = "clear_document", .selector = editor}, true},
      {"text area with an identifier",
       {.action_type = "clear_document", .selector = ElementSelector{.role = "TextArea", .identifier = "body"}}, true},
      {"parametric", {.action_type = "clear_document", .selector = editor, .kind = StepKind::parametric}, false},
      {"no selector", {.action_type = "clear_document"}, false},
      {"a row", {.action_type = "clear_document", .selector = ElementSelector{.role = "WebArea", .label = "n", .row = 0}}, false},
      {"a page part",
       {.action_type = "clear_document",
        .selector = ElementSelector{.role = "WebArea", .label = "n", .dom = DomSelector{.css = "textarea"}}},
       false},
      {"an unnamed editor: its role alone", {.action_type = "clear_document", .selector = ElementSelector{.role = "WebArea"}},
       true},
      {"another role", {.action_type = "clear_document", .selector = ElementSelector{.role = "TextField", .label = "n"}}, false},
  };
  for (const auto& c : cases) {
    Result<ElementSelector> selector = native_document_selector(c.step);
    EXPECT_EQ(selector.has_value(), c.accepted) << c.name;
    if (!selector) {
      EXPECT_EQ(selector.error().what(), kNotNativeDocumentText) << c.name;
    }
  }
}

TEST(DocumentClearing, OnlyASingleBestScoreOfFortyIsPicked) {
  const auto ref = [](std::string path) { return platform::AccessibleRef{"app", std::move(path), 70, 0, 0}; };
  const struct {
    const char* name;
    std::vector<TargetCandidate> candidates;
    std::optional<std::string> picked;
  } cases[] = {
      {"single best", {{ref("/a"), 50}, {ref("/b"), 80}}, "/b"},
      {"two sharing the best", {{ref("/a"), 50}, {ref("/b"), 50}}, std::nullopt},
      {"best below forty", {{ref("/a"), 39}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto picked = pick_document_element(c.candidates);
    EXPECT_EQ(picked ? std::optional<std::string>(picked->path) : std::nullopt, c.picked) << c.name;
  }
}

TEST(DocumentClearing, CandidatesAcrossTheApplicationsWindows) {
  DesktopTree tree;
  tree.add("/doc", document("", "first"));
  tree.add("/name", element("StaticText", "Notes"));
  tree.desktop->nodes["/doc"].labelled_by = "/name";
  tree.desktop->add_window(71, 7, "Editor", "Second - Editor");
  tree.desktop->add_node("/root2", "", element("Window"));
  tree.desktop->window_roots[71] = "/root2";
  tree.desktop->add_node("/doc2", "/root2", document("", "first"));
  tree.desktop->add_node("/foreign", "", element("Window"));
  tree.desktop->add_process(8, "other");
  tree.desktop->add_window(80, 8, "Other", "Other");
  tree.desktop->window_roots[80] = "/foreign";
  tree.desktop->add_node("/doc3", "/foreign", document("", "first"));
  tree.desktop->add_process(tree.desktop->own, "EDITOR.EXE");  // this program is never a candidate

  Result<std::vector<platform::AccessibleRef>> windows = application_window_elements(tree.context, "Editor.EXE");
  ASSERT_TRUE(windows) << windows.error().what();
  ASSERT_EQ(windows->size(), 2u);
  ax::AxService ax(*tree.desktop);
  // Two unnamed editors, each the first of its window: a tie.
  Result<std::vector<TargetCandidate>> tied = find_document_candidates(ax, *windows, {.role = "WebArea"});
  ASSERT_TRUE(tied);
  EXPECT_EQ(tied->size(), 2u);
  EXPECT_FALSE(pick_document_element(*tied));
  // The normalised labelling element (45) picks the labelled one; the label (their old text) names neither.
  Result<std::vector<TargetCandidate>> labelled =
      find_document_candidates(ax, *windows, {.role = "WebArea", .label = "FIRST", .labeled_by = "notes"});
  ASSERT_TRUE(labelled);
  auto picked = pick_document_element(*labelled);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->path, "/doc");
  // The role word "TextArea" never names an element here.
  Result<std::vector<TargetCandidate>> none = find_document_candidates(ax, *windows, {.role = "TextArea", .label = "first"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(application_window_elements(tree.context, "absent")->empty());
  EXPECT_FALSE(application_window_elements(tree.context, ".exe"));
}

// An editor without a name is found by its role and place, whatever it shows, when the step has nothing
// but the role; a label that names a document designates that one.
TEST(DocumentClearing, AnUnnamedEditorIsFoundWhateverItShows) {
  const auto picked = [](DesktopTree& tree, const ElementSelector& selector) -> std::optional<std::string> {
    ax::AxService ax(*tree.desktop);
    Result<std::vector<TargetCandidate>> candidates = find_document_candidates(ax, {tree.root()}, selector);
    if (!candidates) return "error: " + candidates.error().what();
    auto element = pick_document_element(*candidates);
    return element ? std::optional<std::string>(element->path) : std::nullopt;
  };
  const ElementSelector recorded{.role = "WebArea"};
  const ElementSelector old_content_label{.role = "WebArea", .label = "Grüße 42\t"};
  for (const char* shown : {"", "Grüße 42\t", "other text"}) {
    DesktopTree tree;
    tree.add("/doc", document("", shown));
    EXPECT_EQ(picked(tree, recorded), "/doc") << shown;
    // What an editor shows never names it, so an older recording's content label names nothing here.
    EXPECT_EQ(picked(tree, old_content_label), std::nullopt) << shown;
  }

  DesktopTree two;
  two.add("/first", document("", "a"));
  two.add("/second", document("", "b"));
  EXPECT_EQ(picked(two, {.role = "WebArea", .ordinal = 1}), "/second");
  EXPECT_EQ(picked(two, {.role = "WebArea", .ordinal = 0}), "/first");

  DesktopTree named;
  named.add("/notes", document("Notes", "x"));
  named.add("/scratch", document("", "y"));
  EXPECT_EQ(picked(named, {.role = "WebArea", .label = "Notes"}), "/notes");
  EXPECT_EQ(picked(named, recorded), "/scratch");

  // A document that is not editable is no unnamed editor.
  DesktopTree page;
  platform::AccessibleInfo shown = document("", "a page");
  shown.role_code = 95;  // a browser's document
  shown.states = std::uint64_t(1) << ax::kStateShowing;
  page.add("/page", shown);
  EXPECT_EQ(picked(page, recorded), std::nullopt);
}

// An unnamed editor as the bus describes it: editable, and on show or not (a hidden tab's).
platform::AccessibleInfo editor(std::string text, bool showing) {
  platform::AccessibleInfo info = document("", std::move(text));
  info.states = std::uint64_t(1) << ax::kStateEditable;
  if (showing) info.states |= (std::uint64_t(1) << ax::kStateShowing) | (std::uint64_t(1) << ax::kStateVisible);
  return info;
}

// Only a document on show is ever chosen: the front tab of the application's front window; where the step
// cannot tell two on show apart (no place of theirs is the recorded one), the one being typed in, else none
// with the reason.
TEST(DocumentClearing, OnlyTheDocumentShowingInFrontIsChosen) {
  const struct {
    const char* name;
    std::function<void(DesktopTree&)> arrange;
    std::optional<std::string> chosen;
    std::string reason;
    ElementSelector selector{.role = "WebArea"};
  } cases[] = {
      {"a hidden tab holding text and the empty tab in front",
       [](DesktopTree& t) {
         t.add("/tab1", editor("Tab eins: wichtiger Text", false));
         t.add("/tab2", editor("", true));
       },
       "/tab2", ""},
      {"the hidden tab is the recorded first one",
       [](DesktopTree& t) {
         t.add("/tab1", editor("text", false));
         t.add("/tab2", editor("", true));
       },
       "/tab2", ""},
      {"two windows: the active one's",
       [](DesktopTree& t) {
         t.add("/doc", editor("behind", true));
         t.desktop->add_window(71, 7, "Editor", "Second").focused = false;
         t.desktop->add_node("/root2", "", element("Window"));
         t.desktop->window_roots[71] = "/root2";
         t.desktop->add_node("/doc2", "/root2", editor("in front", true));
         t.desktop->focus(71);
       },
       "/doc2", ""},
      {"only a hidden tab", [](DesktopTree& t) { t.add("/tab1", editor("text", false)); }, std::nullopt,
       "no WebArea is showing in the 1 window(s) of \"editor\""},
      {"two on show in one window, one being typed in",
       [](DesktopTree& t) {
         t.add("/left", editor("a", true));
         t.add("/right", editor("b", true));
         t.desktop->nodes["/right"].focused = true;
       },
       "/right", "", ElementSelector{.role = "WebArea", .ordinal = 5}},
      {"two on show in one window, neither being typed in",
       [](DesktopTree& t) {
         t.add("/left", editor("a", true));
         t.add("/right", editor("b", true));
       },
       std::nullopt, "no single document of \"editor\" stands out among 2 that could be it; none is guessed",
       ElementSelector{.role = "WebArea", .ordinal = 5}},
      {"the named document is in a window behind",
       [](DesktopTree& t) {
         t.add("/scratch", editor("", true));
         t.desktop->nodes["/scratch"].info.name = "Scratch";
         t.desktop->add_window(71, 7, "Editor", "Notes");
         t.desktop->add_node("/root2", "", element("Window"));
         t.desktop->window_roots[71] = "/root2";
         t.desktop->add_node("/notes", "/root2", editor("", true));
         t.desktop->nodes["/notes"].info.name = "Notes";
       },
       std::nullopt,
       "the document of \"editor\" that could be it is in a window behind its front one; bring that window to the "
       "front and replay again",
       ElementSelector{.role = "WebArea", .label = "Notes"}},
  };
  for (const auto& c : cases) {
    DesktopTree tree;
    c.arrange(tree);
    const ElementSelector& selector = c.selector;
    Result<std::vector<platform::AccessibleRef>> windows = application_window_elements(tree.context, "editor");
    ASSERT_TRUE(windows) << c.name;
    ax::AxService ax(*tree.desktop);
    Result<std::vector<TargetCandidate>> candidates = find_document_candidates(ax, *windows, selector);
    ASSERT_TRUE(candidates) << c.name;
    Result<platform::AccessibleRef> chosen = choose_document_element(ax, *windows, *candidates, selector, "editor");
    if (c.chosen) {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().what();
      EXPECT_EQ(chosen->path, *c.chosen) << c.name;
    } else {
      ASSERT_FALSE(chosen) << c.name << ": " << chosen->path;
      EXPECT_EQ(chosen.error().what(), c.reason) << c.name;
    }
  }
}

TEST(DocumentClearing, TheLookupsLimits) {
  const auto tree_of = [](std::size_t elements) {
    auto tree = std::make_unique<DesktopTree>();
    for (std::size_t i = 1; i < elements; ++i) tree->add("/n" + std::to_string(i), element("Group"));
    return tree;
  };
  const ElementSelector selector{.role = "WebArea", .label = "x"};
  auto exact = tree_of(ax::kTreeNodeLimit);
  ax::AxService ax(*exact->desktop);
  EXPECT_TRUE(find_document_candidates(ax, {exact->root()}, selector));
  auto over = tree_of(ax::kTreeNodeLimit + 1);
  ax::AxService ax_over(*over->desktop);
  Result<std::vector<TargetCandidate>> refused = find_document_candidates(ax_over, {over->root()}, selector);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), kNodeLimitText);

  DesktopTree deep;
  std::string parent = "/root";
  for (int depth = 1; depth <= ax::kTreeDepthLimit + 1; ++depth) parent = deep.add("/d" + std::to_string(depth), element("Group"), parent);
  ax::AxService ax_deep(*deep.desktop);
  Result<std::vector<TargetCandidate>> too_deep = find_document_candidates(ax_deep, {deep.root()}, selector);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().what(), kDepthLimitText);

}

// An element that fails to answer stops the lookup with what failed; one without a role word with the
// fixed text. A skipped element could be the very document, so none is passed over.
TEST(DocumentClearing, AnUnreadableElementStopsTheLookup) {
  const ElementSelector selector{.role = "WebArea", .label = "x", .labeled_by = "notes"};
  const struct {
    const char* name;
    std::function<void(computer::testing::FakeDesktop&)> arrange;
    std::string error;
  } cases[] = {
      {"a vanished child",
       [](auto& d) {
         d.nodes["/root"].children.push_back("/vanished");
         d.nodes["/root"].info.child_count = 2;
       },
       "reading AXRole: no such element /vanished"},
      {"a role word that is empty", [](auto& d) { d.nodes["/group"].info.role.clear(); }, std::string(kUnreadableRoleText)},
      {"a failed description", [](auto& d) { d.nodes["/group"].read_error = "timed out"; }, "reading AXRole: timed out"},
      {"failed children", [](auto& d) { d.nodes["/group"].children_error = "timed out"; }, "reading children: timed out"},
      {"a matching document's labelling element",
       [](auto& d) { d.nodes["/doc"].labelled_by_error = Error("not a relation set", "type"); },
       "invalid AXLabelledBy property type"},
  };
  for (const auto& c : cases) {
    DesktopTree tree;
    tree.add("/group", element("Group"));
    tree.add("/doc", document("", "text"));
    c.arrange(*tree.desktop);
    ax::AxService ax(*tree.desktop);
    Result<std::vector<TargetCandidate>> found = find_document_candidates(ax, {tree.root()}, selector);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().what(), c.error) << c.name;
  }
}

TEST(DocumentClearing, TheStrictReaderTellsWhatIsNotOfferedFromWhatFailed) {
  DesktopTree tree;
  platform::AccessibleInfo field = element("TextField", "", "body");
  field.value = "typed";
  tree.add("/field", field);
  tree.add("/label", document("", "Notes"));  // a labelling element with only a value
  tree.desktop->nodes["/field"].labelled_by = "/label";
  platform::AccessibleInfo secret = element(std::string(ax::kSecureRole), "Password");
  secret.value = "hunter2";
  tree.add("/secret", secret);
  tree.add("/broken", element("Button", "OK"));
  tree.desktop->nodes["/broken"].read_error = "the application quit";
  tree.desktop->nodes["/broken"].labelled_by_error = Error("timed out");
  ax::AxService ax(*tree.desktop);
  const struct {
    const char* path;
    const char* name;
    Result<std::optional<std::string>> expected;
  } cases[] = {
      {"/field", "AXRole", std::optional<std::string>("TextField")},
      {"/field", "AXIdentifier", std::optional<std::string>("body")},
      {"/field", "AXTitle", std::optional<std::string>()},  // empty
      {"/field", "AXValue", std::optional<std::string>("typed")},
      {"/field", "AXLabelledBy", std::optional<std::string>("Notes")},
      {"/field", "AXPlaceholderValue", std::optional<std::string>()},
      {"/root", "AXLabelledBy", std::optional<std::string>()},  // labelled by nobody
      {"/secret", "AXValue", std::optional<std::string>()},
      {"/broken", "AXTitle", fail("reading AXTitle: the application quit")},
      {"/broken", "AXLabelledBy", fail("reading AXLabelledBy: timed out")},
      {"/broken", "AXURL", std::optional<std::string>()},
  };
  for (const auto& c : cases) {
    Result<std::optional<std::string>> read = ax.read_element_attribute_checked(tree.ref(c.path), c.name);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.path << " " << c.name;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.path << " " << c.name;
    } else {
      EXPECT_EQ(read.error().what(), c.expected.error().what()) << c.path << " " << c.name;
    }
  }
  // The lenient reader answers none for the same failure, and reads the labelling element too.
  EXPECT_FALSE(ax.read_element_attribute(tree.ref("/broken"), "AXTitle"));
  EXPECT_EQ(ax.read_element_attribute(tree.ref("/field"), "AXLabelledBy"), "Notes");
  tree.desktop->nodes["/root"].children_error = "no reply";
  Result<std::vector<platform::AccessibleRef>> children = ax.child_elements_checked(tree.root());
  ASSERT_FALSE(children);
  EXPECT_EQ(children.error().what(), "reading children: no reply");
  EXPECT_TRUE(ax.child_elements(tree.root()).empty());
}

TEST(DocumentClearing, ClearingFallsBackToKeysOnlyWhenTheDocumentHasTheFocus) {
  DesktopTree tree;
  tree.add("/doc", document("", "old text"));
  tree.add("/search", element("TextField"));
  tree.desktop->nodes["/doc"].set_text_fails = true;
  const ElementRef doc = computer::wrap_element(tree.ref("/doc"));

  tree.desktop->nodes["/search"].focused = true;
  Status elsewhere = computer::clear_document_element(tree.context, doc);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().what(), "cannot focus the document to clear it");
  EXPECT_TRUE(tree.desktop->bursts.empty());

  tree.desktop->nodes["/search"].focused = false;
  tree.desktop->nodes["/doc"].focused = true;
  ASSERT_TRUE(computer::clear_document_element(tree.context, doc));
  using platform::InputEvent;
  EXPECT_EQ(tree.desktop->bursts,
            (std::vector<std::vector<InputEvent>>{
                {InputEvent::key(0xffe3, true), InputEvent::key('a', true), InputEvent::key('a', false),
                 InputEvent::key(0xffe3, false)},
                {InputEvent::key(0xff08, true), InputEvent::key(0xff08, false)}}));

  // A refused focus says the bus's own cause, and nothing is set or pressed after it.
  tree.desktop->bursts.clear();
  tree.desktop->refuse_grab["/doc"] = "the element refused the keyboard focus";
  Status unfocused = computer::clear_document_element(tree.context, doc);
  ASSERT_FALSE(unfocused);
  EXPECT_EQ(unfocused.error().what(), "UIA action failed (the element refused the keyboard focus)");
  EXPECT_TRUE(tree.desktop->bursts.empty());
  tree.desktop->refuse_grab.clear();

  tree.desktop->nodes["/doc"].info.states = std::uint64_t(1) << ax::kStateReadOnly;
  Status read_only = computer::clear_document_element(tree.context, doc);
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().what(), "cannot clear an unreadable or non-editable document");
}

}  // namespace
}  // namespace tavrin::cua::replay
