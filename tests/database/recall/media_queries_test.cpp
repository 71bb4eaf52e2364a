// The reads that lead to capture files: the palette's app list, a frame's screenshot path with the
// identical-frame fallback, and the audio chunks near a moment, in a range and by file.
#include "database/recall/media_queries.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"

namespace tavrin::database::recall {
namespace media_queries_test {

class MediaQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(std::string(":memory:"));
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
    ASSERT_TRUE(run_migrations(conn_, TIMELINE_MIGRATIONS));
  }
  void exec(const char* sql) { ASSERT_TRUE(conn_.exec(sql)) << sql; }
  static std::vector<std::string> paths(const Result<std::vector<AudioChunkRef>>& chunks) {
    EXPECT_TRUE(chunks) << chunks.error().what();
    std::vector<std::string> out;
    for (const auto& chunk : chunks.value_or(std::vector<AudioChunkRef>{})) out.push_back(chunk.file_path);
    return out;
  }
  Connection conn_;
};

TEST_F(MediaQueries, AppsOncePerNameByTheirLatestCapture) {
  EXPECT_TRUE(query_recent_apps(conn_, 100).value().empty());
  exec("INSERT INTO frames (timestamp, app_name) VALUES ('2026-01-05T09:00:00+00:00', 'Editor'),"
       " ('2026-01-05T10:00:00+00:00', 'Browser'), ('2026-01-05T11:00:00+00:00', 'Editor'),"
       " ('2026-01-05T12:00:00+00:00', ''), ('2026-01-05T13:00:00+00:00', NULL)");
  EXPECT_EQ(query_recent_apps(conn_, 100).value(), (std::vector<std::string>{"Editor", "Browser"}));
  EXPECT_EQ(query_recent_apps(conn_, app_list_limit(0)).value(), (std::vector<std::string>{"Editor"}));
  EXPECT_EQ(app_list_limit(std::nullopt), 100u);
  EXPECT_EQ(app_list_limit(100000), 500u);
}

TEST_F(MediaQueries, AFrameWithoutAScreenshotBorrowsTheNewestIdenticalOne) {
  exec("INSERT INTO frames (id, timestamp, snapshot_path, content_hash) VALUES"
       " (1, '2026-01-05T09:00:00+00:00', '/own.jpg', 'h'),"
       " (2, '2026-01-05T09:01:00+00:00', NULL, 'h'),"
       " (3, '2026-01-05T09:02:00+00:00', '/newer.jpg', 'h'),"
       " (4, '2026-01-05T09:03:00+00:00', NULL, NULL)");
  struct Case {
    std::int64_t id;
    std::optional<std::string> path;
  };
  const Case cases[] = {{1, "/own.jpg"}, {2, "/newer.jpg"}, {4, std::nullopt}, {99, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(frame_snapshot_path(conn_, c.id).value(), c.path) << c.id;
}

TEST_F(MediaQueries, ChunksEndingAtOrAfterTheMomentComeFirst) {
  exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES"
       " (1, 'before10', '2026-01-05T09:59:50.000000000+00:00'),"
       " (2, 'after20', '2026-01-05T10:00:20.000000000+00:00'),"
       " (3, 'after5', '2026-01-05T10:00:05.000000000+00:00'),"
       " (4, 'at', '2026-01-05T10:00:00.000000000+00:00'),"
       " (5, 'far', '2026-01-05T10:05:00.000000000+00:00'),"
       " (6, 'at', '2026-01-05T10:00:00.000000000+00:00')");
  EXPECT_EQ(paths(query_nearest_audio_chunks(conn_, "2026-01-05T10:00:00.000Z")),
            (std::vector<std::string>{"at", "at", "after5", "after20", "before10"}));
  EXPECT_TRUE(paths(query_nearest_audio_chunks(conn_, "not a time")).empty());
  // A range keeps chunks ending up to 32 s past its end, oldest first.
  EXPECT_EQ(paths(query_audio_chunks_in_range(conn_, "2026-01-05T10:00:01Z", "2026-01-05T09:59:50Z")),
            (std::vector<std::string>{"after5", "after20"}));
  EXPECT_TRUE(paths(query_audio_chunks_in_range(conn_, "2026-01-05T11:00:00Z", "2026-01-05T10:00:00Z")).empty());
  EXPECT_EQ(query_audio_chunk_id_by_path(conn_, "at").value(), std::optional<std::int64_t>(6));
  EXPECT_EQ(query_audio_chunk_id_by_path(conn_, "nowhere").value(), std::nullopt);
}

}  // namespace media_queries_test
}  // namespace tavrin::database::recall
