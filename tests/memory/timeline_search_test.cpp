// The timeline search's substring sources answer as their plain statements do for texts with wildcards,
// quotes and letters beyond ASCII; a handle with read connections answers as one without, also while
// another thread writes.
#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/row_reader.hpp"
#include "memory/recall/timeline.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::recall {
namespace {

using database::Connection;
using database::DatabaseHandle;
using database::recall::TIMELINE_MIGRATIONS;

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

// Frames and UI events that share times (so the order of equal times shows), and texts with the
// characters a substring test treats apart: LIKE's wildcards, quotes, a backslash, letters beyond ASCII
// in two cases, an empty text and none.
constexpr const char* kSubstringRows = R"sql(
INSERT INTO frames (id, timestamp, app_name, window_name, full_text) VALUES
  (1, '2026-01-05T09:00:00+00:00', 'Editor', 'a', 'one'), (2, '2026-01-05T09:00:00+00:00', 'Browser', 'b', 'two'),
  (3, '2026-01-05T08:00:00+00:00', 'Editor', 'c', 'three'), (4, '2026-01-05T09:00:00+00:00', 'Editor', 'd', 'four'),
  (5, '2026-01-05T10:00:00+00:00', 'Browser', 'e', NULL), (6, '2026-01-05T09:00:00+00:00', 'Browser', 'f', 'six'),
  (7, '2026-01-05T11:00:00+00:00', 'Editor', 'g', 'seven');
INSERT INTO elements (frame_id, source, text, on_screen) VALUES
  (6, 'ax', 'Budget Tab', 1), (2, 'ax', 'budget_total 50% off', 1), (4, 'ax', 'don''t "quote" me', 1),
  (1, 'ax', 'naïve café', 1), (4, 'ax', 'NAÏVE CAFÉ', 1), (3, 'ax', 'back\slash a%b', 1),
  (5, 'ax', 'Save as…', 1), (7, 'ax', '', 1), (7, 'ax', NULL, 1), (1, 'ax', 'budget hidden', 0),
  (2, 'ax', 'budget tab again', 1), (6, 'ax', 'x_y', 1);
INSERT INTO ui_events (id, timestamp, kind, app_name, text_content) VALUES
  (1, '2026-01-05T09:00:00+00:00', 'key', 'Editor', 'typed budget tab'),
  (2, '2026-01-05T09:00:00+00:00', 'key', 'Browser', 'BUDGET_TOTAL 50%'),
  (3, '2026-01-05T08:00:00+00:00', 'key', 'Editor', 'don''t "quote" me'),
  (4, '2026-01-05T09:00:00+00:00', 'key', 'Editor', 'naïve café'),
  (5, '2026-01-05T10:00:00+00:00', 'key', 'Browser', 'back\slash a%b …'),
  (6, '2026-01-05T09:00:00+00:00', 'key', 'Browser', ''), (7, '2026-01-05T11:00:00+00:00', 'key', 'Editor', NULL);
)sql";

// The plain statements of the two substring sources, their hits one line each.
Result<std::vector<std::string>> plain_substring_hits(Connection& conn, std::string_view source, const std::string& raw,
                                                      const TimelineSearchFilter& filter, std::int64_t limit) {
  const bool frames = source == "a11y";
  std::string sql = frames ? "SELECT f.id, f.timestamp, f.app_name, f.window_name, f.full_text FROM frames f JOIN "
                             "(SELECT DISTINCT e.frame_id AS fid FROM elements e WHERE e.on_screen = 1 AND e.text "
                             "LIKE '%' || ? || '%') d ON d.fid = f.id WHERE 1=1"
                           : "SELECT id, timestamp, app_name, window_name, text_content FROM ui_events WHERE "
                             "text_content LIKE '%' || ? || '%'";
  const std::string app = frames ? "f.app_name" : "app_name";
  const std::string time = frames ? "f.timestamp" : "timestamp";
  std::vector<std::string> values{raw};
  if (!filter.apps.empty()) {
    sql += " AND " + app + " IN (";
    for (std::size_t i = 0; i < filter.apps.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    values.insert(values.end(), filter.apps.begin(), filter.apps.end());
  }
  if (filter.start) {
    sql += " AND " + time + " >= ?";
    values.push_back(*filter.start);
  }
  if (filter.end) {
    sql += " AND " + time + " <= ?";
    values.push_back(*filter.end);
  }
  sql += " ORDER BY " + time + " DESC LIMIT ?";
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(sql));
  int index = 1;
  for (const std::string& value : values) TAVRIN_RETURN_IF_ERROR(statement.bind(index++, value));
  TAVRIN_RETURN_IF_ERROR(statement.bind(index, limit));
  return database::collect_rows<std::string>(statement, [](database::RowReader& row) {
    return std::to_string(row.int64(0)) + "|" + row.text(1) + "|" + row.optional_text(2).value_or("-") + "|" +
           row.optional_text(3).value_or("-") + "|" + row.optional_text(4).value_or("-");
  });
}

TEST(TimelineSearchSubstrings, EachSourceKeepsTheRowsAndOrderOfItsPlainStatement) {
  auto opened = DatabaseHandle::open(std::string(":memory:"));
  ASSERT_TRUE(opened) << opened.error().what();
  DatabaseHandle db = std::move(*opened);
  auto fill = [](Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, TIMELINE_MIGRATIONS));
    return c.exec(kSubstringRows);
  };
  ASSERT_TRUE(db.call_blocking(fill));

  const std::vector<std::string> raws = {
      "", " ", "budget", "BUDGET", "Budget Tab", "budget tab", " tab", "%", "_", "%%", "__", "50%", "a%b",
      "_total", "x_y", "'", "don't", "\"quote\"", "\"", "\\", "back\\slash", "é", "É", "café", "naïve café",
      "NAÏVE", "…", "as…", "zz", "t", " me"};
  const std::vector<TimelineSearchFilter> filters = {
      {},
      {.apps = {"Editor"}, .start = std::nullopt, .end = std::nullopt},
      {.apps = {"Browser", "Editor"}, .start = std::nullopt, .end = std::nullopt},
      {.apps = {}, .start = "2026-01-05T09:00:00+00:00", .end = "2026-01-05T10:00:00+00:00"},
  };
  int compared_hits = 0;
  for (std::string_view source : {"a11y", "ui_event"}) {
    for (const std::string& raw : raws) {
      for (const TimelineSearchFilter& filter : filters) {
        for (std::int64_t limit : {25, 2}) {
          auto plain = db.call_blocking(
              [&](Connection& c) { return plain_substring_hits(c, source, raw, filter, limit); });
          ASSERT_TRUE(plain) << plain.error().what();
          const SourceQuery query{.match = "", .query = raw, .ranked = false, .limit = limit};
          auto hits = run_current_thread(search_timeline_source(db, source, filter, query));
          ASSERT_TRUE(hits) << hits.error().what();
          std::vector<std::string> lines;
          for (const TimelineHit& hit : *hits) {
            EXPECT_EQ(hit.source, source);
            lines.push_back(std::to_string(hit.id) + "|" + hit.timestamp + "|" + hit.app_name.value_or("-") + "|" +
                            hit.window_name.value_or("-") + "|" + hit.full_text.value_or("-"));
          }
          EXPECT_EQ(lines, *plain) << source << " \"" << raw << "\" apps " << filter.apps.size() << " limit " << limit;
          compared_hits += static_cast<int>(lines.size());
        }
      }
    }
  }
  EXPECT_GT(compared_hits, 300);
}

// The search's questions, on a file that a handle with read connections and one without both open.
class TimelineSearchReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DatabaseHandle::open(file().string());
    ASSERT_TRUE(opened) << opened.error().what();
    writer_.emplace(std::move(*opened));
    auto fill = [](Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON"));
      TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, TIMELINE_MIGRATIONS));
      TAVRIN_RETURN_IF_ERROR(c.exec(kRows));
      return c.exec("INSERT INTO elements (frame_id, source, text, on_screen) VALUES (1, 'ax', 'budget plan', 1)");
    };
    ASSERT_TRUE(writer_->call_blocking(fill));
    auto second = DatabaseHandle::open(file().string());
    ASSERT_TRUE(second) << second.error().what();
    searched_.emplace(std::move(*second));
    std::vector<DatabaseHandle> readers;
    for (std::size_t i = 0; i < database::recall::kTimelineSearchReaders; ++i) {
      auto reader = DatabaseHandle::open(file().string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      ASSERT_TRUE(reader) << reader.error().what();
      readers.push_back(std::move(*reader));
    }
    searched_->attach_readers(std::move(readers));
  }
  void TearDown() override {
    if (searched_) {
      EXPECT_TRUE(searched_->close());
    }
    if (writer_) {
      EXPECT_TRUE(writer_->close());
    }
  }
  std::filesystem::path file() const { return folder_ / "timeline.sqlite"; }

  test::TempDir folder_{"tavrin-timeline-readers"};
  std::optional<DatabaseHandle> writer_;
  std::optional<DatabaseHandle> searched_;
};

TEST_F(TimelineSearchReaders, AnswerAsTheOneConnectionAndCloseWithTheHandle) {
  const TimelineSearchFilter all;
  const TimelineSearchFilter morning{.apps = {}, .start = "2026-01-05T08:00:00+00:00", .end = "2026-01-05T12:00:00+00:00"};
  const std::vector<Question> questions = {
      {"budget", false, all, 25}, {"budget", true, all, 25},     {"", false, all, 25},
      {"budget", true, morning, 25}, {"bud", false, all, 2},    {"100%", false, all, 25},
  };
  const std::vector<std::string> alone = answers(*writer_, questions);
  EXPECT_GT(alone.size(), questions.size());
  EXPECT_EQ(answers(*searched_, questions), alone);

  const std::vector<DatabaseHandle> readers = searched_->readers();
  ASSERT_EQ(readers.size(), database::recall::kTimelineSearchReaders);
  EXPECT_TRUE(searched_->close());
  for (const DatabaseHandle& reader : readers) EXPECT_TRUE(reader.closed());
  searched_.reset();
}

// A source whose statement fails on its reader fails the question with its error, as on one connection.
TEST_F(TimelineSearchReaders, AFailingSourceFailsTheQuestion) {
  auto drop = [](Connection& c) { return c.exec("DROP TABLE memories_fts"); };
  ASSERT_TRUE(writer_->call_blocking(drop));
  auto hits = run_current_thread(search_timeline(*searched_, {}, "budget", 25, true));
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().what().starts_with("recall sqlite call: ")) << hits.error().what();
  EXPECT_TRUE(hits.error().what().contains("memories_fts")) << hits.error().what();
}

// Questions asked at once from a pool of threads while another connection writes frames: every one
// answers with hits of the six sources, newest first when not ranked.
TEST_F(TimelineSearchReaders, QuestionsAtOnceWhileFramesAreWritten) {
  Runtime runtime;
  runtime.start(4);
  std::atomic<bool> stop{false};
  std::thread writing([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto insert = [i](Connection& c) {
        return c.exec("INSERT INTO frames (timestamp, app_name, window_name, full_text) VALUES ('2026-01-06T00:00:" +
                      std::to_string(10 + i % 50) + "+00:00', 'Editor', 'w', 'budget written')");
      };
      ASSERT_TRUE(writer_->call_blocking(insert));
    }
  });
  std::vector<std::future<Result<std::vector<TimelineHit>>>> asked;
  for (int i = 0; i < 24; ++i) {
    asked.push_back(boost::asio::co_spawn(runtime.executor(),
                                          search_timeline(*searched_, {}, i % 3 == 0 ? "" : "budget", 25, i % 2 == 0),
                                          boost::asio::use_future));
  }
  for (auto& answer : asked) {
    Result<std::vector<TimelineHit>> hits = answer.get();
    ASSERT_TRUE(hits) << hits.error().what();
    EXPECT_FALSE(hits->empty());
    if (!hits->empty() && !hits->front().score) {
      EXPECT_TRUE(std::is_sorted(hits->begin(), hits->end(),
                                 [](const TimelineHit& a, const TimelineHit& b) { return a.timestamp > b.timestamp; }));
    }
    for (const TimelineHit& hit : *hits) {
      EXPECT_TRUE(std::find(std::begin(kTimelineSources), std::end(kTimelineSources), hit.source) !=
                  std::end(kTimelineSources))
          << hit.source;
    }
  }
  stop = true;
  writing.join();
  runtime.stop();
}

Task<void> ask_repeatedly(DatabaseHandle db, int times, std::promise<int>* answered) {
  int whole = 0;
  for (int i = 0; i < times; ++i) {
    Result<std::vector<TimelineHit>> hits = co_await search_timeline(db, {}, "budget", 25, true);
    whole += hits && !hits->empty();
  }
  answered->set_value(whole);
}

// The timeline search command runs on the pool's bare executor, where the six sources' statements, answered
// by the readers' threads, can end while the later ones are still being started: every question still
// answers once, whole.
TEST_F(TimelineSearchReaders, TheSixSourcesOnThePoolsBareExecutor) {
  Runtime runtime;
  runtime.start(4);
  constexpr int kTimes = 200;
  std::promise<int> answered;
  spawn(runtime.executor(), ask_repeatedly(*searched_, kTimes, &answered));
  EXPECT_EQ(answered.get_future().get(), kTimes);
  runtime.stop();
}

}  // namespace
}  // namespace tavrin::memory::recall
