// The timeline search on an existing database before and after it gains the search indexes: the same
// hits in the same order for a table of questions, and each source's statement read through the indexes
// instead of a scan and a sort of its table.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "memory/recall/timeline.hpp"

namespace tavrin::memory::recall {
namespace {

using database::Connection;
using database::DatabaseHandle;
using database::recall::TIMELINE_MIGRATIONS;

// The migrations an existing database had before the search indexes.
std::span<const database::Migration> before_search_indexes() {
  std::size_t n = 0;
  while (n < TIMELINE_MIGRATIONS.size() && TIMELINE_MIGRATIONS[n].name != "0009_recall_search_indexes.sql") ++n;
  return TIMELINE_MIGRATIONS.first(n);
}

// Rows of all six sources; within a source no two rows share a time, so each source's own order is defined.
constexpr const char* kRows = R"sql(
INSERT INTO video_chunks (id, file_path, created_at) VALUES
  (1, '/rec/budget.mp4', '2026-01-05 05:00:00'), (2, '/rec/day.mp4', '2026-01-04 05:00:00');
INSERT INTO frames (id, timestamp, app_name, window_name, full_text, video_chunk_id) VALUES
  (1, '2026-01-05T09:00:00+00:00', 'Editor', 'plan.md', 'budget plan', NULL),
  (2, '2026-01-05T10:00:00+00:00', 'Browser', 'news', 'budget news', 2),
  (3, '2026-01-05T11:00:00+00:00', 'Editor', 'notes', 'lunch', 2),
  (4, '2026-01-05T12:00:00+00:00', 'Browser', 'mail', 'budgeting mail', NULL),
  (5, '2026-01-05T13:00:00+00:00', 'Editor', 'draft', 'draft 100% done', NULL);
INSERT INTO ocr_text (frame_id, text) VALUES
  (1, 'budget'), (1, 'plan'), (2, 'budget news'), (3, 'lunch'), (4, 'budgeting mail'), (5, 'draft');
INSERT INTO elements (frame_id, source, text, on_screen) VALUES
  (2, 'ax', 'Budget tab', 1), (3, 'ax', 'menu', 1), (1, 'ax', 'budget hidden', 0), (4, 'ax', NULL, 1),
  (4, 'ax', 'budget total', 1), (4, 'ax', 'budget again', 1), (5, 'ax', '100% done', 1);
INSERT INTO audio_chunks (id, file_path, timestamp, device_name) VALUES
  (1, 'a.wav', '2026-01-05T08:00:00+00:00', 'mic'), (2, 'b.wav', '2026-01-05T14:00:00+00:00', 'mic');
INSERT INTO audio_transcriptions (id, audio_chunk_id, transcription, timestamp) VALUES
  (1, 1, 'the budget call', '2026-01-05T08:00:05+00:00'), (2, 1, '   ', '2026-01-05T08:00:09+00:00'),
  (3, 2, 'budget wrap-up', '2026-01-05T14:00:01+00:00'), (4, 2, 'no time of its own', NULL);
INSERT INTO ui_events (id, timestamp, kind, app_name, text_content) VALUES
  (1, '2026-01-05T07:00:00+00:00', 'key', 'Editor', 'typed budget'),
  (2, '2026-01-05T12:00:00+00:00', 'click', 'Browser', 'clicked'),
  (3, '2026-01-05T09:30:00+00:00', 'key', 'Browser', 'BUDGET in capitals'),
  (4, '2026-01-05T15:00:00+00:00', 'key', 'Editor', NULL);
INSERT INTO memories (id, content, created_at) VALUES
  (1, 'budget memory', '2026-01-05 06:00:00'), (2, 'lunch memory', '2026-01-05 11:30:00'),
  (3, 'budget review', '2026-01-05T16:00:00');
)sql";

struct Question {
  const char* query;
  bool relevance;
  TimelineSearchFilter filter;
  std::int64_t limit;
};

// Every hit of every question, one line each, in answer order.
std::vector<std::string> answers(DatabaseHandle& db, const std::vector<Question>& questions) {
  std::vector<std::string> lines;
  for (const Question& q : questions) {
    auto hits = run_current_thread(search_timeline(db, q.filter, q.query, q.limit, q.relevance));
    EXPECT_TRUE(hits) << q.query << ": " << hits.error().what();
    lines.push_back(std::string("question ") + q.query + (q.relevance ? " relevance" : " time"));
    for (const TimelineHit& hit : hits.value_or(std::vector<TimelineHit>{})) lines.push_back(timeline_hit_json(hit).dump());
  }
  return lines;
}

TEST(TimelineSearchIndexes, AnExistingDatabaseUpgradesAndAnswersEveryQuestionAlike) {
  auto opened = DatabaseHandle::open(std::string(":memory:"));
  ASSERT_TRUE(opened) << opened.error().what();
  DatabaseHandle db = std::move(*opened);
  auto earlier = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA foreign_keys = ON"));
    TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, before_search_indexes()));
    return c.exec(kRows);
  };
  ASSERT_TRUE(db.call_blocking(earlier));

  const TimelineSearchFilter all;
  const TimelineSearchFilter editor{.apps = {"Editor"}, .start = std::nullopt, .end = std::nullopt};
  const TimelineSearchFilter morning{.apps = {}, .start = "2026-01-05T08:00:00+00:00", .end = "2026-01-05T12:00:00+00:00"};
  const std::vector<Question> questions = {
      {"budget", false, all, 25},   {"budget", true, all, 25},      {"", false, all, 25},
      {"  ", true, all, 25},        {"budget", false, editor, 25},  {"budget", true, editor, 25},
      {"", false, morning, 25},     {"budget", true, morning, 25},  {"budget", false, morning, 2},
      {"bud", false, all, 25},      {"100%", false, all, 25},       {"", false, all, 3},
  };
  const std::vector<std::string> before = answers(db, questions);
  // The fixture reaches every source, so each statement is compared.
  for (std::string_view source : kTimelineSources) {
    const std::string label = "\"source\":\"" + std::string(source) + "\"";
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const std::string& l) { return l.contains(label); }))
        << source;
  }

  auto upgrade = [](Connection& c) { return database::run_migrations(c, TIMELINE_MIGRATIONS); };
  ASSERT_TRUE(db.call_blocking(upgrade));
  auto indexes = db.call_blocking([](Connection& c) {
    return c.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                         "('idx_elements_on_screen_text', 'idx_ui_events_timestamp_text', "
                         "'idx_audio_transcriptions_timestamp', 'idx_memories_created_at')");
  });
  ASSERT_TRUE(indexes);
  EXPECT_EQ(*indexes, 4);
  EXPECT_EQ(answers(db, questions), before);
}

// EXPLAIN QUERY PLAN of one source's statement, one step a line.
std::string plan(Connection& conn, std::string_view source, const TimelineSearchFilter& filter, const SourceQuery& query) {
  std::optional<SourceStatement> statement = timeline_source_statement(source, filter, query);
  if (!statement) return "no statement";
  auto explain = conn.prepare("EXPLAIN QUERY PLAN " + statement->sql);
  if (!explain) return explain.error().what();
  std::string steps;
  for (;;) {
    auto more = explain->step();
    if (!more) return more.error().what();
    if (!*more) break;
    steps += explain->get_text(3).value_or("?") + "\n";
  }
  return steps;
}

// The substring sources read a small index instead of the table, and every newest-first list walks an
// index of its time column to the limit instead of sorting the whole table.
TEST(TimelineSearchIndexes, TheStatementsReadTheirIndexes) {
  auto conn = Connection::open(std::string(":memory:"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(database::run_migrations(*conn, TIMELINE_MIGRATIONS));
  const SourceQuery words{.match = "\"budget\"*", .query = "budget", .ranked = false, .limit = 25};
  const SourceQuery nothing{.match = "", .query = "", .ranked = false, .limit = 25};
  const TimelineSearchFilter bounded{.apps = {}, .start = "2026-01-05T08:00:00+00:00", .end = "2026-01-05T12:00:00+00:00"};
  struct Case {
    std::string_view source;
    SourceQuery query;
    TimelineSearchFilter filter;
    const char* step;  // a step the plan must hold
  };
  const Case cases[] = {
      {"a11y", words, {}, "COVERING INDEX idx_elements_on_screen_text (on_screen=?)"},
      {"a11y", nothing, {}, "COVERING INDEX idx_elements_on_screen_text (on_screen=?)"},
      {"ui_event", words, {}, "SCAN ui_events USING INDEX idx_ui_events_timestamp_text"},
      {"ui_event", words, bounded, "ui_events USING INDEX idx_ui_events_timestamp_text (timestamp>? AND timestamp<?)"},
      {"audio", nothing, {}, "SCAN t USING INDEX idx_audio_transcriptions_timestamp"},
      {"memory", nothing, {}, "SCAN m USING INDEX idx_memories_created_at"},
      {"ocr", nothing, {}, "SCAN f USING INDEX idx_frames_timestamp"},
      {"video_chunk", words, {}, "INDEX idx_frames_video_chunk (video_chunk_id=?)"},
  };
  for (const Case& c : cases) {
    const std::string steps = plan(*conn, c.source, c.filter, c.query);
    EXPECT_TRUE(steps.contains(c.step)) << c.source << ":\n" << steps;
    // The index gives the frames in id order, so the distinct frame ids need no sort of their own.
    if (c.source == "a11y") {
      EXPECT_FALSE(steps.contains("TEMP B-TREE FOR DISTINCT")) << steps;
    }
    if (c.source != "a11y" && c.source != "video_chunk") {
      EXPECT_FALSE(steps.contains("TEMP B-TREE FOR ORDER BY")) << c.source << ":\n" << steps;
    }
  }
}

}  // namespace
}  // namespace tavrin::memory::recall
