// A generator pass committed on a migrated database: appends and their extension of the latest card,
// revisions and the ids they carry over, the checks that refuse a pass, and the staleness that leaves
// it not applied.
#include "database/recall/activity_revision.hpp"

#include <gtest/gtest.h>

#include "migrated_timeline.hpp"

namespace tavrin::database::recall {
namespace activity_revision_test {

constexpr const char* kNow = "2026-01-05T12:00:00+00:00";

ActivitySegmentDraft draft(const char* start, const char* end, std::vector<std::int64_t> frames,
                           std::optional<std::int64_t> id = std::nullopt, const char* title = "Work") {
  return {.id = id,
          .representative_frame_id = std::nullopt,
          .start_at = start,
          .end_at = end,
          .title = title,
          .summary = "s",
          .apps = {"Editor"},
          .source_frame_ids = std::move(frames)};
}

class ActivityRevision : public timeline_testing::MigratedTimeline {
 protected:
  void SetUp() override {
    MigratedTimeline::SetUp();
    for (int i = 1; i <= 9; ++i) {
      exec("INSERT INTO frames (id, timestamp) VALUES (" + std::to_string(i) + ", '2026-01-05T09:00:0" +
           std::to_string(i) + "+00:00')");
    }
    auto state = load_activity_processing_state(conn_, "2026-01-05T09:00:00Z");
    ASSERT_TRUE(state);
  }
  std::vector<ActivitySegment> cards() {
    auto listed = list_activities_in_range(conn_, "2026-01-01T00:00:00Z", "2026-01-10T00:00:00Z", 100);
    EXPECT_TRUE(listed) << listed.error().what();
    return listed.value_or(std::vector<ActivitySegment>{});
  }
  std::string cursor() { return load_activity_processing_state(conn_, kNow)->cursor; }
  ActivityCommit commit(const char* expected, const char* next, const std::vector<ActivitySegment>& prior,
                        std::vector<ActivitySegmentDraft> segments) {
    auto done = replace_activity_segments(conn_, expected, next, prior, std::move(segments), kNow);
    EXPECT_TRUE(done) << done.error().what();
    return done.value_or(ActivityCommit{});
  }
};

TEST_F(ActivityRevision, AppendsMoveTheCursorAndMayExtendTheLatestCard) {
  auto empty = commit("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {}, {});
  EXPECT_TRUE(empty.applied);
  EXPECT_EQ(empty.created, 0u);
  EXPECT_EQ(cursor(), "2026-01-05T09:10:00+00:00");

  auto first = draft("2026-01-05T09:10:00Z", "2026-01-05T09:15:00Z", {1, 2});
  first.representative_frame_id = 2;
  // A card may end a microsecond after its start, and the next may start where it ends.
  auto appended = commit("2026-01-05T09:10:00Z", "2026-01-05T09:20:00Z", {},
                         {first, draft("2026-01-05T09:15:00Z", "2026-01-05T09:15:00.000001Z", {3})});
  EXPECT_TRUE(appended.applied);
  EXPECT_EQ(appended.created, 2u);
  auto stored = cards();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].end_at, "2026-01-05T09:15:00.000001+00:00");

  // Extending the latest card by its id keeps its representative frame while that is still evidence.
  stored[1].representative_frame_id = std::nullopt;
  exec("UPDATE activity_segments SET representative_frame_id = 3 WHERE id = " + std::to_string(stored[1].id));
  auto extended = commit("2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", {},
                         {draft("2026-01-05T09:15:00Z", "2026-01-05T09:30:00Z", {3, 4}, stored[1].id)});
  EXPECT_TRUE(extended.applied);
  EXPECT_EQ(extended.created, 0u);
  EXPECT_EQ(cards().back().representative_frame_id, 3);
  EXPECT_EQ(cards().back().end_at, "2026-01-05T09:30:00+00:00");

  // A renamed latest card is not extended; a stale cursor is not applied and changes nothing.
  ASSERT_TRUE(rename_activity(conn_, stored[1].id, "Mine", kNow));
  EXPECT_FALSE(commit("2026-01-05T09:30:00Z", "2026-01-05T09:40:00Z", {},
                      {draft("2026-01-05T09:15:00Z", "2026-01-05T09:40:00Z", {3, 4, 5}, stored[1].id)})
                   .applied);
  EXPECT_FALSE(commit("2026-01-05T09:00:00Z", "2026-01-05T09:40:00Z", {},
                      {draft("2026-01-05T09:30:00Z", "2026-01-05T09:40:00Z", {5})})
                   .applied);
  EXPECT_EQ(cursor(), "2026-01-05T09:30:00+00:00");
  EXPECT_EQ(cards().size(), 2u);
}

// A frame stored by another writer may name its app in bytes that are not UTF-8; the card still commits.
TEST_F(ActivityRevision, AnAppNameThatIsNotUtf8IsStoredWithAReplacementCharacter) {
  auto card = draft("2026-01-05T09:00:00Z", "2026-01-05T09:05:00Z", {1});
  card.apps = {"Caf\xE9"};
  auto done = commit("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {}, {card});
  EXPECT_TRUE(done.applied);
  auto stored = cards();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].apps, std::vector<std::string>{"Caf\xEF\xBF\xBD"});
}

TEST_F(ActivityRevision, ARevisionCarriesIdsByTheMostSharedEvidence) {
  commit("2026-01-05T09:00:00Z", "2026-01-05T09:20:00Z", {},
         {draft("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {1, 2, 3}),
          draft("2026-01-05T09:10:00Z", "2026-01-05T09:20:00Z", {4, 5})});
  auto prior = cards();
  ASSERT_EQ(prior.size(), 2u);
  auto merged = commit("2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", prior,
                       {draft("2026-01-05T09:00:00Z", "2026-01-05T09:30:00Z", {1, 2, 3, 4, 5, 6})});
  EXPECT_TRUE(merged.applied);
  EXPECT_EQ(merged.created, 0u);
  auto now = cards();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, prior[0].id);

  // Split in two with equal shares: the part holding the representative frame keeps the id and the frame.
  exec("UPDATE activity_segments SET representative_frame_id = 5");
  prior = cards();
  auto split = commit("2026-01-05T09:30:00Z", "2026-01-05T09:40:00Z", prior,
                      {draft("2026-01-05T09:00:00Z", "2026-01-05T09:15:00Z", {1, 2, 3}),
                       draft("2026-01-05T09:15:00Z", "2026-01-05T09:30:00Z", {4, 5, 6})});
  EXPECT_TRUE(split.applied);
  EXPECT_EQ(split.created, 1u);
  now = cards();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].id, prior[0].id);
  EXPECT_EQ(now[1].representative_frame_id, 5);

  // A card renamed after the pass read it makes the commit not applied; one already renamed, too.
  prior = cards();
  ASSERT_TRUE(rename_activity(conn_, prior[0].id, "Mine", kNow));
  EXPECT_FALSE(commit("2026-01-05T09:40:00Z", "2026-01-05T09:50:00Z", prior,
                      {draft("2026-01-05T09:00:00Z", "2026-01-05T09:30:00Z", {1, 2, 3, 4, 5, 6})})
                   .applied);
  EXPECT_FALSE(commit("2026-01-05T09:40:00Z", "2026-01-05T09:50:00Z", cards(),
                      {draft("2026-01-05T09:00:00Z", "2026-01-05T09:30:00Z", {1, 2, 3, 4, 5, 6})})
                   .applied);
  EXPECT_EQ(cursor(), "2026-01-05T09:40:00+00:00");
}

TEST_F(ActivityRevision, PassesThatBreakTheRulesAreRefusedBeforeAnyWrite) {
  commit("2026-01-05T09:00:00Z", "2026-01-05T09:20:00Z", {},
         {draft("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {1, 2}),
          draft("2026-01-05T09:10:00Z", "2026-01-05T09:20:00Z", {3})});
  const auto prior = cards();
  struct Case {
    const char* expected;
    const char* next;
    bool revise;
    std::vector<ActivitySegmentDraft> segments;
    const char* error;
  };
  const std::string long_title = " " + std::string(160, 'x');
  const std::vector<Case> cases = {
      {"later", "2026-01-05T09:30:00Z", false, {}, "invalid activity timestamp"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:20:00Z", false, {}, "Activity cursor must advance"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:25:00Z", "2026-01-05T09:25:00Z", {4})}, "Activity lies outside the batch"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:25:00Z", "2026-01-05T09:31:00Z", {4})}, "Activity lies outside the batch"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:15:00Z", "2026-01-05T09:25:00Z", {4})}, "Activity begins before the revision window"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:20:00Z", "2026-01-05T09:25:00Z", {4}),
        draft("2026-01-05T09:24:59.999999999Z", "2026-01-05T09:26:00Z", {5})},
       "Activities must be chronological and non-overlapping"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:20:00Z", "2026-01-05T09:25:00Z", {4}), draft("2026-01-05T09:25:00Z", "2026-01-05T09:26:00Z", {5}, 2)},
       "Only an append may extend the preceding activity"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:20:00Z", "2026-01-05T09:25:00Z", {4}, std::nullopt, "   ")}, "Invalid generated activity title"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false,
       {draft("2026-01-05T09:20:00Z", "2026-01-05T09:25:00Z", {4}, std::nullopt, long_title.c_str())},
       "Invalid generated activity title"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", false, {draft("2026-01-05T09:20:00Z", "2026-01-05T09:25:00Z", {})},
       "Activity has no evidence"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", true,
       {draft("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {1, 2, 3}),
        draft("2026-01-05T09:10:00Z", "2026-01-05T09:20:00Z", {3})},
       "Activity revision assigns a frame more than once"},
      {"2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", true, {draft("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {1, 2})},
       "Activity revision omitted prior evidence"},
      {"2026-01-05T08:00:00Z", "2026-01-05T09:30:00Z", true, {}, "Revision history begins after the cursor"},
  };
  for (const Case& c : cases) {
    auto done = replace_activity_segments(conn_, c.expected, c.next, c.revise ? prior : std::vector<ActivitySegment>{},
                                          c.segments, kNow);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().what(), c.error);
  }
  auto stray = draft("2026-01-05T09:20:00Z", "2026-01-05T09:25:00Z", {4});
  stray.representative_frame_id = 5;
  EXPECT_EQ(replace_activity_segments(conn_, "2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", {}, {stray}, kNow)
                .error()
                .what(),
            "Representative frame is not part of activity evidence");
  // A generated title of 160 characters with a leading space is accepted.
  auto accepted = draft("2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", {4}, std::nullopt,
                        (" " + std::string(159, 'x')).c_str());
  EXPECT_TRUE(commit("2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", {}, {accepted}).applied);
  EXPECT_EQ(cards().size(), 3u);
}

TEST_F(ActivityRevision, AFailedWriteOrARevisionBelowTheFloorLeavesEverythingAsItWas) {
  commit("2026-01-05T09:00:00Z", "2026-01-05T09:20:00Z", {},
         {draft("2026-01-05T09:00:00Z", "2026-01-05T09:10:00Z", {1, 2}),
          draft("2026-01-05T09:10:00Z", "2026-01-05T09:20:00Z", {3})});
  const auto prior = cards();
  // The merge deletes the second card before the new one's frame is refused: all of it is undone.
  auto unknown_frame = draft("2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", {99});
  unknown_frame.representative_frame_id = 99;
  EXPECT_FALSE(replace_activity_segments(conn_, "2026-01-05T09:20:00Z", "2026-01-05T09:30:00Z", prior,
                                         {draft("2026-01-05T09:00:00Z", "2026-01-05T09:20:00Z", {1, 2, 3}), unknown_frame},
                                         kNow));
  EXPECT_EQ(cards(), prior);
  EXPECT_EQ(cursor(), "2026-01-05T09:20:00+00:00");

  // Once the floor has moved past the cards, revising them is not applied.
  ASSERT_TRUE(advance_activity_cursor(conn_, "2026-01-05T09:25:00Z"));
  EXPECT_FALSE(commit("2026-01-05T09:25:00Z", "2026-01-05T09:30:00Z", prior,
                      {draft("2026-01-05T09:00:00Z", "2026-01-05T09:20:00Z", {1, 2, 3})})
                   .applied);
  EXPECT_EQ(cards(), prior);
  EXPECT_EQ(cursor(), "2026-01-05T09:25:00+00:00");

  auto unreadable = prior;
  unreadable.front().start_at = "yesterday";
  auto refused = replace_activity_segments(conn_, "2026-01-05T09:25:00Z", "2026-01-05T09:30:00Z", unreadable, {}, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("invalid RFC 3339 timestamp \"yesterday\"")) << refused.error().what();
}

}  // namespace activity_revision_test
}  // namespace tavrin::database::recall
