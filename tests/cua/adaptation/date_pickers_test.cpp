// Date pickers found in a form's steps, rewritten for a new date; dates read from document text.
#include <gtest/gtest.h>

#include "cua/adaptation/date_pickers.hpp"
#include "cua/adaptation/adaptation_fixture.hpp"

namespace tavrin::cua {
namespace {

using namespace std::chrono;
using test::make_step;
using test::on_page;

ReplayStep page_click(std::string css) { return on_page(make_step("click", "firefox"), std::move(css)); }
ReplayStep day_button(std::string label) { return page_click("button[aria-label=\"" + label + "\"]"); }

TEST(DatePickers, TheDayButtonNamesAMonthAndAYear) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"Choose Monday, March 3rd, 2025", true}, {"Choose 3 March", false}, {"2025-03-03", false}, {"Tue Feb 04 2025", true},
      // Words parted by no-break spaces, as some calendars write them.
      {"Mar\xc2\xa0" "3,\xc2\xa0" "2025", true}};
  for (const auto& [label, found] : cases) {
    EXPECT_EQ(find_date_picker({page_click("#open"), day_button(label)}).has_value(), found) << label;
  }
}

TEST(DatePickers, AllFourStepsAreRewritten) {
  std::vector<ReplayStep> steps{make_step("navigate", "firefox"), page_click("#open"), page_click("select[name=\"month\"]"),
                                page_click("select[name=\"year\"]"), day_button("Choose Monday, March 3rd, 2024")};
  steps[3].hint = "pick the year";
  steps[1].kind = StepKind::agent;
  steps[1].promoted_from = StepKind::dynamic;
  const std::optional<DatePickerSteps> picker = find_date_picker(steps);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->opener, 1u);
  EXPECT_EQ(picker->month_select, 2u);
  EXPECT_EQ(picker->year_select, 3u);
  EXPECT_EQ(adaptation_spans(steps).back().start, 1u);
  EXPECT_EQ(adaptation_spans(steps).back().end, 5u);
  EXPECT_EQ(*rewrite_date_picker(steps, *picker, 2025y / March / 3d), 4u);
  EXPECT_EQ(steps[1].kind, StepKind::deterministic);
  EXPECT_FALSE(steps[1].promoted_from);
  EXPECT_EQ(steps[2].typed_text, "2");
  EXPECT_EQ(steps[2].hint, "Select March 2025 in the date picker");
  EXPECT_EQ(steps[3].typed_text, "2025");
  EXPECT_EQ(steps[3].hint, "pick the year");
  EXPECT_EQ(steps[4].selector->dom->css, "button[aria-label=\"Mon Mar 03 2025\"]");
  EXPECT_EQ(steps[4].hint, "Select Mar 03 2025 in the date picker");
}

TEST(DatePickers, AYearStepIsAddedOnlyWhenTheYearChanges) {
  const std::vector<ReplayStep> recorded{page_click("#open"), page_click("select[name=\"month\"]"),
                                         day_button("Choose Friday, December 20th, 2024")};
  std::vector<ReplayStep> next_year = recorded;
  // The opener, the month list, the year list put in behind it and the day.
  ASSERT_EQ(*rewrite_date_picker(next_year, *find_date_picker(next_year), 2025y / January / 5d), 4u);
  ASSERT_EQ(next_year.size(), 4u);
  EXPECT_EQ(next_year[2].selector->dom->css, "select[name=\"year\"]");
  EXPECT_EQ(next_year[2].typed_text, "2025");
  EXPECT_EQ(next_year[2].hint, "Select year 2025 in the date picker");
  EXPECT_EQ(next_year[3].hint, "Select Jan 05 2025 in the date picker");

  std::vector<ReplayStep> same_year = recorded;
  ASSERT_EQ(*rewrite_date_picker(same_year, *find_date_picker(same_year), 2024y / May / 1d), 3u);
  EXPECT_EQ(same_year.size(), 3u);

  // The recorded year is the label's last word also behind a no-break space.
  std::vector<ReplayStep> no_break{page_click("#open"), page_click("select[name=\"month\"]"),
                                   day_button("Friday, December 20,\xc2\xa0" "2024")};
  const std::optional<DatePickerSteps> no_break_picker = find_date_picker(no_break);
  ASSERT_TRUE(no_break_picker);
  ASSERT_EQ(*rewrite_date_picker(no_break, *no_break_picker, 2024y / May / 1d), 3u);
  EXPECT_EQ(no_break.size(), 3u);
}

TEST(DatePickers, AMonthListAfterTheDayAnchorsTheOpenerAndEditedStepsRefuse) {
  std::vector<ReplayStep> steps{page_click("#a"), day_button("Mar 03 2025"), page_click("#b"), page_click("select[name=\"month\"]")};
  std::optional<DatePickerSteps> picker = find_date_picker(steps);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->opener, 2u);

  steps[2].instruction_edited = true;
  const std::vector<ReplayStep> before = steps;
  Result<std::size_t> refused = rewrite_date_picker(steps, *picker, 2025y / April / 1d);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("Cannot rewrite a date picker: "));
  EXPECT_EQ(steps, before);
}

TEST(DatePickers, ParseDateText) {
  const std::vector<std::pair<std::string, std::optional<year_month_day>>> cases{
      {" 2025-03-03 ", 2025y / March / 3d},      {"\tMar 03 2025 ", 2025y / March / 3d}, {"March 03 2025", 2025y / March / 3d},
      {"03/04/2025", 2025y / March / 4d},        {"03 Mar 2025", 2025y / March / 3d},    {"3 March 2025", 2025y / March / 3d},
      {"Mon Mar 03 2025", 2025y / March / 3d},   {"March 3rd 2025", std::nullopt},       {"2025-02-30", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, date] : cases) EXPECT_EQ(parse_date_text(text), date) << text;
}

}  // namespace
}  // namespace tavrin::cua
