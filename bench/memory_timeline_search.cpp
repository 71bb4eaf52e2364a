// recall_search's retrieval over a timeline of 100,000 frames with rows in all six sources (accessibility
// elements, audio transcripts, UI events, memories and video chunks beside the frames' OCR text), in one
// run: the six source searches of one question (newest first with a query, by relevance, and without a
// query) with one read connection per source, and through one connection where the six statements
// queue; beside a plain FTS5 query for the same words over the same frames. Then each source's own
// search. Each row reports its p50 and p99 in microseconds; the closing lines give the rows' times over
// the bare query's and the readers' over the one connection's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_folder.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"
#include "database/recall/timeline_db.hpp"
#include "database/vec.hpp"
#include "memory/recall/timeline.hpp"
#include "percentiles.hpp"
#include "ratio_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

constexpr int kFrames = 100'000;
constexpr const char* kQuery = "falcon launch";

// Screen text (the frame's and its OCR row's) of a dozen words from a vocabulary of 2,000, the query's words among them now and then.
std::string screen_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 1999);
  std::string text;
  for (int i = 0; i < 12; ++i) {
    const int w = word(rng);
    text += w == 7 ? "falcon" : w == 11 ? "launch" : "w" + std::to_string(w);
    text += ' ';
  }
  return text;
}
// The other five sources, in the proportions of a few weeks' capture: three accessibility elements per
// frame (one in ten off screen, each with its properties), a UI event per two frames, an audio chunk per
// ten frames with two transcripts each, a few thousand memories and a thousand video chunks. The query's
// words turn up in each source now and then.
Status fill_other_sources(database::Connection& conn) {
  return conn.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299999)
INSERT INTO elements (frame_id, source, role, text, depth, left_bound, top_bound, width_bound, height_bound,
                      sort_order, properties, on_screen)
SELECT i / 3 + 1, 'accessibility', 'AXStaticText',
       CASE WHEN i % 997 = 0 THEN 'falcon launch window' ELSE 'label w' || (i * 7919 % 2000) || ' w' || (i % 1999) END,
       i % 6, 10.0, 20.0, 300.0, 24.0, i % 3,
       '{"enabled":true,"focused":false,"identifier":"element-' || i || '","help":"w' || (i % 1997) || '"}',
       i % 10 <> 0
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
INSERT INTO ui_events (timestamp, kind, app_name, window_name, text_content, metadata)
SELECT strftime('%Y-%m-%dT%H:%M:%S', '2026-01-01T00:00:00', '+' || (i * 4) || ' seconds') || '+00:00', 'text',
       CASE WHEN i % 3 = 0 THEN 'Editor' ELSE 'Browser' END, 'window ' || (i % 50),
       CASE WHEN i % 499 = 0 THEN 'typed falcon launch notes' ELSE 'typed w' || (i * 31 % 2000) || ' w' || (i % 1993) END,
       '{}'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO audio_chunks (file_path, timestamp, device_name)
SELECT '/audio/chunk-' || i || '.wav',
       strftime('%Y-%m-%dT%H:%M:%S', '2026-01-01T00:00:00', '+' || (i * 20) || ' seconds') || '+00:00', 'microphone'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO audio_transcriptions (audio_chunk_id, transcription, timestamp, device, text_length)
SELECT i / 2 + 1,
       CASE WHEN i % 211 = 0 THEN 'the falcon launch is on' ELSE 'spoken w' || (i * 13 % 2000) || ' w' || (i % 1987) END,
       strftime('%Y-%m-%dT%H:%M:%S', '2026-01-01T00:00:00', '+' || (i * 10) || ' seconds') || '+00:00', 'microphone', 20
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO memories (content, source, created_at)
SELECT CASE WHEN i % 101 = 0 THEN 'remember the falcon launch' ELSE 'memory w' || (i * 17 % 2000) END, 'chat',
       strftime('%Y-%m-%d %H:%M:%S', '2026-01-01T00:00:00', '+' || (i * 40) || ' seconds')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO video_chunks (device_name, file_path, created_at)
SELECT 'display', '/video/chunk-' || i || '.mp4',
       strftime('%Y-%m-%d %H:%M:%S', '2026-01-01T00:00:00', '+' || (i * 200) || ' seconds')
FROM n;
)sql");
}

Status fill_frames(database::Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto insert, conn.prepare("INSERT INTO frames (timestamp, app_name, window_name, full_text) "
                                                    "VALUES (?1, ?2, ?3, ?4)"));
  TAVRIN_ASSIGN_OR_RETURN(auto ocr, conn.prepare("INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, "
                                                 "text_length) VALUES (?1, ?2, '[]', 'tesseract', ?3)"));
  std::mt19937 rng(42);
  const std::int64_t start = *parse_rfc3339_ns("2026-01-01T00:00:00Z");
  for (int i = 0; i < kFrames; ++i) {
    insert.reset();
    TAVRIN_RETURN_IF_ERROR(
        insert.bind(1, format_rfc3339_ns(start + std::int64_t{i} * 2'000'000'000, 9, UtcSuffix::offset)));
    TAVRIN_RETURN_IF_ERROR(insert.bind(2, i % 3 == 0 ? "Editor" : "Browser"));
    TAVRIN_RETURN_IF_ERROR(insert.bind(3, "window " + std::to_string(i % 50)));
    const std::string text = screen_text(rng);
    TAVRIN_RETURN_IF_ERROR(insert.bind(4, text));
    TAVRIN_RETURN_IF_ERROR(insert.run());
    ocr.reset();
    TAVRIN_RETURN_IF_ERROR(ocr.bind(1, conn.last_insert_rowid()));
    TAVRIN_RETURN_IF_ERROR(ocr.bind(2, text));
    TAVRIN_RETURN_IF_ERROR(ocr.bind(3, static_cast<std::int64_t>(text.size())));
    TAVRIN_RETURN_IF_ERROR(ocr.run());
  }
  return fill_other_sources(conn);
}

// One file through two handles: "current" carries the search's read connections; "one_connection" has
// none, so the six statements queue on it.
struct Timelines {
  database::DatabaseHandle current;
  database::DatabaseHandle one_connection;
};

database::DatabaseHandle open_or_throw(const fs::path& path, int flags = database::default_open_flags()) {
  auto opened = database::DatabaseHandle::open(path.string(), flags);
  if (!opened) throw std::runtime_error(opened.error().what());
  return std::move(*opened);
}

database::DatabaseHandle with_readers(database::DatabaseHandle db, const fs::path& path) {
  std::vector<database::DatabaseHandle> readers;
  for (std::size_t i = 0; i < database::recall::kTimelineSearchReaders; ++i) {
    readers.push_back(open_or_throw(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  }
  db.attach_readers(std::move(readers));
  return db;
}

Timelines& timelines() {
  static Timelines both = [] {
    (void)database::register_vec_extension();
    const fs::path current = bench_folder() / "timeline.sqlite";
    database::DatabaseHandle db = open_or_throw(current);
    auto fill = [&](database::Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(c.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON"));
      TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, database::recall::TIMELINE_MIGRATIONS));
      TAVRIN_RETURN_IF_ERROR(database::with_deferred_transaction(c, fill_frames));
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t elements,
                              c.query_int64("SELECT count(*) FROM elements WHERE on_screen = 1"));
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t events, c.query_int64("SELECT count(*) FROM ui_events"));
      std::printf("rows: %d frames, %lld on-screen elements, %lld UI events\n", kFrames,
                  static_cast<long long>(elements), static_cast<long long>(events));
      return {};
    };
    if (Status made = db.call_blocking(fill); !made) throw std::runtime_error(made.error().what());
    return Timelines{with_readers(std::move(db), current), open_or_throw(current)};
  }();
  return both;
}

database::DatabaseHandle schema(int which) {
  return which == 0 ? timelines().current : timelines().one_connection;
}
constexpr const char* kSchemas[] = {"current", "one_connection"};

void report(benchmark::State& state, std::vector<double> micros) {
  const bench::Percentiles p = bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

// One question: the query and the order asked.
struct Question {
  const char* name;
  const char* query;
  bool relevance;
};
constexpr Question kQuestions[] = {{"time", kQuery, false}, {"relevance", kQuery, true}, {"no_query", "", false}};

void recall_search(benchmark::State& state, int which, Question question) {
  database::DatabaseHandle db = schema(which);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    auto hits = run_current_thread(memory::recall::search_timeline(db, {}, question.query, 25, question.relevance));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (!hits || hits->empty()) {
      state.SkipWithError(hits ? "no hits" : "search failed");
      break;
    }
  }
  report(state, std::move(micros));
}

void plain_fts5(benchmark::State& state) {
  database::DatabaseHandle db = schema(0);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    auto query = [](database::Connection& c) -> Result<int> {
      TAVRIN_ASSIGN_OR_RETURN(auto stmt, c.prepare("SELECT f.id, f.timestamp, f.app_name, f.window_name, f.full_text "
                                                   "FROM frames_fts JOIN frames f ON f.id = frames_fts.rowid "
                                                   "WHERE frames_fts MATCH ?1 ORDER BY f.timestamp DESC LIMIT 25"));
      TAVRIN_RETURN_IF_ERROR(stmt.bind(1, "\"falcon\"* \"launch\"*"));
      int rows = 0;
      for (;;) {
        TAVRIN_ASSIGN_OR_RETURN(bool more, stmt.step());
        if (!more) break;
        ++rows;
      }
      return rows;
    };
    Result<int> rows = db.call_blocking(query);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (!rows || *rows == 0) {
      state.SkipWithError(rows ? "no rows" : "query failed");
      break;
    }
  }
  report(state, std::move(micros));
}

// One source's own search for the query, newest first.
void source_search(benchmark::State& state, int which, std::string_view source) {
  database::DatabaseHandle db = schema(which);
  const memory::recall::SourceQuery query{
      .match = "\"falcon\"* \"launch\"*", .query = kQuery, .ranked = false, .limit = 25};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    auto hits = run_current_thread(memory::recall::search_timeline_source(db, source, {}, query));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun).count());
    if (!hits) {
      state.SkipWithError("search failed");
      break;
    }
  }
  report(state, std::move(micros));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ratios;
  for (const Question& question : kQuestions) {
    for (int which : {0, 1}) {
      const std::string name = std::string("BM_RecallSearch/") + question.name + "/" + kSchemas[which];
      benchmark::RegisterBenchmark(name.c_str(), recall_search, which, question)->UseRealTime()->Unit(benchmark::kMicrosecond);
      ratios.emplace_back(name, "BM_PlainFts5");
    }
    ratios.emplace_back(std::string("BM_RecallSearch/") + question.name + "/current",
                        std::string("BM_RecallSearch/") + question.name + "/one_connection");
  }
  benchmark::RegisterBenchmark("BM_PlainFts5", plain_fts5)->UseRealTime()->Unit(benchmark::kMicrosecond);
  for (std::string_view source : memory::recall::kTimelineSources) {
    const std::string name = "BM_Source/" + std::string(source);
    benchmark::RegisterBenchmark(name.c_str(), source_search, 0, source)->UseRealTime()->Unit(benchmark::kMicrosecond);
    ratios.emplace_back(name, "BM_PlainFts5");
  }
  tavrin::bench::run_with_ratio_table(argc, argv, std::move(ratios));
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
  return 0;
}
