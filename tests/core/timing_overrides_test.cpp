#include "core/timing_overrides.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using std::chrono::milliseconds;

struct Waits {
  milliseconds first{1000};
  milliseconds second{1000};
  milliseconds untouched{1000};
};
constexpr TimingMember<Waits> kWaits[] = {{"first_ms", &Waits::first}, {"second_ms", &Waits::second}};

TEST(TimingOverrides, ReadsUnsignedCountsAndOnlyShortensTheWaitsItNames) {
  auto overrides = TimingOverrides::parse(
      R"({"first_ms": 5, "second_ms": 99999, "negative_ms": -1, "text_ms": "5", "huge_ms": 99999999999, "other_ms": 7})");
  ASSERT_TRUE(overrides) << overrides.error().what();
  EXPECT_EQ(overrides->rejected(), (std::vector<std::string>{"negative_ms", "text_ms"}));
  EXPECT_EQ(overrides->find("huge_ms"), milliseconds(1U << 31));
  EXPECT_EQ(overrides->find("missing_ms"), std::nullopt);

  Waits waits;
  overrides->shorten(waits, kWaits);
  EXPECT_EQ(waits.first, milliseconds(5));
  EXPECT_EQ(waits.second, milliseconds(1000)) << "a count never lengthens a wait";
  EXPECT_EQ(waits.untouched, milliseconds(1000));
  EXPECT_TRUE(lists_timing(kWaits, "second_ms"));
  EXPECT_FALSE(lists_timing(kWaits, "other_ms"));
}

TEST(TimingOverrides, RefusesWhatIsNotAJsonObject) {
  for (const char* text : {"", "[1]", "5", "{\"first_ms\": 5", "first_ms=5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TimingOverrides::parse(text));
  }
}

}  // namespace
}  // namespace tavrin
