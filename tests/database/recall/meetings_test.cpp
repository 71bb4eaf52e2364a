// The meeting rows' life on a migrated database (open or reuse, the reopen window, ending once), the
// caption store's time normalisation, and the live feed's watermark and markers.
#include "database/recall/meetings.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "migrated_timeline.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database::recall {
namespace meetings_test {

constexpr const char* kNow = "2026-01-05T10:00:00+00:00";

class MeetingStore : public timeline_testing::MigratedTimeline {
 protected:
  std::vector<std::string> texts(const std::string& sql) {
    auto stmt = conn_.prepare(sql);
    EXPECT_TRUE(stmt);
    auto rows = collect_rows<std::string>(*stmt, [](RowReader& row) { return row.optional_text(0).value_or("NULL"); });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  }
  std::int64_t open(const char* app, double window, const char* title = nullptr) {
    auto id = open_meeting_record(conn_, app, title ? std::optional<std::string>(title) : std::nullopt, window, kNow);
    EXPECT_TRUE(id) << id.error().what();
    return id.value_or(-1);
  }
};

TEST_F(MeetingStore, AnOpenRowIsReusedAndARecentlyEndedOneReopenedWithinTheWindow) {
  exec(R"sql(
INSERT INTO meetings (id, app_name, title, started_at, ended_at) VALUES
  (1, 'Zoom', 'Old', '2026-01-05T09:00:00+00:00', '2026-01-05T09:57:01+00:00'),
  (2, 'Teams', 'Standup', '2026-01-05T09:00:00+00:00', '2026-01-05T09:56:59+00:00'),
  (3, 'Meet', NULL, '2026-01-05T09:00:00+00:00', NULL),
  (4, 'Meet', NULL, '2026-01-05T09:10:00+00:00', NULL);
)sql");
  // The open row wins whatever the window, the higher id first, and nothing is written.
  EXPECT_EQ(open("Meet", 0), 4);
  // Ended 179 s before: reopened, keeping its start and title.
  EXPECT_EQ(open("Zoom", 180, "New title"), 1);
  EXPECT_EQ(texts("SELECT title || ' ' || started_at || ' ' || COALESCE(ended_at, 'open') FROM meetings WHERE id = 1"),
            std::vector<std::string>{"Old 2026-01-05T09:00:00+00:00 open"});
  // 181 s before, another case of the name, or no window (0, negative, NaN): a new row.
  for (double window : {0.0, -5.0, std::nan("")}) {
    const std::int64_t id = open("zoom", window);
    EXPECT_GT(id, 4);
    ASSERT_TRUE(end_meeting_record(conn_, id, kNow));
  }
  EXPECT_GT(open("Teams", 180), 4);

  // Ending twice keeps the first end; ending an unknown id succeeds.
  ASSERT_TRUE(end_meeting_record(conn_, 4, "2026-01-05T10:30:00+00:00"));
  ASSERT_TRUE(end_meeting_record(conn_, 4, "2026-01-05T11:00:00+00:00"));
  ASSERT_TRUE(end_meeting_record(conn_, 99, kNow));
  EXPECT_EQ(texts("SELECT ended_at FROM meetings WHERE id = 4"), std::vector<std::string>{"2026-01-05T10:30:00+00:00"});

  // A new app name always lands; a title only fills a missing one.
  ASSERT_TRUE(update_meeting_app(conn_, 3, "Zoom", std::string("Call")));
  ASSERT_TRUE(update_meeting_app(conn_, 3, "Zoom", std::string("Other")));
  ASSERT_TRUE(update_meeting_app(conn_, 2, "Teams", std::nullopt));
  EXPECT_EQ(texts("SELECT app_name || ' ' || title FROM meetings WHERE id IN (2, 3) ORDER BY id"),
            (std::vector<std::string>{"Teams Standup", "Zoom Call"}));

  auto recent = list_recent_meetings(conn_, 2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_GT((*recent)[0].id, (*recent)[1].id);
  EXPECT_EQ(recent_meetings_limit(std::nullopt), 100);
  EXPECT_EQ(recent_meetings_limit(0), 1);
  EXPECT_EQ(recent_meetings_limit(9000), 500);
}

TEST_F(MeetingStore, CaptionTimesAreStoredInOneFormAndUnreadableOnesBecomeNow) {
  exec("INSERT INTO meetings (id, app_name) VALUES (1, 'Zoom')");
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {{"2026-01-05T11:00:00.250+01:00", "2026-01-05T10:00:00.250+00:00"},
                        {" 2026-01-05T09:00:00Z ", "2026-01-05T09:00:00+00:00"},
                        {"2026-01-05 09:00:00", kNow},
                        {"yesterday", kNow},
                        {"", kNow}};
  for (const Case& c : cases) {
    ASSERT_TRUE(insert_meeting_transcript_segment(conn_, {.meeting_id = 1, .transcript = "hi", .start_time = 0.5,
                                                          .end_time = std::nullopt, .created_at = c.given},
                                                  kNow));
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.stored);
  EXPECT_EQ(texts("SELECT created_at FROM meeting_transcript_segments ORDER BY id"), expected);
  EXPECT_EQ(texts("SELECT DISTINCT CAST(is_partial AS TEXT) FROM meeting_transcript_segments"), std::vector<std::string>{"0"});
}

TEST_F(MeetingStore, TheLiveFeedStartsAfterItsWatermarkOnTheMeetingsDevicesOnly) {
  auto empty = max_transcription_id(conn_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  exec(R"sql(
INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES
  (1, 'a', '2026-01-05T09:00:00+00:00', 'meeting::Zoom'),
  (2, 'b', '2026-01-05T09:00:00+00:00', 'meeting::Zoom (system)'),
  (3, 'c', '2026-01-05T09:00:00+00:00', 'mic');
INSERT INTO audio_transcriptions (id, audio_chunk_id, transcription, start_time) VALUES
  (1, 1, 'before', 1), (2, 1, '  ', 2), (3, 3, 'not ours', NULL), (4, 2, 'them', 4.5);
)sql");
  for (int i = 0; i < 70; ++i) exec("INSERT INTO audio_transcriptions (audio_chunk_id, transcription) VALUES (1, 'x')");
  const std::array<std::string, 4> markers{"meeting::Zoom", "meeting::Zoom (system)", "meeting::Zoom",
                                           "meeting::Zoom (system)"};
  auto fresh = load_new_transcripts(conn_, 1, markers);
  ASSERT_TRUE(fresh) << fresh.error().what();
  ASSERT_EQ(fresh->size(), 64u);
  EXPECT_EQ((*fresh)[0].id, 2);  // blank lines are fed too
  EXPECT_EQ((*fresh)[1].id, 4);
  EXPECT_EQ((*fresh)[1].start_time, 4.5);
  EXPECT_EQ((*fresh)[0].start_time, 2.0);
  EXPECT_EQ(*max_transcription_id(conn_), 74);
}

}  // namespace meetings_test
}  // namespace tavrin::database::recall
