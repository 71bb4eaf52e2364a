#include <gtest/gtest.h>

#include "cua/replay/desktop/target_matching.hpp"
#include "desktop_tree.hpp"

namespace tavrin::cua::replay {
namespace {

using testing::DesktopTree;
using testing::element;

std::optional<std::string> resolved(DesktopTree& tree, const ElementSelector& selector, std::int32_t* score = nullptr) {
  ax::AxService ax(*tree.desktop);
  auto hit = resolve_desktop_target(ax, tree.root(), selector);
  if (!hit) return std::nullopt;
  if (score) *score = hit->score;
  return hit->element.path;
}

TEST(TargetMatching, TiedCandidatesAreChosenByOrdinal) {
  DesktopTree tree;
  tree.add("/a", element("Button", "Save"));
  tree.add("/group", element("Group"));
  tree.add("/b", element("Button", "Save"), "/group");
  tree.add("/c", element("Button", "Save"));
  std::int32_t score = 0;
  EXPECT_EQ(resolved(tree, {.role = "Button", .label = "Save", .ordinal = 1}, &score), "/b");  // document order
  EXPECT_EQ(score, 50);
  EXPECT_EQ(resolved(tree, {.role = "Button", .label = "Save", .ordinal = 5}), "/c");
  ax::AxService ax(*tree.desktop);
  EXPECT_EQ(element_ordinal(ax, tree.root(), "Button", "Save", tree.ref("/c")), 2u);
  EXPECT_EQ(element_ordinal(ax, tree.root(), "Button", "Save", tree.ref("/gone")), 0u);
}

// The recorder counts a hidden tab's editors before the target; the replay counts them too and types
// into none of them: a recorded place now hidden falls to the showing ones.
TEST(TargetMatching, HiddenEditorsCountForTheOrdinalAndAreNeverChosen) {
  DesktopTree tree;
  const auto editor = [](bool shown) {
    platform::AccessibleInfo info = element("TextField");
    info.states = std::uint64_t(1) << ax::kStateEditable;
    if (shown) info.states |= (std::uint64_t(1) << ax::kStateShowing) | (std::uint64_t(1) << ax::kStateVisible);
    return info;
  };
  tree.add("/page1", element("Group"));
  tree.add("/page1/a", editor(false), "/page1");
  tree.add("/page1/b", editor(false), "/page1");
  tree.add("/page2", element("Group"));
  tree.add("/page2/a", editor(true), "/page2");
  tree.add("/page2/b", editor(true), "/page2");
  ax::AxService ax(*tree.desktop);
  ASSERT_EQ(ax.ordinal_under(tree.root(), tree.ref("/page2/a"), "TextField", "", true), 2u);
  const struct {
    std::uint64_t ordinal;
    std::optional<std::string> path;
  } cases[] = {{2, "/page2/a"}, {3, "/page2/b"}, {9, "/page2/b"}, {0, "/page2/a"}, {1, "/page2/b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolved(tree, {.role = "TextField", .ordinal = c.ordinal}), c.path) << c.ordinal;
  }
  // Nor does a longer label lead to a hidden editor.
  tree.add("/notes", editor(false), "/page1");
  for (bool shown : {false, true}) {
    tree.desktop->nodes["/notes"].info = editor(shown);
    tree.desktop->nodes["/notes"].info.name = "Notes (draft)";
    auto hit = find_by_label_extension(ax, {.role = "TextField", .label = "Notes"}, tree.root());
    EXPECT_EQ(hit ? std::optional<std::string>(hit->path) : std::nullopt,
              shown ? std::optional<std::string>("/notes") : std::nullopt);
  }
}

TEST(TargetMatching, Scores) {
  DesktopTree tree;
  tree.add("/name", element("StaticText", "Name"));
  platform::AccessibleInfo field = element("TextField", "", "");
  field.value = "Dana";
  tree.add("/field", field);
  tree.desktop->nodes["/field"].labelled_by = "/name";
  tree.add("/search", element("TextField", "Search"));
  platform::AccessibleInfo total = element("StaticText");
  total.value = "Total: 12";
  tree.add("/total", total);
  tree.add("/zero-width", element("Button", "\xE2\x80\x8B SAVE "));
  tree.add("/generated", element("Button", "", "view_3"));
  tree.add("/plain-id", element("Button", "", "saveButton"));
  const struct {
    const char* name;
    ElementSelector selector;
    std::optional<std::string> path;
    std::int32_t score;
  } cases[] = {
      {"case, spaces and a zero-width character", {.role = "Button", .label = "save"}, "/zero-width", 30},
      {"generated identifier", {.role = "Button", .identifier = "view_3"}, "/generated", 10},
      {"plain identifier", {.role = "Button", .identifier = "saveButton"}, "/plain-id", 100},
      {"labelling element", {.role = "TextField", .labeled_by = "Name"}, "/field", 60},
      {"labelling element normalised", {.role = "TextField", .labeled_by = " name"}, "/field", 45},
      // The field has no name: as an editable text it scores 40 by its role alone, whatever it shows.
      {"role alone", {.role = "TextField"}, "/field", 40},
      {"a placeholder adds nothing to the role", {.role = "TextField", .placeholder = "Name"}, "/field", 40},
      // A selector naming what is not there finds no unnamed field in its stead.
      {"a label naming nothing, nor the text a field shows", {.role = "TextField", .label = "Dana"}, std::nullopt, 0},
      {"a labelling element that is gone", {.role = "TextField", .labeled_by = "Phone"}, "/field", 5},
      {"an identifier that is gone", {.role = "TextField", .identifier = "phone"}, std::nullopt, 0},
      {"a label naming a field designates it", {.role = "TextField", .label = "Search"}, "/search", 50},
      {"a static text is still named by its text", {.role = "StaticText", .label = "Total: 12"}, "/total", 50},
      {"no anchor", {.label = ""}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::int32_t score = 0;
    EXPECT_EQ(resolved(tree, c.selector, &score), c.path) << c.name;
    if (c.path) {
      EXPECT_EQ(score, c.score) << c.name;
    }
  }
}

TEST(TargetMatching, GridCellsByColumnHeaderAndRow) {
  DesktopTree tree;
  tree.add("/header", element("StaticText", "Total"));
  tree.add("/table", element("Table"));
  for (int row = 0; row < 3; ++row) {
    const std::string path = "/cell" + std::to_string(row);
    tree.add(path, element("ListItem"), "/table");
    tree.desktop->nodes[path].column_header = "/header";
    tree.desktop->nodes[path].row = row;
    tree.add(path + "/text", element("StaticText", "12"), path);  // its text sits in a child: the cell is found from it
  }
  std::int32_t score = 0;
  EXPECT_EQ(resolved(tree, {.role = "ListItem", .column_header = " total", .row = 1}, &score), "/cell1");
  EXPECT_EQ(score, 60);
  EXPECT_EQ(resolved(tree, {.role = "ListItem", .column_header = "Total", .ordinal = 2}, &score), "/cell2");  // all 40
  EXPECT_EQ(score, 40);
  ax::AxService ax(*tree.desktop);
  auto from_child = ax.grid_cell_position(tree.ref("/cell2/text"));
  ASSERT_TRUE(from_child);
  EXPECT_EQ(from_child->column_header, "Total");
  EXPECT_EQ(from_child->row, 2u);
}

TEST(TargetMatching, TheLocatorsThresholds) {
  DesktopTree tree;
  tree.add("/ok", element("Button", "ok"));
  tree.add("/name", element("StaticText", "Name"));
  tree.add("/field", element("TextField"));
  tree.desktop->nodes["/field"].labelled_by = "/name";
  const auto located = [&](const ElementSelector& selector, bool weak) {
    auto hit = locate_step_element(tree.context, "editor", selector, weak);
    return hit ? std::optional<std::string>(hit->path) : std::nullopt;
  };
  EXPECT_EQ(located({.role = "Button", .label = "OK"}, false), "/ok");       // 30
  EXPECT_EQ(located({.role = "Button", .label = "OK"}, true), std::nullopt);  // 30 < 40
  EXPECT_EQ(located({.role = "Button"}, false), std::nullopt);               // 5
  EXPECT_EQ(located({.role = "TextField", .labeled_by = " name"}, false), "/field");  // 45
  EXPECT_EQ(located({.role = "TextField", .labeled_by = "Phone"}, false), std::nullopt) << "5 by the role alone";
  EXPECT_EQ(located({.role = "TextField", .label = "Email"}, true), std::nullopt) << "no unnamed field in its stead";
  EXPECT_EQ(locate_step_element(tree.context, "browser", {.role = "Button", .label = "ok"}, false), std::nullopt);
}

TEST(TargetMatching, UniqueLabelExtension) {
  const struct {
    const char* recorded;
    std::vector<const char*> labels;
    std::optional<std::string> found;
  } cases[] = {
      {"Save", {"Save as\xE2\x80\xA6", "Open"}, "/e0"},
      {"Save", {"Saved"}, std::nullopt},
      {"Total", {"Total:"}, "/e0"},
      {"Total:", {"Total"}, "/e0"},
      {"Save", {"Save as", "Save all"}, std::nullopt},
      {"Save", {"Save"}, std::nullopt},
      {"Add", {"Add row"}, std::nullopt},
      {"Save", {"Save\xC3\xA9"}, "/e0"},  // a byte of a non-ASCII character follows
  };
  for (const auto& c : cases) {
    DesktopTree tree;
    for (std::size_t i = 0; i < c.labels.size(); ++i) tree.add("/e" + std::to_string(i), element("Button", c.labels[i]));
    tree.add("/other-role", element("MenuItem", std::string(c.recorded) + " more"));
    ax::AxService ax(*tree.desktop);
    auto hit = find_by_label_extension(ax, {.role = "Button", .label = c.recorded}, tree.root());
    EXPECT_EQ(hit ? std::optional<std::string>(hit->path) : std::nullopt, c.found) << c.recorded;
  }
}

TEST(TargetMatching, WalksEndAtACycleAndAtTheTreeLimits) {
  DesktopTree tree;
  tree.add("/loop", element("Group"));
  tree.desktop->nodes["/loop"].children.push_back("/root");  // the toolkit names the window as its own child
  tree.desktop->nodes["/loop"].info.child_count = 1;
  tree.add("/deep", element("Button", "Deep"), "/loop");
  EXPECT_EQ(resolved(tree, {.role = "Button", .label = "Deep"}), "/deep");

  // A chain deeper than the depth limit: the element below it is never read.
  DesktopTree chain;
  std::string parent = "/root";
  for (int depth = 1; depth <= ax::kTreeDepthLimit + 1; ++depth) {
    parent = chain.add("/d" + std::to_string(depth), element(depth == ax::kTreeDepthLimit + 1 ? "Button" : "Group", "x"), parent);
  }
  EXPECT_EQ(resolved(chain, {.role = "Button", .label = "x"}), std::nullopt);
  ax::AxService ax(*chain.desktop);
  EXPECT_TRUE(ax.walk_tree({chain.root()}).depth_limit);

  // More elements than the walk reads: the second Save lies beyond the cut, so the recorded ordinal 1 must
  // not fall back on the first one.
  DesktopTree big;
  big.add("/first", element("Button", "Save"));
  big.add("/filler", element("Group"));
  for (std::size_t i = 0; i < ax::kTreeNodeLimit; ++i) big.add("/filler/" + std::to_string(i), element("StaticText"), "/filler");
  big.add("/tail", element("Group"));
  big.add("/tail/second", element("Button", "Save"), "/tail");
  EXPECT_EQ(resolved(big, {.role = "Button", .label = "Save", .ordinal = 1}), std::nullopt);
  EXPECT_EQ(resolved(big, {.role = "Button", .label = "Save", .ordinal = 0}), "/first") << "nothing to count";
}

}  // namespace
}  // namespace tavrin::cua::replay
