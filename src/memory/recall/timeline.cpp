#include "memory/recall/timeline.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/text.hpp"
#include "database/row_reader.hpp"
#include "memory/infra/bridge/time_windows.hpp"
#include "memory/vault/jobs/timeline_hits.hpp"

namespace tavrin::memory::recall {

using nlohmann::json;

namespace {

constexpr const char* kFrameColumns = "SELECT f.id, f.timestamp, f.app_name, f.window_name, f.full_text";
// The memory's creation time, both shown and compared with the bounds.
constexpr const char* kMemoryTime =
    "COALESCE(strftime('%Y-%m-%dT%H:%M:%S', m.created_at) || '+00:00', m.created_at)";
constexpr const char* kVideoTime =
    "COALESCE(strftime('%Y-%m-%dT%H:%M:%S', COALESCE(f.timestamp, vc.created_at)) || '+00:00', f.timestamp, "
    "vc.created_at)";

void append_app_filter(SourceStatement& statement, const TimelineSearchFilter& filter, std::string_view column) {
  if (filter.apps.empty()) return;
  statement.sql += " AND " + std::string(column) + " IN (";
  for (std::size_t i = 0; i < filter.apps.size(); ++i) statement.sql += i == 0 ? "?" : ",?";
  statement.sql += ")";
  statement.values.insert(statement.values.end(), filter.apps.begin(), filter.apps.end());
}

void append_time_filter(SourceStatement& statement, const TimelineSearchFilter& filter, std::string_view column) {
  if (filter.start) {
    statement.sql += " AND " + std::string(column) + " >= ?";
    statement.values.push_back(*filter.start);
  }
  if (filter.end) {
    statement.sql += " AND " + std::string(column) + " <= ?";
    statement.values.push_back(*filter.end);
  }
}

}  // namespace

std::optional<SourceStatement> timeline_source_statement(std::string_view source, const TimelineSearchFilter& filter,
                                                         const SourceQuery& query) {
  const bool match = !query.match.empty();
  const bool relevance = query.ranked && match;
  SourceStatement s;
  auto order = [&](const char* fts_table, const char* time_column) {
    s.sql += relevance ? std::string(" ORDER BY bm25(") + fts_table + ") ASC"
                       : std::string(" ORDER BY ") + time_column + " DESC";
    s.sql += " LIMIT ?";
  };
  if (source == "ocr") {
    s.sql = std::string(kFrameColumns) + " FROM frames f JOIN ocr_text ON ocr_text.frame_id = f.id";
    if (match) {
      s.sql += " JOIN frames_fts ON frames_fts.rowid = f.id WHERE frames_fts MATCH ?";
      s.values.push_back(query.match);
    } else {
      s.sql += " WHERE 1=1";
    }
    append_app_filter(s, filter, "f.app_name");
    append_time_filter(s, filter, "f.timestamp");
    order("frames_fts", "f.timestamp");
  } else if (source == "a11y") {
    // Matching elements are reduced to distinct frames first, so each frame is one hit.
    s.sql = std::string(kFrameColumns) +
            " FROM frames f JOIN (SELECT DISTINCT e.frame_id AS fid FROM elements e WHERE e.on_screen = 1 AND "
            "e.text LIKE '%' || ? || '%') d ON d.fid = f.id WHERE 1=1";
    s.values.push_back(query.query);
    append_app_filter(s, filter, "f.app_name");
    append_time_filter(s, filter, "f.timestamp");
    s.sql += " ORDER BY f.timestamp DESC LIMIT ?";
  } else if (source == "audio") {
    s.sql = "SELECT a.id, COALESCE(t.timestamp, a.timestamp), NULL, NULL, t.transcription FROM "
            "audio_transcriptions t JOIN audio_chunks a ON a.id = t.audio_chunk_id";
    if (match) {
      s.sql += " JOIN audio_transcriptions_fts fts ON fts.rowid = t.id WHERE audio_transcriptions_fts MATCH ?";
      s.values.push_back(query.match);
    } else {
      s.sql += " WHERE length(trim(t.transcription)) > 0";
    }
    append_time_filter(s, filter, "t.timestamp");
    order("audio_transcriptions_fts", "t.timestamp");
  } else if (source == "ui_event") {
    s.sql = "SELECT id, timestamp, app_name, window_name, text_content FROM ui_events WHERE text_content LIKE '%' "
            "|| ? || '%'";
    s.values.push_back(query.query);
    append_app_filter(s, filter, "app_name");
    append_time_filter(s, filter, "timestamp");
    s.sql += " ORDER BY timestamp DESC LIMIT ?";
  } else if (source == "memory") {
    s.sql = std::string("SELECT m.id, ") + kMemoryTime + ", NULL, NULL, m.content FROM memories m";
    if (match) {
      s.sql += " JOIN memories_fts ON memories_fts.rowid = m.id WHERE memories_fts MATCH ?";
      s.values.push_back(query.match);
    } else {
      s.sql += " WHERE 1=1";
    }
    append_time_filter(s, filter, kMemoryTime);
    order("memories_fts", "m.created_at");
  } else if (source == "video_chunk") {
    s.sql = std::string("SELECT vc.id, ") + kVideoTime +
            " AS ts, NULL, NULL, vc.file_path FROM video_chunks vc LEFT JOIN frames f ON f.video_chunk_id = vc.id";
    if (!query.query.empty() || match) {
      // The full-text test is a membership test so that it can stand beside the path test in one OR.
      s.sql += " WHERE (vc.file_path LIKE '%' || ? || '%' OR f.id IN (SELECT rowid FROM frames_fts WHERE frames_fts "
               "MATCH ?))";
      s.values.push_back(query.query);
      s.values.push_back(match ? query.match : "\"\"");
    } else {
      s.sql += " WHERE 1=1";
    }
    // The bounds test each joined row's time before the grouping, so a chunk is kept when any of its
    // rows lies in the window and its time is taken from such a row.
    append_time_filter(s, filter, "ts");
    s.sql += " GROUP BY vc.id ORDER BY ts DESC LIMIT ?";
  } else {
    return std::nullopt;
  }
  return s;
}

namespace {

Result<std::vector<TimelineHit>> run_hit_query(database::Connection& conn, const SourceStatement& s,
                                               std::string_view source, std::int64_t limit) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(s.sql));
  // A statement whose placeholders and values disagree would bind the limit to the wrong one.
  const int expected = sqlite3_bind_parameter_count(statement.raw());
  if (static_cast<std::size_t>(expected) != s.values.size() + 1) {
    return fail(Error("statement has " + std::to_string(expected) + " parameters, " +
                      std::to_string(s.values.size() + 1) + " values given"));
  }
  int index = 1;
  for (const std::string& value : s.values) TAVRIN_RETURN_IF_ERROR(statement.bind(index++, value));
  TAVRIN_RETURN_IF_ERROR(statement.bind(index, limit));
  // Each source answers the same five columns under names of its own (or none): they are read by place.
  return database::collect_rows<TimelineHit>(statement, [&](database::RowReader& row) {
    TimelineHit hit;
    hit.id = row.int64(0);
    hit.timestamp = row.lossy_text(1);
    hit.app_name = row.optional_lossy_text(2);
    hit.window_name = row.optional_lossy_text(3);
    hit.full_text = row.optional_lossy_text(4);
    hit.source = std::string(source);
    return hit;
  });
}

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json timeline_hit_json(const TimelineHit& hit) {
  json value = json::object();
  value["timestamp"] = hit.timestamp;
  value["app_name"] = optional_json(hit.app_name);
  value["window_name"] = optional_json(hit.window_name);
  value["full_text"] = optional_json(hit.full_text);
  value["score"] = hit.score ? json(*hit.score) : json(nullptr);
  value["source"] = hit.source;
  value["id"] = hit.id;
  return value;
}

Task<Result<std::vector<TimelineHit>>> search_timeline_source(database::DatabaseHandle timeline,
                                                            std::string_view source, const TimelineSearchFilter& filter,
                                                            const SourceQuery& query) {
  // `apps` restricts only the sources that carry an application; the others answer as without it.
  std::optional<SourceStatement> statement = timeline_source_statement(source, filter, query);
  if (!statement) co_return fail("unknown timeline source: " + std::string(source));
  auto run = [statement = std::move(*statement), label = std::string(source),
              limit = query.limit](database::Connection& c) { return run_hit_query(c, statement, label, limit); };
  Result<std::vector<TimelineHit>> hits = co_await timeline.call(std::move(run));
  if (!hits) co_return fail("recall sqlite call: " + hits.error().what());
  co_return std::move(*hits);
}

namespace {

// The failure that came back first of one question's searches, which may finish on several threads.
struct FirstFailure {
  std::mutex mutex;
  std::optional<Error> error;
};

Task<Result<std::vector<TimelineHit>>> search_noting_failure(database::DatabaseHandle db, std::string_view source,
                                                           const TimelineSearchFilter& filter, const SourceQuery& query,
                                                           FirstFailure& first) {
  Result<std::vector<TimelineHit>> hits = co_await search_timeline_source(std::move(db), source, filter, query);
  if (!hits) {
    std::lock_guard lock(first.mutex);
    if (!first.error) first.error = hits.error();
  }
  co_return hits;
}

}  // namespace

Task<Result<std::vector<std::vector<TimelineHit>>>> join_timeline_searches(database::DatabaseHandle timeline,
                                                                          const TimelineSearchFilter& filter,
                                                                          const SourceQuery& query) {
  using namespace boost::asio::experimental::awaitable_operators;
  static_assert(std::size(kTimelineSources) == 6);
  // Each source on a read connection of its own when the handle carries them, so the six statements run
  // at once; without readers they queue on the handle's one connection. The searches report failures as
  // results, so every one runs to its end.
  const std::vector<database::DatabaseHandle> readers = timeline.readers();
  auto db = [&](std::size_t i) { return readers.empty() ? timeline : readers[i % readers.size()]; };
  FirstFailure first;
  auto [ocr, a11y, audio, ui_event, memory, video_chunk] =
      co_await on_own_strand_when_bare(search_noting_failure(db(0), kTimelineSources[0], filter, query, first) &&
                                       search_noting_failure(db(1), kTimelineSources[1], filter, query, first) &&
                                       search_noting_failure(db(2), kTimelineSources[2], filter, query, first) &&
                                       search_noting_failure(db(3), kTimelineSources[3], filter, query, first) &&
                                       search_noting_failure(db(4), kTimelineSources[4], filter, query, first) &&
                                       search_noting_failure(db(5), kTimelineSources[5], filter, query, first));
  if (first.error) co_return fail(std::move(*first.error));
  std::vector<std::vector<TimelineHit>> lists;
  lists.reserve(6);
  for (Result<std::vector<TimelineHit>>* hits : {&ocr, &a11y, &audio, &ui_event, &memory, &video_chunk}) {
    lists.push_back(std::move(**hits));
  }
  co_return lists;
}

Task<Result<std::vector<TimelineHit>>> search_timeline(database::DatabaseHandle timeline, TimelineSearchFilter filter,
                                                     std::string query, std::int64_t limit, bool relevance) {
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  const bool has_text = !trim_unicode_space(query).empty();
  const bool ranked = has_text && relevance;
  SourceQuery asked{
      .match = has_text ? infra::bridge::fts_phrase_query(query) : std::string(),
      .query = has_text ? query : std::string(),
      .ranked = ranked,
      .limit = limit,
  };
  Result<std::vector<std::vector<TimelineHit>>> joined = co_await join_timeline_searches(timeline, filter, asked);
  if (!joined) co_return std::unexpected(std::move(joined).error());
  std::vector<std::vector<TimelineHit>> lists = std::move(*joined);
  if (ranked) co_return vault::jobs::fuse_timeline_hits(std::move(lists), static_cast<std::size_t>(limit));

  std::vector<TimelineHit> all;
  for (auto& list : lists) std::move(list.begin(), list.end(), std::back_inserter(all));
  std::stable_sort(all.begin(), all.end(),
                   [](const TimelineHit& a, const TimelineHit& b) { return a.timestamp > b.timestamp; });
  if (all.size() > static_cast<std::size_t>(limit)) all.resize(static_cast<std::size_t>(limit));
  co_return all;
}

}  // namespace tavrin::memory::recall
