// The timeline view's frame reads on a migrated database: limits, the split around a moment, the
// time window across the two time forms, the activity frame, the hit record's JSON and the data test.
#include "database/recall/frames.hpp"

#include <gtest/gtest.h>

#include "migrated_timeline.hpp"

namespace tavrin::database::recall {
namespace frames_test {

class FrameQueries : public timeline_testing::MigratedTimeline {
 protected:
  // Frames at 09:00:01 .. 09:00:<count> of one day, in the capture's own form.
  void frames(int count) {
    for (int i = 1; i <= count; ++i) add_frame(stamp(i));
  }
  static std::string stamp(int second) {
    char text[64];
    std::snprintf(text, sizeof text, "2026-01-05T09:%02d:%02d.000000000+00:00", second / 60, second % 60);
    return text;
  }
  void add_frame(const std::string& timestamp) {
    auto stmt = conn_.prepare("INSERT INTO frames (timestamp, app_name) VALUES (?1, 'Editor')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, timestamp));
    ASSERT_TRUE(stmt->run());
  }
  static std::vector<std::string> stamps(const Result<std::vector<RecallHit>>& hits) {
    EXPECT_TRUE(hits) << hits.error().what();
    std::vector<std::string> out;
    for (const RecallHit& hit : hits.value_or(std::vector<RecallHit>{})) out.push_back(hit.timestamp);
    return out;
  }
};

TEST_F(FrameQueries, LimitsFollowTheirTable) {
  EXPECT_EQ(timeline_row_limit(std::nullopt), 50u);
  EXPECT_EQ(timeline_row_limit(0), 1u);
  EXPECT_EQ(timeline_row_limit(100000), 500u);
  EXPECT_EQ(timeline_range_row_limit(std::nullopt), 5000u);
  EXPECT_EQ(timeline_range_row_limit(0), 1u);
  EXPECT_EQ(timeline_range_row_limit(20000), 10000u);
}

TEST_F(FrameQueries, NewestFirstAndBothSidesOfAMoment) {
  EXPECT_TRUE(stamps(query_latest_frames(conn_, 50)).empty());
  frames(9);
  EXPECT_EQ(stamps(query_latest_frames(conn_, 2)), (std::vector<std::string>{stamp(9), stamp(8)}));
  // A frame at the moment itself belongs to the earlier side.
  EXPECT_EQ(stamps(query_frames_around(conn_, stamp(5), 2)),
            (std::vector<std::string>{stamp(7), stamp(6), stamp(5), stamp(4)}));
  // Past the newest frame only the earlier side fills; an empty moment sorts before every frame.
  EXPECT_EQ(stamps(query_frames_around(conn_, "2027", 2)), (std::vector<std::string>{stamp(9), stamp(8)}));
  EXPECT_EQ(stamps(query_frames_around(conn_, "", 2)), (std::vector<std::string>{stamp(2), stamp(1)}));
}

TEST_F(FrameQueries, AWindowComparesInstantsAcrossTheTwoTimeForms) {
  frames(5);
  // The interface's "Z" and milliseconds against the stored "+00:00" and nanoseconds: both ends inside.
  EXPECT_EQ(stamps(query_frames_in_range(conn_, "2026-01-05T09:00:02.000Z", "2026-01-05T09:00:04.000Z", 10)),
            (std::vector<std::string>{stamp(4), stamp(3), stamp(2)}));
  EXPECT_EQ(stamps(query_frames_in_range(conn_, "2026-01-05T09:00:01Z", "2026-01-05T09:00:05Z", 2)),
            (std::vector<std::string>{stamp(5), stamp(4)}));
  EXPECT_TRUE(stamps(query_frames_in_range(conn_, "2026-01-05T09:00:04Z", "2026-01-05T09:00:02Z", 10)).empty());
  EXPECT_TRUE(stamps(query_frames_in_range(conn_, "not a date", "2026-01-05T09:00:02Z", 10)).empty());
}

TEST_F(FrameQueries, CoverageCountsFramesPerSliceOfTheWindow) {
  add_frame("2026-01-05T09:00:00.000000000+00:00");  // the window's first instant
  add_frame("2026-01-05T09:30:00.123000000+00:00");
  add_frame("2026-01-05T10:00:00.000000000+00:00");  // its last instant: the last slice
  add_frame("2026-01-05T11:00:00.000000000+00:00");  // outside
  struct Case {
    const char* start;
    const char* end;
    std::uint32_t requested;
    std::vector<std::uint32_t> counts;
  };
  const Case cases[] = {
      {"2026-01-05T09:00:00.000Z", "2026-01-05T10:00:00.000Z", 4, {1, 0, 1, 1}},
      {"2026-01-05T09:00:00.000Z", "2026-01-05T10:00:00.000Z", 0, {3}},
      {"2026-01-05T09:00:00.000Z", "2026-01-05T09:00:00.000Z", 2, {0, 0}},
      {"2026-01-05T10:00:00.000Z", "2026-01-05T09:00:00.000Z", 2, {0, 0}},
      {"yesterday", "2026-01-05T10:00:00.000Z", 2, {0, 0}},
  };
  for (const Case& c : cases) {
    const std::uint32_t n = coverage_bucket_count(c.requested);
    auto rows = query_frame_bucket_counts(conn_, c.start, c.end, n);
    ASSERT_TRUE(rows) << rows.error().what();
    EXPECT_EQ(frame_coverage(*rows, n), c.counts) << c.start << " .. " << c.end << " / " << c.requested;
  }
  EXPECT_EQ(coverage_bucket_count(1000), 400u);
  // A count past 32 bits stays at the largest one.
  EXPECT_EQ(frame_coverage({{.bucket = 0, .n = 4294967295}, {.bucket = 0, .n = 5}}, 1),
            (std::vector<std::uint32_t>{4294967295u}));
}

TEST_F(FrameQueries, TheActivityFrameAndTheHitRecord) {
  ASSERT_TRUE(conn_.exec("INSERT INTO frames (id, timestamp) VALUES (7, '2026-01-05T09:00:00+00:00');"
                         "INSERT INTO activity_segments (id, start_at, end_at, title, summary, representative_frame_id,"
                         " updated_at) VALUES (1, '2026-01-05T09:00:00+00:00', '2026-01-05T09:15:00+00:00', 't', 's',"
                         " 7, '2026-01-05T09:15:00+00:00'), (2, '2026-01-05T10:00:00+00:00',"
                         " '2026-01-05T10:15:00+00:00', 't', 's', NULL, '2026-01-05T10:15:00+00:00');"));
  auto frame = query_activity_frame(conn_, 1);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(recall_hit_json(**frame).dump(),
            R"({"id":7,"timestamp":"2026-01-05T09:00:00+00:00","app_name":null,"window_name":null,"full_text":null,)"
            R"("snapshot_path":null,"source":"timeline","score":null})");
  for (std::int64_t id : {2, 3}) {
    auto none = query_activity_frame(conn_, id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << id;
  }
  RecallHit scored{.id = 1, .timestamp = "t", .source = "ocr", .score = 0.1f};
  EXPECT_EQ(recall_hit_json(scored)["score"].dump(), "0.1");
  scored.score = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(recall_hit_json(scored)["score"].is_null());
}

TEST_F(FrameQueries, TextThatIsNotUtf8IsReadWithReplacements) {
  // A window title and screen text as another program gave them: a stray byte in each.
  ASSERT_TRUE(conn_.exec("INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES (1,"
                         " '2026-01-05T09:00:01+00:00', 'Editor', CAST(X'41FF42' AS TEXT), CAST(X'C3' AS TEXT));"
                         "INSERT INTO frames (id, timestamp, app_name) VALUES (2, '2026-01-05T09:00:00+00:00', 'Ok');"));
  auto hits = query_latest_frames(conn_, 10);
  ASSERT_TRUE(hits) << hits.error().what();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].window_name, "A\uFFFDB");
  EXPECT_EQ((*hits)[0].full_text, "\uFFFD");
  EXPECT_EQ((*hits)[1].app_name, "Ok");
  std::string reply;
  EXPECT_NO_THROW(reply = recall_hits_json(*hits).dump());
  EXPECT_NE(reply.find("\"A\uFFFDB\""), std::string::npos) << reply;
}

TEST_F(FrameQueries, DataMeansARowInACaptureOrActivityTable) {
  struct Case {
    const char* sql;
    bool has_data;
  };
  const Case cases[] = {
      {"", false},
      {"INSERT INTO activity_processing_state (id, eligible_since, cursor) VALUES (1, '2026-01-01', '2026-01-02')",
       false},
      {"INSERT INTO tags (name) VALUES ('x')", true},
      {"INSERT INTO speaker_embeddings (speaker_id, embedding) VALUES (1, zeroblob(768))", true},
      {"INSERT INTO activity_segments (start_at, end_at, title, summary, updated_at) VALUES "
       "('2026-01-05T09:00:00Z', '2026-01-05T09:01:00Z', 't', 's', 'u')",
       true},
  };
  for (const Case& c : cases) {
    SetUp();
    if (*c.sql) {
      ASSERT_TRUE(conn_.exec(c.sql)) << c.sql;
    }
    auto has = timeline_has_data(conn_);
    ASSERT_TRUE(has) << has.error().what();
    EXPECT_EQ(*has, c.has_data) << c.sql;
  }
}

}  // namespace frames_test
}  // namespace tavrin::database::recall
