// The activity store on a migrated database: the progress row's first fix and its advance, the evidence
// window's exact edges and bound, the card window and its limit, the latest card by end, and renaming.
#include "database/recall/activities.hpp"

#include <gtest/gtest.h>

#include "migrated_timeline.hpp"

namespace tavrin::database::recall {
namespace activities_test {

class ActivityStore : public timeline_testing::MigratedTimeline {
 protected:
  void card(int id, const char* start, const char* end, const char* apps = "[\"Editor\"]") {
    exec(std::string("INSERT INTO activity_segments (id, start_at, end_at, title, summary, apps, source_frame_ids, "
                     "updated_at) VALUES (") +
         std::to_string(id) + ", '" + start + "', '" + end + "', 'Card " + std::to_string(id) + "', 's', '" + apps +
         "', '[1,2]', '2026-01-05T00:00:00+00:00')");
  }
  std::vector<std::int64_t> listed(const char* from, const char* to, std::int64_t limit = 2000) {
    auto cards = list_activities_in_range(conn_, from, to, limit);
    EXPECT_TRUE(cards) << cards.error().what();
    std::vector<std::int64_t> ids;
    for (const auto& c : cards.value_or(std::vector<ActivitySegment>{})) ids.push_back(c.id);
    return ids;
  }
};

TEST(ActivityTimes, NormaliseToUtcWithTheShortestExactFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"2024-05-01T00:00:00+02:00", "2024-04-30T22:00:00+00:00"},
                        Case{"2024-05-01T00:00:00.120Z", "2024-05-01T00:00:00.120+00:00"},
                        Case{"2024-05-01T00:00:00.000001Z", "2024-05-01T00:00:00.000001+00:00"},
                        Case{"2024-05-01T00:00:00.000000005Z", "2024-05-01T00:00:00.000000005+00:00"},
                        Case{"2024-04-30T22:00:00+00:00", "2024-04-30T22:00:00+00:00"},
                        Case{"2024-05-01 00:00:00.5+01:00", "2024-04-30T23:00:00.500+00:00"}}) {
    auto normal = normalize_activity_timestamp(c.in);
    ASSERT_TRUE(normal) << c.in;
    EXPECT_EQ(*normal, c.out);
  }
  for (const char* bad : {"2024-05-01", "yesterday", "2024-05-01 00:00:00"}) {
    EXPECT_EQ(normalize_activity_timestamp(bad).error().what(), "invalid activity timestamp") << bad;
  }
}

TEST(ActivityCommandsInput, RangesUpTo32DaysAndTitlesOf1To160Characters) {
  struct Range {
    const char* start;
    const char* end;
    const char* error;  // none: accepted
  };
  const char* kTooLong = "Choose an activity range of up to 32 days";
  for (const Range& r : {Range{"2024-05-01T00:00:00Z", "2024-06-02T00:00:00Z", nullptr},
                         Range{"2024-05-01T00:00:00Z", "2024-06-02T00:00:00.000000001Z", kTooLong},
                         // A space in place of the "T", as the card list itself reads it.
                         Range{"2024-05-01 00:00:00Z", "2024-06-02 00:00:00+00:00", nullptr},
                         Range{"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", kTooLong},
                         Range{"2024-05-02T00:00:00Z", "2024-05-01T00:00:00Z", kTooLong},
                         // Moments, not texts: 01:00+02:00 is before 00:00Z.
                         Range{"2024-05-01T00:00:00Z", "2024-05-01T01:00:00+02:00", kTooLong},
                         // Three centuries apart: more nanoseconds than a signed 64-bit difference holds.
                         Range{"1900-01-01T00:00:00Z", "2200-01-01T00:00:00Z", kTooLong},
                         Range{"soon", "later", "Invalid activity start time"},
                         Range{"2024-05-01T00:00:00Z", "later", "Invalid activity end time"}}) {
    Status checked = check_activity_range(r.start, r.end);
    if (r.error) {
      EXPECT_EQ(checked.error().what(), r.error) << r.start << " " << r.end;
    } else {
      EXPECT_TRUE(checked) << r.start << " " << r.end;
    }
  }
  EXPECT_EQ(*user_activity_title("  Planning  "), "Planning");
  std::string greek;
  for (int i = 0; i < 160; ++i) greek += "α";
  EXPECT_TRUE(user_activity_title(greek));
  for (const std::string& bad : {greek + "α", std::string("   "), std::string()}) {
    EXPECT_EQ(user_activity_title(bad).error().what(), "Activity titles must contain between 1 and 160 characters");
  }
}

TEST_F(ActivityStore, TheFirstLoadFixesTheStateAndTheCursorOnlyAdvances) {
  // No row yet: advancing changes nothing and succeeds.
  ASSERT_TRUE(advance_activity_cursor(conn_, "2024-05-02T00:00:00Z"));
  auto first = load_activity_processing_state(conn_, "2024-05-01T00:00:00+02:00");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->eligible_since, "2024-04-30T22:00:00+00:00");
  EXPECT_EQ(first->cursor, "2024-04-30T22:00:00+00:00");
  EXPECT_EQ(first->revision_since, "2024-04-30T22:00:00+00:00");
  auto again = load_activity_processing_state(conn_, "2024-06-01T00:00:00Z");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cursor, first->cursor);

  exec("UPDATE activity_processing_state SET cursor = '2024-05-03T00:00:00+00:00'");
  ASSERT_TRUE(advance_activity_cursor(conn_, "2024-05-02T00:00:00Z"));
  auto behind = load_activity_processing_state(conn_, "2024-06-01T00:00:00Z");
  EXPECT_EQ(behind->cursor, "2024-05-03T00:00:00+00:00");
  EXPECT_EQ(behind->revision_since, "2024-05-03T00:00:00+00:00");
  ASSERT_TRUE(advance_activity_cursor(conn_, "2024-05-04T12:00:00.5+02:00"));
  auto ahead = load_activity_processing_state(conn_, "2024-06-01T00:00:00Z");
  EXPECT_EQ(ahead->cursor, "2024-05-04T10:00:00.500+00:00");
  EXPECT_EQ(ahead->revision_since, "2024-05-04T10:00:00.500+00:00");
  EXPECT_EQ(ahead->eligible_since, "2024-04-30T22:00:00+00:00");
  EXPECT_EQ(advance_activity_cursor(conn_, "soon").error().what(), "invalid activity timestamp");
}

TEST_F(ActivityStore, EvidenceIsTheEarliestFramesOfTheHalfOpenWindow) {
  exec(R"sql(
INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES
  (1, '2026-01-05T08:59:59.999999999+00:00', 'A', 'w', 't'),
  (2, '2026-01-05T09:00:00.000000000+00:00', 'A', 'w', 't'),
  (5, '2026-01-05T09:00:01.000000300+00:00', 'A', NULL, NULL),
  (4, '2026-01-05T09:00:01.000000200+00:00', 'A', 'w', 't'),
  (3, '2026-01-05T09:00:01.000000200+00:00', 'A', 'w', 't'),
  (6, '2026-01-05T10:00:00.000000000+00:00', 'A', 'w', 't');
)sql");
  auto ids = [&](std::int64_t limit) {
    auto frames = load_activity_evidence_frames(conn_, "2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z", limit);
    EXPECT_TRUE(frames) << frames.error().what();
    std::vector<std::int64_t> out;
    for (const auto& f : frames.value_or(std::vector<EvidenceFrame>{})) out.push_back(f.id);
    return out;
  };
  // The start is in, the end and the frame a nanosecond before the start are out.
  EXPECT_EQ(ids(100), (std::vector<std::int64_t>{2, 3, 4, 5}));
  // Frames of one julian day enter by exact time and id, whatever order the index gives them in.
  EXPECT_EQ(ids(3), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(ids(0), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(-5), (std::vector<std::int64_t>{2}));

  // A space between date and time is read as the "T"; a time without its offset fails the read.
  exec("INSERT INTO frames (id, timestamp) VALUES (8, '2026-01-05 09:30:00+00:00')");
  EXPECT_EQ(ids(100), (std::vector<std::int64_t>{2, 3, 4, 5, 8}));
  exec("INSERT INTO frames (id, timestamp) VALUES (7, '2026-01-05 09:30:00')");
  auto unreadable = load_activity_evidence_frames(conn_, "2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z", 100);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().what(), "Conversion error at column 1: invalid capture timestamp");
  EXPECT_FALSE(load_activity_evidence_frames(conn_, "nine", "2026-01-05T10:00:00Z", 100));
}

TEST_F(ActivityStore, CardsOverlappingTheWindowTheNewestKeptOldestFirst) {
  card(1, "2026-01-05T08:00:00+00:00", "2026-01-05T09:00:00+00:00");  // ends at `from`: out
  card(2, "2026-01-05T08:30:00+00:00", "2026-01-05T09:00:00.001+00:00");
  card(3, "2026-01-05T09:10:00+00:00", "2026-01-05T09:20:00+00:00");
  card(4, "2026-01-05T09:10:00+00:00", "2026-01-05T09:30:00+00:00");
  card(5, "2026-01-05T10:00:00+00:00", "2026-01-05T11:00:00+00:00");  // starts at `to`: out
  EXPECT_EQ(listed("2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z"), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(listed("2026-01-05T11:00:00+02:00", "2026-01-05T10:00:00Z"), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(listed("2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z", 2), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(list_activities_in_range(conn_, "x", "2026-01-05T10:00:00Z", 5).error().what(),
            "invalid activity timestamp");

  auto latest = latest_activity_ending_by(conn_, "2026-01-05T09:30:00+00:00");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, 4);

  // A stored list that is not an array of names fails the read.
  card(6, "2026-01-05T09:40:00+00:00", "2026-01-05T09:50:00+00:00", "[1]");
  EXPECT_FALSE(list_activities_in_range(conn_, "2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z", 10));
}

TEST_F(ActivityStore, AStoredFrameIdReadsOnlyWhenItIsASigned64BitInteger) {
  struct Case {
    const char* ids;
    bool reads;
  };
  const Case cases[] = {{"[9223372036854775807, -3]", true},
                        {"[9223372036854775808]", false},
                        {"[18446744073709551615]", false},
                        {"[1.5]", false}};
  for (const Case& c : cases) {
    exec("DELETE FROM activity_segments");
    exec(std::string("INSERT INTO activity_segments (id, start_at, end_at, title, summary, apps, source_frame_ids, "
                     "updated_at) VALUES (1, '2026-01-05T08:00:00+00:00', '2026-01-05T09:00:00+00:00', 't', 's', "
                     "'[]', '") +
         c.ids + "', '2026-01-05T00:00:00+00:00')");
    auto cards = list_activities_in_range(conn_, "2026-01-05T00:00:00Z", "2026-01-06T00:00:00Z", 10);
    EXPECT_EQ(cards.has_value(), c.reads) << c.ids;
  }
}

TEST_F(ActivityStore, RenamingSetsTheUsersTitleAndAMissingCardGivesNothing) {
  card(1, "2026-01-05T08:00:00+00:00", "2026-01-05T09:00:00+00:00");
  auto renamed = rename_activity(conn_, 1, "Planning", "2026-01-05T12:00:00+00:00");
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ(activity_segment_json(**renamed).dump(),
            R"({"id":1,"start_at":"2026-01-05T08:00:00+00:00","end_at":"2026-01-05T09:00:00+00:00",)"
            R"("title":"Planning","summary":"s","apps":["Editor"],"source_frame_ids":[1,2],)"
            R"("representative_frame_id":null,"title_edited":true,"updated_at":"2026-01-05T12:00:00+00:00"})");
  auto missing = rename_activity(conn_, 9, "Planning", "2026-01-05T12:00:00+00:00");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(utf8_character_count("Überblick"), 9u);
}

}  // namespace activities_test
}  // namespace tavrin::database::recall
