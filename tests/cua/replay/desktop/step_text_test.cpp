#include <gtest/gtest.h>

#include "cua/replay/desktop/step_text.hpp"
#include "desktop_tree.hpp"

namespace tavrin::cua::replay {
namespace {

using testing::DesktopTree;
using testing::element;

std::tm at(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

ReplayStep dynamic(std::string text) {
  return {.action_type = "type", .typed_text = "recorded", .template_text = std::move(text), .kind = StepKind::dynamic};
}

TEST(StepText, ClockTokensOfADynamicTemplate) {
  const struct {
    std::tm time;
    const char* text;
    const char* expected;
  } cases[] = {
      {at(2025, 3, 7, 0, 5), "{{time}} / {{time24}}", "12:05 AM / 00:05"},
      {at(2025, 3, 7, 13, 7), "{{time}} / {{time24}}", "1:07 PM / 13:07"},
      {at(2025, 3, 7, 12, 0), "{{time}}", "12:00 PM"},
      {at(2025, 3, 7, 9, 30), "{{date}} {{date_iso}}", "3/7/2025 2025-03-07"},
      {at(2025, 3, 7, 9, 30), "{{datetime}}", "3/7/2025 9:30 AM"},
      {at(2025, 11, 24, 9, 30), "{{day}}.{{month}}.{{year}} {{weekday}}", "24.11.2025 {{weekday}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_step_template(dynamic(c.text), {}, c.time), c.expected) << c.text;
}

TEST(StepText, OnlyDynamicStepsUseTheirTemplate) {
  for (StepKind kind : {StepKind::deterministic, StepKind::parametric}) {
    ReplayStep step = dynamic("{{year}}");
    step.kind = kind;
    EXPECT_EQ(render_step_template(step, {}, at(2025, 1, 1, 0, 0)), "recorded");
  }
  EXPECT_EQ(render_step_template(ReplayStep{.action_type = "click"}, {}, at(2025, 1, 1, 0, 0)), "");
}

TEST(StepText, NoteTokens) {
  const Notes notes{{"clip board", "pasted"}, {"file", "{{note:file}}"}};
  const std::pair<const char*, const char*> cases[] = {
      {"a {{note:clip board}} b", "a pasted b"},
      {"{{note:unknown}} stays", "{{note:unknown}} stays"},
      {"open {{note:clip board", "open {{note:clip board"},
      {"{{note:file}}{{note:clip board}}", "{{note:file}}pasted"},  // a note's own text is not filled again
      {"{{other}} {{note:clip board}}", "{{other}} pasted"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(render_step_template(ReplayStep{.typed_text = text}, notes, at(2025, 1, 1, 0, 0)), expected) << text;
  }
}

TEST(StepText, ContextPreamble) {
  ReplayWorkflow workflow{.name = "sum-note", .display_title = "Sum and note"};
  workflow.intent = WorkflowIntent{.goal = "Add two numbers", .notes = {"Use the calculator", "Type the result"}};
  workflow.batch_item = BatchItemMarker{.document = "b.pdf", .position = 2, .count = 3};
  EXPECT_EQ(replay_context_preamble(workflow),
            "You are replaying the recorded workflow \"Sum and note\".\n"
            "Its purpose: Add two numbers\n"
            "Understanding this workflow:\n- Use the calculator\n- Type the result\n"
            "This run is batch item 2 of 3: it processes \"b.pdf\" \xE2\x80\x94 every value must come from THIS "
            "item's document, not the recording's original.\n\n");
  EXPECT_EQ(replay_context_preamble(ReplayWorkflow{.name = "w", .display_title = ""}), "");
  EXPECT_EQ(replay_context_preamble(ReplayWorkflow{.name = "w"}), "You are replaying the recorded workflow \"w\".\n\n");
}

TEST(StepText, TypedTextVisibility) {
  DesktopTree tree;
  const auto field = [&](std::string role, std::optional<std::string> value) {
    platform::AccessibleInfo info = element(std::move(role));
    info.value = std::move(value);
    tree.desktop->nodes["/root"].children.clear();
    tree.add("/field", info);
    return tree.ref("/field");
  };
  ax::AxService ax(*tree.desktop);
  const struct {
    const char* role;
    std::optional<std::string> value;
    const char* typed;
    TypedTextCheck expected;
  } cases[] = {
      {"TextField", "INVOICE 2024 ACME", "Invoice 2024-113 ACME", TypedTextCheck::visible},  // 3 of 4
      {"TextField", "Invoice 2024", "Invoice 2024-113 ACME", TypedTextCheck::not_visible},   // 2 of 4
      {"TextField", "", "ok", TypedTextCheck::visible},                                      // no words
      {"TextField", std::nullopt, "Grüße", TypedTextCheck::not_visible},
      {"TextField", "grüße 42", "Grüße", TypedTextCheck::visible},
      {"WebArea", "", "Grüße", TypedTextCheck::unreadable},
      {"WebArea", "Grüße", "Grüße", TypedTextCheck::visible},
      // A password field's text is never read back: what was typed is taken as entered.
      {"SecureTextField", std::nullopt, "hunter2 secret", TypedTextCheck::visible},
      // A word with vowel signs is one word: an empty field is seen not to show it.
      {"TextField", "", "\u0915\u093F\u0924\u093E\u092C", TypedTextCheck::not_visible},
      {"TextField", "\u0915\u093F\u0924\u093E\u092C", "\u0915\u093F\u0924\u093E\u092C", TypedTextCheck::visible},
      // A field that upper-cases what it is given still shows the word: its last sigma lower-cases to the
      // final sigma that was typed.
      {"TextField", "\u039F\u0394\u039F\u03A3 12", "\u03BF\u03B4\u03BF\u03C2", TypedTextCheck::visible},
      {"TextField", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3", TypedTextCheck::visible},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typed_text_visible(ax, field(c.role, c.value), c.typed), c.expected) << c.role << " " << c.typed;
  }
}

TEST(StepText, TypedTextInTheSubtree) {
  DesktopTree tree;
  tree.add("/doc", element("WebArea"));
  tree.add("/doc/p", element("StaticText", "Dear \xE2\x80\x9C" "Anna\xE2\x80\x9D,\xE2\x80\x8B"), "/doc");
  ax::AxService ax(*tree.desktop);
  EXPECT_TRUE(typed_text_in_subtree(ax, tree.ref("/doc"), "dear \"anna\",\r\nsecond line"));
  EXPECT_FALSE(typed_text_in_subtree(ax, tree.ref("/doc"), "Dear Bob"));
  EXPECT_TRUE(typed_text_in_subtree(ax, tree.ref("/doc"), "  \nanything"));

  DesktopTree upper;
  upper.add("/doc", element("WebArea"));
  upper.add("/doc/p", element("StaticText", "\u039F\u0394\u039F\u03A3 12"), "/doc");
  ax::AxService upper_ax(*upper.desktop);
  EXPECT_TRUE(typed_text_in_subtree(upper_ax, upper.ref("/doc"), "\u03BF\u03B4\u03BF\u03C2"));
}

TEST(StepText, NormalisedLabels) {
  EXPECT_EQ(normalize_label("  \xE2\x80\x8B" "S\xC3\x84VE\xEF\xBB\xBF "), "säve");
  EXPECT_EQ(text_words("Invoice 2024-113 ACME, ok"), (std::vector<std::string>{"invoice", "2024", "113", "acme"}));
  EXPECT_EQ(text_words("abc\xFF" "def"), (std::vector<std::string>{"abc", "def"}));
}

}  // namespace
}  // namespace tavrin::cua::replay
