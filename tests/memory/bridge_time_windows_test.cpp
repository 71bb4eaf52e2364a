// The bridge's time windows, full-text terms, thread budget and page cursors, on zones made of explicit
// offset changes and a fixed clock.
#include "memory/infra/bridge/time_windows.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::memory::infra::bridge {
namespace {

std::int64_t ms(std::string_view text) { return *parse_rfc3339_ms(text); }

// Offsets from each change (UTC instant text) on; the first applies before it as well.
TimeSource zone(std::map<std::string, std::int32_t> changes, std::string_view now) {
  std::map<std::int64_t, std::int32_t> by_second;
  for (const auto& [at, offset] : changes) by_second[ms(at) / 1000] = offset;
  return TimeSource{
      .clock = std::make_shared<test::ManualClock>(test::ManualClock::at_unix_millis(ms(now))),
      .offset_at =
          [by_second](std::int64_t second) {
            auto it = by_second.upper_bound(second);
            return it == by_second.begin() ? it->second : std::prev(it)->second;
          },
  };
}

constexpr std::int32_t kHour = 3600;

// Clocks jump from 00:00 to 01:00 on 2024-09-08 (UTC-4 to UTC-3).
const TimeSource kMidnightGap = zone({{"2000-01-01T00:00:00Z", -4 * kHour}, {"2024-09-08T04:00:00Z", -3 * kHour}},
                                     "2024-09-08T12:00:00Z");
// Clocks go back from 01:00 to 00:00 on 2024-04-07 (UTC+1 to UTC+0): 00:00 happens twice.
const TimeSource kMidnightOverlap = zone({{"2000-01-01T00:00:00Z", kHour}, {"2024-04-07T00:00:00Z", 0}},
                                         "2024-04-07T12:00:00Z");
// 2011-12-30 never happens: from UTC-10 straight to UTC+14.
const TimeSource kSkippedDay = zone({{"2000-01-01T00:00:00Z", -10 * kHour}, {"2011-12-30T10:00:00Z", 14 * kHour}},
                                    "2011-12-30T12:00:00Z");
// A gap at 02:00 (UTC+1 to UTC+2) leaves midnight alone; now is Monday 2024-03-25, 09:30 local.
const TimeSource kLateGap = zone({{"2000-01-01T00:00:00Z", kHour}, {"2024-03-31T01:00:00Z", 2 * kHour}},
                                 "2024-03-25T08:30:00Z");

TEST(LocalDayStart, SkipsGapsTakesTheEarlierOfRepeatsAndMayNotExist) {
  struct Case {
    const char* name;
    const TimeSource* time;
    LocalDate date;
    std::optional<std::string> start;
  };
  const Case cases[] = {
      {"midnight in a gap starts at 01:00", &kMidnightGap, {2024, 9, 8}, "2024-09-08T04:00:00Z"},
      {"the day before the gap", &kMidnightGap, {2024, 9, 7}, "2024-09-07T04:00:00Z"},
      {"a repeated midnight starts at the first", &kMidnightOverlap, {2024, 4, 7}, "2024-04-06T23:00:00Z"},
      {"a gap at 02:00 leaves midnight", &kLateGap, {2024, 3, 31}, "2024-03-30T23:00:00Z"},
      {"a skipped day has none", &kSkippedDay, {2011, 12, 30}, std::nullopt},
      {"the day after the skip", &kSkippedDay, {2011, 12, 31}, "2011-12-30T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::int64_t> expected;
    if (c.start) expected = ms(*c.start);
    EXPECT_EQ(resolve_local_day_start(*c.time, c.date), expected);
  }
  EXPECT_EQ(next_local_day_start(kSkippedDay, {2011, 12, 29}), std::nullopt);

  // Midnight itself: none in a gap, where the day start moves on to 01:00.
  EXPECT_EQ(local_midnight(kMidnightGap, {2024, 9, 8}), std::nullopt);
  EXPECT_EQ(local_midnight(kMidnightGap, {2024, 9, 7}), ms("2024-09-07T04:00:00Z"));
  EXPECT_EQ(local_midnight(kMidnightOverlap, {2024, 4, 7}), ms("2024-04-06T23:00:00Z"));
  EXPECT_EQ(local_midnight(kLateGap, {2024, 3, 31}), ms("2024-03-30T23:00:00Z"));
  EXPECT_EQ(day_start_ms_after(kMidnightGap, {2024, 9, 10}, -2), ms("2024-09-08T04:00:00Z"));
}

TEST(LocalDayKey, IsTheLocalDateAtUtcMidnight) {
  const TimeSource plus_two = zone({{"2000-01-01T00:00:00Z", 2 * kHour}}, "2024-06-30T23:30:00Z");
  EXPECT_EQ(local_day_start_ms(plus_two, ms("2024-06-30T23:30:00Z")), ms("2024-07-01T00:00:00Z"));
  EXPECT_EQ(local_day_start_ms(kMidnightGap, ms("2024-09-08T03:59:00Z")), ms("2024-09-07T00:00:00Z"));
  EXPECT_EQ(local_day_start_ms(plus_two, INT64_MAX), INT64_MAX);
}

TEST(RecallWindow, NamedRangesAndExplicitBounds) {
  // Monday 2024-03-25 and Sunday 2024-03-31 (after that night's gap), both at UTC+1 or +2.
  const TimeSource sunday = zone({{"2000-01-01T00:00:00Z", kHour}, {"2024-03-31T01:00:00Z", 2 * kHour}},
                                 "2024-03-31T10:00:00Z");
  using W = RecallWindow;
  struct Case {
    const char* name;
    const TimeSource* time;
    std::optional<std::string> range, since, until;
    W expected;
  };
  const Case cases[] = {
      {"today", &kLateGap, "today", {}, {}, W{"2024-03-24T23:00:00+00:00", "2024-03-25T23:00:00+00:00"}},
      {"yesterday", &kLateGap, "yesterday", {}, {}, W{"2024-03-23T23:00:00+00:00", "2024-03-24T23:00:00+00:00"}},
      {"last_24h", &kLateGap, "last_24h", {}, {}, W{"2024-03-24T08:30:00+00:00", "2024-03-25T08:30:00+00:00"}},
      {"last_7d", &kLateGap, "last_7d", {}, {}, W{"2024-03-18T08:30:00+00:00", "2024-03-25T08:30:00+00:00"}},
      {"this_week on a Monday is one day", &kLateGap, "this_week", {}, {},
       W{"2024-03-24T23:00:00+00:00", "2024-03-25T23:00:00+00:00"}},
      {"this_week on a Sunday is seven", &sunday, "this_week", {}, {},
       W{"2024-03-24T23:00:00+00:00", "2024-03-31T22:00:00+00:00"}},
      {"an explicit until overrides the range's", &kLateGap, "today", {}, "2025-01-02T10:00:00+01:00",
       W{"2024-03-24T23:00:00+00:00", "2025-01-02T09:00:00+00:00"}},
      {"both bounds given: no range applies", &kLateGap, "fortnight", " 2024-01-01 10:00:00.5z ",
       "2024-01-02T00:00:00.123456-00:30", W{"2024-01-01T10:00:00.500+00:00", "2024-01-02T00:30:00.123456+00:00"}},
      {"an unknown name leaves the bounds", &kLateGap, "fortnight", "2024-01-01T00:00:00Z", {},
       W{"2024-01-01T00:00:00+00:00", {}}},
      {"unreadable bounds are absent", &kLateGap, {}, "yesterday", "2024-13-01T00:00:00Z", W{}},
      {"bounds past the nanosecond years", &kLateGap, "today", "1600-02-29 23:30:00.25-01:00",
       "9999-12-31T23:59:59.123456789Z", W{"1600-03-01T00:30:00.250+00:00", "9999-12-31T23:59:59.123456789+00:00"}},
      {"a far bound with the range's other", &kLateGap, "today", {}, "9999-12-31T23:59:59Z",
       W{"2024-03-24T23:00:00+00:00", "9999-12-31T23:59:59+00:00"}},
      {"bounds an offset carries past those years", &kLateGap, {}, "0000-01-01T00:30:00+01:00",
       "9999-12-31T23:00:00-02:00", W{"0000-01-01T00:00:00+00:00", "9999-12-31T23:59:59.999999999+00:00"}},
      {"a day without a start leaves the bounds", &kSkippedDay, "yesterday", {}, {}, W{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_recall_window(*c.time, c.range, c.since, c.until), c.expected);
  }
}

TEST(AgendaWindow, InclusiveEndsAndInvalidRanges) {
  const std::int64_t now = ms("2024-03-25T08:30:00Z");
  const TimeSource sunday = zone({{"2000-01-01T00:00:00Z", kHour}}, "2024-03-31T10:00:00Z");
  using W = std::optional<MsWindow>;
  struct Case {
    const char* name;
    const TimeSource* time;
    std::optional<std::string> range;
    std::optional<std::int64_t> since, until;
    W expected;
  };
  const std::int64_t monday = ms("2024-03-24T23:00:00Z");
  const Case cases[] = {
      {"no range keeps the bounds", &kLateGap, {}, 5, {}, MsWindow{5, {}}},
      {"today", &kLateGap, "today", {}, {}, MsWindow{monday, ms("2024-03-25T23:00:00Z") - 1}},
      {"tomorrow", &kLateGap, "tomorrow", {}, {}, MsWindow{ms("2024-03-25T23:00:00Z"), ms("2024-03-26T23:00:00Z") - 1}},
      {"next_7d ends before the gap's Monday", &kLateGap, "next_7d", {}, {},
       MsWindow{monday, ms("2024-03-31T22:00:00Z") - 1}},
      {"last_7d ends at now", &kLateGap, "last_7d", {}, {}, MsWindow{now - 7 * 86'400'000, now}},
      {"this_week on a Monday is the whole week", &kLateGap, "this_week", {}, {},
       MsWindow{monday, ms("2024-03-31T22:00:00Z") - 1}},
      {"this_week on a Sunday", &sunday, "this_week", {}, {}, MsWindow{monday, ms("2024-03-31T23:00:00Z") - 1}},
      {"an explicit bound wins", &kLateGap, "today", 7, {}, MsWindow{7, ms("2024-03-25T23:00:00Z") - 1}},
      {"an unknown name is invalid even with both bounds", &kLateGap, "fortnight", 1, 2, std::nullopt},
      {"a range name is case-sensitive", &kLateGap, "Today", {}, {}, std::nullopt},
      {"a day without a start is invalid", &kSkippedDay, "yesterday", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_agenda_window(*c.time, c.since, c.until, c.range), c.expected);
  }
}

TEST(ChangesSince, NamedStartsAndInvalidRanges) {
  const std::int64_t now = ms("2024-03-25T08:30:00Z");
  using S = std::optional<std::optional<std::int64_t>>;
  EXPECT_EQ(resolve_changes_since(kLateGap, {}, {}), S(std::optional<std::int64_t>{}));
  EXPECT_EQ(resolve_changes_since(kLateGap, 3, {}), S(3));
  EXPECT_EQ(resolve_changes_since(kLateGap, {}, "last_24h"), S(now - 86'400'000));
  EXPECT_EQ(resolve_changes_since(kLateGap, {}, "last_7d"), S(now - 604'800'000));
  EXPECT_EQ(resolve_changes_since(kLateGap, {}, "this_week"), S(ms("2024-03-24T23:00:00Z")));
  EXPECT_EQ(resolve_changes_since(kLateGap, {}, "since_this_morning"), S(ms("2024-03-24T23:00:00Z")));
  EXPECT_EQ(resolve_changes_since(kLateGap, 3, "since_this_morning"), S(3));
  EXPECT_EQ(resolve_changes_since(kLateGap, {}, "today"), std::nullopt);
  EXPECT_EQ(resolve_changes_since(kSkippedDay, {}, "since_this_morning"), S(ms("2011-12-30T10:00:00Z")));
}

TEST(FtsPhraseQuery, PrefixesLongWordsAndQuotesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"budget review", R"("budget"* "review"*)"},
      {"Q3 plan", R"("Q3" "plan"*)"},
      {"ab", R"("ab")"},
      {"abc", R"("abc"*)"},
      {"e-mail_2", R"("e-mail_2"*)"},
      {"café", R"("café"*)"},
      {"a.b.c", R"("a.b.c")"},
      // Letters and digits of any script; punctuation, symbols and combining marks are neither.
      {"日本語", R"("日本語"*)"},
      {"¿qué", R"("¿qué")"},
      {"🙂🙂", R"("🙂🙂")"},
      {"cafe\u0301", "\"cafe\u0301\""},
      {R"(say"hi")", R"("say""hi""")"},
      {" \t\u3000\u00a0 ", R"("")"},
      {"one\u2003two\nthree", R"("one"* "two"* "three"*)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fts_phrase_query(text), expected) << text;
}

TEST(CapThreadBodies, TheNewestMessagesKeepTheirTextLongest) {
  std::vector<std::optional<std::string>> six(6, std::string(5000, 'x'));
  six[1] = std::nullopt;  // without body text: skipped, stays absent
  std::vector<std::optional<std::string>*> refs;
  for (auto& body : six) refs.push_back(&body);
  cap_thread_bodies(refs);
  EXPECT_EQ(six[0], std::string());
  EXPECT_EQ(six[1], std::nullopt);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(six[i]->size(), 4000u) << i;

  // Counted in characters: a cut never splits one.
  std::vector<std::optional<std::string>> two{std::string(100, 'a'), std::string()};
  for (int i = 0; i < 20000; ++i) *two[1] += "é";
  cap_thread_bodies({&two[0], &two[1]});
  EXPECT_EQ(two[0]->size(), 100u);
  EXPECT_EQ(two[1]->size(), 8000u);
}

TEST(RadarPageCursor, DecodesPositionAndKey) {
  using C = std::optional<RadarPageCursor>;
  EXPECT_EQ(*parse_radar_page_cursor(std::nullopt), C());
  EXPECT_EQ(*parse_radar_page_cursor("-5:x"), C(RadarPageCursor{-5, "x"}));
  EXPECT_EQ(*parse_radar_page_cursor("+5:x"), C(RadarPageCursor{5, "x"}));
  EXPECT_EQ(*parse_radar_page_cursor("7:a:b"), C(RadarPageCursor{7, "a:b"}));
  EXPECT_EQ(*parse_radar_page_cursor("9223372036854775807:k"), C(RadarPageCursor{INT64_MAX, "k"}));
  for (const char* bad : {"12:", ":abc", "+:x", "-:x", "+-5:x", "1a:x", "9223372036854775808:x", "nocolon", " 1:x"}) {
    auto parsed = parse_radar_page_cursor(std::string(bad));
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().what(), kInvalidRadarCursor);
  }
}

}  // namespace
}  // namespace tavrin::memory::infra::bridge
