// Document updates, row texts, observers and field identity over step lists.
#include <gtest/gtest.h>

#include "cua/adaptation/field_identity.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/adaptation/step_lists.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"

namespace tavrin::cua {
namespace {

using test::make_step;
using test::on_page;
using Runs = std::vector<std::pair<std::size_t, std::size_t>>;

ReplayStep key(std::string name) {
  ReplayStep s = make_step("key_press");
  s.key_name = std::move(name);
  return s;
}
ReplayStep typed_into(std::optional<std::string> label) {
  ReplayStep s = make_step("type");
  if (label) s.selector = ElementSelector{.role = "TextArea", .label = *label};
  return s;
}
ReplayStep clearing(std::optional<std::string> label) {
  ReplayStep s = typed_into(std::move(label));
  s.action_type = "clear_document";
  return s;
}

TEST(DocumentUpdateRuns, ClearingStepsAndTheTypingThatFollows) {
  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    Runs runs;
  };
  const std::vector<Case> cases{
      {"no clearing step", {typed_into("doc"), key("return")}, {}},
      {"clearing step last", {typed_into("doc"), clearing("doc")}, {{1, 2}}},
      {"another app follows", {clearing("doc"), make_step("type", "other")}, {{0, 1}}},
      {"typing, enter, typing, then a click",
       {make_step("click"), make_step("click"), clearing("doc"), typed_into("doc"), key("enter"), typed_into("doc"),
        make_step("click"), typed_into("doc")},
       {{2, 6}}},
      {"Enter in capitals", {clearing("doc"), key("Enter")}, {{0, 1}}},
      {"escape", {clearing("doc"), key("escape")}, {{0, 1}}},
      {"key without a name", {clearing("doc"), make_step("key_press")}, {{0, 1}}},
      {"another selector", {clearing("doc"), typed_into("other")}, {{0, 1}}},
      {"a selector where the clearing step has none", {clearing(std::nullopt), typed_into("doc")}, {{0, 1}}},
      {"neither has a selector", {clearing(std::nullopt), typed_into(std::nullopt), key("tab")}, {{0, 3}}},
      {"two clearing steps", {clearing("doc"), clearing("doc"), typed_into("doc")}, {{0, 1}, {1, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(document_update_runs(c.steps), c.runs) << c.name;
}

TEST(RowText, PiecesAroundValues) {
  EXPECT_EQ(render_row_text({"P0", "P1", "P2"}, {"V0", "V1"}), "P0V0P1V1P2");
  EXPECT_EQ(render_row_text({"only"}, {}), "only");
  EXPECT_EQ(render_row_text({}, {}), "");
  EXPECT_EQ(render_row_texts({"- ", ": ", "\n"}, {{"a", "1"}, {"b", "2"}}), (std::vector<std::string>{"- a: 1\n", "- b: 2\n"}));
}

TEST(ProgressObservers, OffsetStepEventsAndPassTheRestThrough) {
  EXPECT_EQ(offset_progress_observer(nullptr, 5, 40), nullptr);
  std::vector<ReplayEvent> seen;
  ReplayObserver inner = std::make_shared<const std::function<void(const ReplayEvent&)>>(
      [&](const ReplayEvent& event) { seen.push_back(event); });
  ReplayObserver outer = offset_progress_observer(inner, 5, 40);
  (*outer)(StepProgressEvent{.index = 0, .total = 7, .phase = StepPhase::done, .mode = StepMode::agent});
  (*outer)(LoopFinishedEvent{.summary = "done"});
  ASSERT_EQ(seen.size(), 2u);
  const auto& step = std::get<StepProgressEvent>(seen[0]);
  EXPECT_EQ(step.index, 5u);
  EXPECT_EQ(step.total, 40u);
  EXPECT_EQ(step.phase, StepPhase::done);
  EXPECT_EQ(step.mode, StepMode::agent);
  EXPECT_EQ(std::get<LoopFinishedEvent>(seen[1]).summary, "done");

  notify_agent_observer(AdaptationContext{}, "nobody listens");  // dropped quietly
}

ReplayStep field(std::string css, std::string app = "firefox") { return on_page(make_step("type", std::move(app)), std::move(css)); }

TEST(RepeatedFieldRows, ARowRestartsWhenAFieldOfTheRowComesBack) {
  // A B A A B: the second A starts row 1, the third A (right after) does not.
  const std::vector<ReplayStep> steps{field("#a"), field("#b"), field("#a"), field("#a"), field("#b"), field("#once")};
  const std::optional<RepeatedFieldRows> rows = group_repeated_field_steps(steps);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->row_of_step, (std::vector<std::optional<std::uint64_t>>{0, 0, 1, 1, 1, std::nullopt}));
  EXPECT_EQ(rows->row_starts, (std::vector<bool>{false, false, true, false, false, false}));
  EXPECT_EQ(rows->field_pairs, (std::set<FieldKey>{{"firefox", "#a"}, {"firefox", "#b"}}));
  EXPECT_EQ(changed_step_span(*rows), (std::pair<std::size_t, std::size_t>{0, 4}));

  EXPECT_FALSE(group_repeated_field_steps({field("#a"), field("#a"), field("#b")}));
  // The same css in two apps is two fields.
  EXPECT_FALSE(group_repeated_field_steps({field("#a"), field("#b", "chrome"), field("#a", "chrome"), field("#b")}));
}

TEST(RepeatedFieldRows, BareContainersInsideARowAreMarked) {
  const std::vector<ReplayStep> steps{field("div.list"), field("#a"), field("div.list"), field("#b"), field("#a"), field("#b")};
  const std::optional<RepeatedFieldRows> rows = group_repeated_field_steps(steps);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->container_steps, (std::vector<bool>{false, false, true, false, false, false}));
  EXPECT_FALSE(rows->row_of_step[0]);
  EXPECT_EQ(rows->row_of_step[4], 1u);
}

TEST(FieldLabelFromHint, ShortNameFromTheDescription) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Enter the invoice date from receipt1.pdf", "invoice date"},
      {"  Type the amount ", "amount"},
      {"Determine account", "account"},
      {"Type ", "value"},
      {"   ", "value"},
      {"Pick a colour", "Pick a colour"},
  };
  for (const auto& [hint, label] : cases) EXPECT_EQ(field_label_from_hint(hint), label) << hint;
}

}  // namespace
}  // namespace tavrin::cua
