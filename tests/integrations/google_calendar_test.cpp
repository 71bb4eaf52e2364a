// The calendar list entries the Calendar tools read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrations/google/calendar.hpp"

namespace tavrin::integrations::google {
namespace {

TEST(ReadCalendarListEntry, TakesTheIdAndASummaryOrTheIdAgain) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* item;
    Entry expected;
  };
  const Case cases[] = {
      {R"({"id":"cal1","summary":"Work"})", Entry({"cal1", "Work"})},
      {R"({"id":"cal1"})", Entry({"cal1", "cal1"})},
      {R"({"id":"cal1","summary":7})", Entry({"cal1", "cal1"})},
      {R"({"id":7,"summary":"x"})", std::nullopt},
      {R"({"summary":"x"})", std::nullopt},
      {R"(["cal1"])", std::nullopt},
      {R"("cal1")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_calendar_list_entry(nlohmann::json::parse(c.item)), c.expected) << c.item;
  }
}

}  // namespace
}  // namespace tavrin::integrations::google
