// Line-item tables in a step list and the transforms that fill them for other items; document rows.
#include <gtest/gtest.h>

#include "cua/adaptation/document_rows.hpp"
#include "cua/adaptation/line_items.hpp"
#include "cua/adaptation/row_transforms.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"

namespace tavrin::cua {
namespace {

using test::choosing;
using test::make_step;
using test::on_page;
using test::with_slot;

ReplayStep item_field(std::uint64_t row, std::string word, std::string value, std::uint64_t nth) {
  ReplayStep s = with_slot(on_page(test::typing(std::move(value), "firefox"), "input#" + word),
                           "line item " + std::to_string(row) + " " + word, "source", "receipt1.pdf");
  s.selector->dom->nth = nth;
  s.kind = StepKind::agent;
  return s;
}
ReplayStep add_row() {
  ReplayStep s = on_page(make_step("add_row", "firefox"), "button#add");
  s.hint = "add another line item";
  return s;
}

// Two rows of description, amount and an account choice, opened by an add_row step, then a save click.
std::vector<ReplayStep> two_row_table() {
  return {make_step("navigate", "firefox"),
          item_field(1, "description", "Lunch", 0),
          item_field(1, "amount", "12.50", 0),
          choosing("Meals"),
          add_row(),
          item_field(2, "description", "Taxi", 1),
          item_field(2, "amount", "9.00", 1),
          choosing("Travel"),
          make_step("click", "firefox")};
}

TEST(LineItems, FieldRoleFromALabel) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Item 3 Unit Price", "price"},     {"itemdescription", std::nullopt}, {"Description", std::nullopt},
      {"line-item rate and price", "rate"}, {"line item 2 amount", "amount"}, {"line item note", std::nullopt}};
  for (const auto& [label, role] : cases) EXPECT_EQ(line_item_field_role(label), role) << label;
  EXPECT_TRUE(is_line_item_step(make_step("add_row")));
  ReplayStep hinted = make_step("click");
  hinted.hint = "Open the LINE amount menu";
  EXPECT_TRUE(is_line_item_step(hinted));
}

TEST(LineItems, FindsRowsOfEqualShape) {
  const std::vector<LineItemRow> rows = find_line_item_rows(two_row_table());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].cells.size(), 3u);
  EXPECT_EQ(rows[1].cells[0].step, 5u);
  EXPECT_TRUE(rows[1].cells[2].is_choice);
  EXPECT_TRUE(rows[1].clicks.empty());  // the save click lies after the table

  struct Case {
    const char* name;
    std::vector<ReplayStep> steps;
    std::size_t rows;
  };
  std::vector<ReplayStep> no_choice = two_row_table();
  no_choice.erase(no_choice.begin() + 7);
  no_choice.erase(no_choice.begin() + 3);
  std::vector<ReplayStep> one_typed = two_row_table();
  one_typed.erase(one_typed.begin() + 6);
  one_typed.erase(one_typed.begin() + 2);
  std::vector<ReplayStep> double_add = two_row_table();
  double_add.insert(double_add.begin() + 4, add_row());
  std::vector<ReplayStep> wider_first = two_row_table();
  wider_first.insert(wider_first.begin() + 1, item_field(1, "quantity", "2", 0));
  std::vector<ReplayStep> narrower_first = two_row_table();
  narrower_first.insert(narrower_first.begin() + 5, item_field(2, "quantity", "2", 1));
  const std::vector<Case> cases{{"no choice cell", no_choice, 0},        {"one typed field per row", one_typed, 0},
                                {"two add_row steps in a row", double_add, 0}, {"wider first row is trimmed", wider_first, 2},
                                {"narrower first row", narrower_first, 0}};
  for (const Case& c : cases) EXPECT_EQ(find_line_item_rows(c.steps).size(), c.rows) << c.name;
  EXPECT_EQ(find_line_item_rows(wider_first)[0].cells[0].step, 2u);
}

TEST(LineItems, RepeatedFieldsGetNumberedSlotsAndRowsBecomeParametric) {
  ReplayStep description = with_slot(on_page(test::typing("Lunch"), "input#desc"), "line item 1 description");
  description.kind = StepKind::agent;
  ReplayStep second = on_page(test::typing("Taxi"), "input#desc");
  ReplayStep edited = on_page(test::typing("Bus"), "input#desc");
  edited.instruction_edited = true;
  ReplayStep fourth = on_page(test::typing("Tram"), "input#desc");
  ReplayStep once = with_slot(on_page(test::typing("x"), "input#note"), "note");
  std::vector<ReplayStep> steps{description, second, edited, fourth, once};
  number_repeated_field_slots(steps);
  EXPECT_EQ(steps[0].slot->role, "line item 1 description");
  EXPECT_EQ(steps[1].slot, (SlotMeta{.kind = "source", .role = "line item 2 description", .source = "a.pdf"}));
  EXPECT_FALSE(steps[2].slot);  // counted, not changed
  EXPECT_EQ(steps[3].slot->role, "line item 4 description");
  EXPECT_EQ(steps[4].slot->role, "note");

  std::vector<ReplayStep> table = two_row_table();
  table[2].promoted_from = StepKind::dynamic;
  parametrize_line_item_steps(table);
  EXPECT_EQ(table[1].kind, StepKind::parametric);
  EXPECT_EQ(table[2].kind, StepKind::agent);  // promoted from another kind
}

TEST(LineItems, RecordedDescriptionsAndChoiceTexts) {
  std::vector<ReplayStep> steps = two_row_table();
  EXPECT_EQ(recorded_item_description(steps, 2), "Taxi");
  EXPECT_EQ(recorded_item_description(steps, 3), std::nullopt);
  steps[1].typed_text = "";
  EXPECT_EQ(recorded_item_description(steps, 1), std::nullopt);
  steps.push_back(item_field(1, "description", "later", 0));
  EXPECT_EQ(recorded_item_description(steps, 1), "later") << "a later step of the same column recorded it";

  steps[3].selector->dom->option_set = std::vector<std::string>{"Travel", " ", "Meals ", "Office"};
  EXPECT_EQ(list_choice_texts(steps), (std::vector<std::string>{"Travel", "Meals", "Office"}));
}

TEST(RowTransforms, CloneAddsCopiesOfTheLastRowForExtraItems) {
  std::vector<ReplayStep> steps = two_row_table();
  const std::vector<LineItemRow> rows = find_line_item_rows(steps);
  const std::vector<std::vector<std::string>> fresh{
      {"a", "1", "A"}, {"b", "2", "B"}, {"Hotel", "$1,234.00", "Lodging"}, {"Parking"}};
  Result<std::pair<std::size_t, std::size_t>> cloned = clone_line_item_rows(steps, rows, fresh, "receipt2.pdf");
  ASSERT_TRUE(cloned) << cloned.error().what();
  EXPECT_EQ(*cloned, (std::pair<std::size_t, std::size_t>{8, 2}));
  ASSERT_EQ(steps.size(), 17u);
  const ReplayStep& hotel = steps[9];
  EXPECT_EQ(steps[8].action_type, "add_row");
  EXPECT_EQ(hotel.typed_text, "Hotel");
  EXPECT_EQ(hotel.slot->role, "line item 3 description");
  EXPECT_EQ(hotel.hint, "Type the line item description (from receipt2.pdf)");
  EXPECT_EQ(hotel.selector->dom->nth, 2u);
  EXPECT_EQ(hotel.kind, StepKind::parametric);
  EXPECT_TRUE(hotel.low_confidence);
  EXPECT_EQ(steps[10].typed_text, "1234.00");
  const ReplayStep& lodging = steps[11];
  EXPECT_EQ(lodging.typed_text, "Lodging");
  EXPECT_EQ(lodging.selector->dom->nearby_text, "Lodging");
  EXPECT_EQ(lodging.kind, StepKind::deterministic);
  EXPECT_EQ(lodging.slot, (SlotMeta{.kind = "derived", .role = "line item selection", .source = "receipt2.pdf"}));
  EXPECT_EQ(lodging.hint, "Choose the value for this item (Lodging)");
  // A short row keeps the template's recorded values where it has no cell.
  EXPECT_EQ(steps[13].typed_text, "Parking");
  EXPECT_EQ(steps[13].selector->dom->nth, 3u);
  EXPECT_EQ(steps[14].typed_text, "9.00");
  EXPECT_EQ(steps[14].slot->role, "line item 2 amount");
  EXPECT_EQ(steps[16].action_type, "click");
}

TEST(RowTransforms, CloneChangesNothingWithoutATemplateOrPastEditedSteps) {
  std::vector<ReplayStep> single{item_field(1, "description", "Lunch", 0), item_field(1, "amount", "1", 0), choosing("Meals")};
  const std::vector<ReplayStep> before = single;
  ASSERT_EQ(*clone_line_item_rows(single, find_line_item_rows(single), {{"a", "b", "c"}, {"d", "e", "f"}}, "r"),
            (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(single, before);

  std::vector<ReplayStep> edited = two_row_table();
  edited[6].instruction_edited = true;
  const std::vector<LineItemRow> rows = find_line_item_rows(edited);
  Result<std::pair<std::size_t, std::size_t>> refused = clone_line_item_rows(edited, rows, {{}, {}, {"x"}}, "r");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("Cannot clone line-item rows: "));
}

// However many items the new source lists, each extra one gets its copy of the row steps.
TEST(RowTransforms, CloneAddsARowForEveryExtraItemHoweverMany) {
  std::vector<ReplayStep> steps = two_row_table();
  const std::vector<LineItemRow> rows = find_line_item_rows(steps);
  std::vector<std::vector<std::string>> fresh(260, std::vector<std::string>{"d", "1", "c"});
  fresh.back() = {"last", "2", "c"};
  Result<std::pair<std::size_t, std::size_t>> cloned = clone_line_item_rows(steps, rows, fresh, "r");
  ASSERT_TRUE(cloned);
  EXPECT_EQ(cloned->second, 258u);
  const std::vector<LineItemRow> after = find_line_item_rows(steps);
  ASSERT_EQ(after.size(), 260u);
  EXPECT_EQ(steps[after.back().cells.front().step].typed_text, "last");
}

TEST(RowTransforms, RetypeCleansNumbersOnlyWhereTheRecordingTypedOne) {
  struct Case {
    std::optional<std::string> recorded;
    std::string value;
    std::string typed;
  };
  const std::vector<Case> cases{{"12.50", "$1,234.00", "1234.00"}, {"12.50", " 7 ", "7"},     {"12.50", "n/a", "n/a"},
                                {"Office supplies", " $5 ", " $5 "}, {"", " 3 ", " 3 "},       {std::nullopt, "x", "x"}};
  for (const Case& c : cases) {
    ReplayStep step = test::typing("");
    step.typed_text = c.recorded;
    step.kind = StepKind::agent;
    step.promoted_from = StepKind::dynamic;
    retype_step_value(step, c.value, "r2.pdf", "amount");
    EXPECT_EQ(step.typed_text, c.typed) << c.value;
    EXPECT_EQ(step.hint, "Type the amount (from r2.pdf)");
    EXPECT_EQ(step.kind, StepKind::parametric);
    EXPECT_FALSE(step.promoted_from);
  }
  ReplayStep edited = test::typing("1");
  edited.instruction_edited = true;
  const ReplayStep before = edited;
  retype_step_value(edited, "2", "r", "amount");
  EXPECT_EQ(edited, before);
}

TEST(RowTransforms, RemovesTheRowsFromTheFirstAgentRowOn) {
  auto three_rows = [] {
    std::vector<ReplayStep> steps = two_row_table();
    steps.pop_back();
    steps.push_back(add_row());
    steps.push_back(item_field(3, "description", "Bus", 2));
    steps.push_back(item_field(3, "amount", "3", 2));
    steps.push_back(choosing("Travel"));
    steps.push_back(make_step("click", "firefox"));
    for (ReplayStep& s : steps) {
      if (s.kind == StepKind::agent) s.kind = StepKind::parametric;
    }
    return steps;
  };
  std::vector<ReplayStep> third = three_rows();
  third[9].kind = StepKind::agent;
  EXPECT_EQ(*remove_absent_line_item_rows(third), 4u);  // the second add_row through the end of the table
  EXPECT_EQ(third.size(), 9u);

  std::vector<ReplayStep> second = three_rows();
  second[5].kind = StepKind::agent;
  EXPECT_EQ(*remove_absent_line_item_rows(second), 8u);
  EXPECT_EQ(second.back().action_type, "click");

  std::vector<ReplayStep> first = three_rows();
  first[1].kind = StepKind::agent;
  EXPECT_EQ(*remove_absent_line_item_rows(first), 0u);

  std::vector<ReplayStep> cleared = three_rows();
  cleared[9].kind = StepKind::agent;
  cleared.insert(cleared.begin() + 10, make_step("clear_document", "firefox"));
  EXPECT_EQ(*remove_absent_line_item_rows(cleared), 0u);

  std::vector<ReplayStep> edited = three_rows();
  edited[9].kind = StepKind::agent;
  edited[10].instruction_edited = true;
  EXPECT_FALSE(remove_absent_line_item_rows(edited));
  EXPECT_EQ(edited.size(), 13u);
}

TEST(RowTransforms, ExpandOpensEachRowWithAnAddRowStep) {
  ReplayStep a = on_page(test::typing("1", "firefox"), "#a");
  a.submit = true;
  a.slot = SlotMeta{.kind = "source", .role = "x"};
  a.kind = StepKind::parametric;
  const ReplayStep b = on_page(test::typing("2", "firefox"), "#b");
  const ReplayStep list = on_page(make_step("click", "firefox"), "div.list");
  std::vector<ReplayStep> steps{a, b, list, a, b, list};
  std::optional<RepeatedFieldRows> rows = group_repeated_field_steps(steps);
  ASSERT_TRUE(rows);
  rows->row_starts[2] = true;  // a container that would start a row is dropped all the same
  expand_line_item_rows(steps, *rows);
  ASSERT_EQ(steps.size(), 5u);
  const ReplayStep& opener = steps[2];
  EXPECT_EQ(opener.action_type, "add_row");
  EXPECT_EQ(opener.hint, "add another line item");
  EXPECT_FALSE(opener.typed_text || opener.submit || opener.slot || opener.selector->dom->nth);
  EXPECT_EQ(opener.kind, StepKind::deterministic);
  EXPECT_EQ(opener.selector->dom->css, "#a");
  EXPECT_EQ(steps[3].selector->dom->nth, 1u);
  EXPECT_EQ(steps[0].selector->dom->nth, 0u);
}

TEST(DocumentRows, RowsBecomeTypingAndKeySteps) {
  const DocGroup group{.separator = "\n", .field_roles = {"item"}, .row_literals = {"", ": ", ""}};
  const std::vector<ReplayStep> steps =
      document_row_steps("mousepad", ElementSelector{.role = "TextArea"}, group, "r2.txt", {{"Tea", "3"}, {"Cake", ""}});
  std::vector<std::string> shape;
  for (const ReplayStep& s : steps) shape.push_back(s.action_type + ":" + s.typed_text.value_or(s.key_name.value_or("")));
  EXPECT_EQ(shape, (std::vector<std::string>{"type:Tea", "type:: ", "type:3", "key_press:return", "type:Cake", "type:: "}));
  EXPECT_EQ(steps[0].slot, (SlotMeta{.kind = "source", .role = "item", .source = "r2.txt"}));
  EXPECT_EQ(steps[0].hint, "Type the item (from r2.txt)");
  EXPECT_EQ(steps[0].kind, StepKind::parametric);
  EXPECT_EQ(steps[1].hint, "Type \": \"");
  EXPECT_FALSE(steps[1].slot);
  EXPECT_EQ(steps[2].hint, "Type the value (from r2.txt)");
  EXPECT_FALSE(steps[2].slot->role);
  EXPECT_EQ(steps[3].hint, "Press return");
  EXPECT_FALSE(steps[3].selector);

  const DocGroup semicolon{.separator = ";\n", .row_literals = {"", ""}};
  const std::vector<ReplayStep> joined = document_row_steps("m", std::nullopt, semicolon, "s", {{"a"}, {"b"}});
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_EQ(joined[1].typed_text, ";");
  EXPECT_EQ(joined[1].hint, "Next row");
  EXPECT_EQ(joined[2].key_name, "return");
}

TEST(DocumentRows, TabsAndLineFeedsSplitTypedText) {
  std::vector<ReplayStep> steps;
  const TypedTextContext context{.app = "m", .kind = StepKind::parametric, .slot = SlotMeta{.kind = "source"}, .hint = "cell"};
  push_typed_text_steps(steps, context, "a\tb\r");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].typed_text, "a");
  EXPECT_EQ(steps[1].key_name, "tab");
  EXPECT_EQ(steps[2].typed_text, "b\r");
  EXPECT_EQ(steps[2].hint, "cell");
  EXPECT_EQ(steps[2].slot, steps[0].slot);
  EXPECT_EQ(steps[2].submit, false);

  std::vector<ReplayStep> keys;
  push_typed_text_steps(keys, context, "\n\n");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].action_type, "key_press");
}

}  // namespace
}  // namespace tavrin::cua
