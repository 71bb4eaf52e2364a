#include <gtest/gtest.h>

#include <string>

#include "cua/step_agent/element_list.hpp"

namespace tavrin::cua::step_agent {
namespace {

TEST(SnapshotDiff, IgnoresIndicesAndCountsDuplicates) {
  EXPECT_EQ(snapshot_diff("[1] Button \"Save\"\n[2] Link \"Home\"", "[7] Button \"Save\"\n  [9] Link \"Home\"\n"),
            "Observed since your last action: no visible change in the element snapshot.\n\n");
  EXPECT_EQ(snapshot_diff("[1] Row \"a\"\n[2] Row \"a\"\n[3] Text \"x\"", "[1] Text \"x\"\n[2] Text \"x\""),
            "Observed since your last action (+ appeared / - disappeared) — weigh this against the step's recorded "
            "response before repeating any action:\n  + Text \"x\"\n  - Row \"a\"\n  - Row \"a\"\n\n");
}

TEST(SnapshotDiff, CapsEachGroupAtTenAndClipsLongLines) {
  std::string after;
  for (int i = 0; i < 12; ++i) after += "[" + std::to_string(i) + "] Text \"line " + std::to_string(i) + "\"\n";
  const std::string report = snapshot_diff("", after);
  EXPECT_NE(report.find("  + Text \"line 9\"\n  + … 2 more\n"), std::string::npos);
  EXPECT_EQ(report.find("line 10"), std::string::npos);
  const std::string long_line = "[1] Text \"" + std::string(130, 'a') + "\"";
  const std::string clipped = snapshot_diff("", long_line);
  EXPECT_NE(clipped.find("  + " + ("Text \"" + std::string(114, 'a')) + "…\n"), std::string::npos);
}

TEST(ClipElementList, BudgetEdgesAndRanking) {
  const std::string text(200, 'x');
  EXPECT_FALSE(clip_element_list(text, 200, {}).clipped);
  EXPECT_TRUE(clip_element_list(text, 199, {}).clipped);
  // Below 140 bytes nothing fits beside the notice.
  const ClippedList tiny = clip_element_list("[1] Button \"A\"\n[2] Group", 10, {});
  EXPECT_EQ(tiny.text,
            "… 2 element(s) hidden to fit context (1 interactive). read_subtree(index) expands a container shown "
            "above; scroll reveals off-screen content.\n");
  // A quoted text line with a focus word ties with a button (ties keep the earlier line); without the focus
  // word it loses to the button.
  const std::string list = "[1] StaticText \"other\"\n[2] StaticText \"invoice\"\n[3] Button \"Go\"\n" +
                           std::string(150, '-');
  const ClippedList focused = clip_element_list(list, 140 + 45, {"invoice"});
  EXPECT_EQ(focused.text.substr(0, focused.text.find("…")), "[2] StaticText \"invoice\"\n[3] Button \"Go\"\n");
  const ClippedList plain = clip_element_list(list, 140 + 25, {});
  EXPECT_EQ(plain.text.substr(0, plain.text.find("…")), "[3] Button \"Go\"\n");
}

TEST(ElementLines, LookupAndSubtree) {
  const std::string text = "[1] Window \"w\"\n  [12] Button \"Twelve\"\n  [2] Group\n\n    [3] Button \"In\"\n  [4] Link";
  EXPECT_EQ(find_element_line(text, 12), "[12] Button \"Twelve\"");
  EXPECT_EQ(find_element_line(text, 5), std::nullopt);
  EXPECT_EQ(element_subtree_lines(text, 2), "    [3] Button \"In\"");
  EXPECT_EQ(element_subtree_lines(text, 4), "");
}

TEST(FocusWords, ShortWordsDroppedAtMostTwelveSorted) {
  ReplayStep step;
  step.selector = ElementSelector{};
  step.selector->label = "OK to Save the invoice";
  step.guard = StepGuard{};
  step.guard->locator = "aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm";
  const std::vector<std::string> words = step_focus_words(step);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(words.front(), "aaa");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(std::count(words.begin(), words.end(), "ok"), 0);
  step.instruction_edited = true;
  step.hint = "Type forty two";
  EXPECT_EQ(step_focus_words(step), (std::vector<std::string>{"forty", "two", "type"}));
}

TEST(Normalisation, InvisibleTypographyAndContainment) {
  EXPECT_EQ(normalize_label("\u200b  Save\u00a0Draft "), "save\u00a0draft");
  EXPECT_EQ(normalize_loose(" \u201cSave\u201d \u2014 Draft"), "\"save\" - draft");
  EXPECT_TRUE(contains_normalized("Total: 42\u00a0EUR", "42 eur"));
  EXPECT_TRUE(contains_normalized("anything", ""));
}

}  // namespace
}  // namespace tavrin::cua::step_agent
