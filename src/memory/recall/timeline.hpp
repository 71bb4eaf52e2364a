// Search of the timeline database, the record the screen and audio capture keeps: six sources (screen
// text, accessibility text, audio transcripts, UI events, timeline memories, video chunks) searched for one
// question and merged, by reciprocal rank fusion when there is a query, else by time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"

namespace tavrin::memory::recall {

struct TimelineHit {
  std::string timestamp;  // as its source stores it
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> full_text;
  std::optional<float> score;  // fused score; none unless fused
  std::string source;          // "ocr", "a11y", "audio", "ui_event", "memory", "video_chunk"
  std::int64_t id = 0;
};

// {app_name, full_text, id, score, source, timestamp, window_name}, absent values as null.
nlohmann::json timeline_hit_json(const TimelineHit& hit);

struct TimelineSearchFilter {
  std::vector<std::string> apps;  // empty: every application
  std::optional<std::string> start;  // inclusive, RFC 3339 in UTC, compared as text
  std::optional<std::string> end;
};

// What one source is asked: `match` the full-text expression ("" for none), `query` the raw text of the
// substring tests, `ranked` whether sources with a full-text index order by relevance.
struct SourceQuery {
  std::string match;
  std::string query;
  bool ranked = false;
  std::int64_t limit = 10;
};

// One source's statement as it runs: its text and the texts bound in order; the limit is bound last.
struct SourceStatement {
  std::string sql;
  std::vector<std::string> values;
};

// The statement `source` runs for `query` within `filter`; none for an unknown label.
std::optional<SourceStatement> timeline_source_statement(std::string_view source, const TimelineSearchFilter& filter,
                                                         const SourceQuery& query);

// The source searches, in their fixed order; each runs as one operation on the timeline's worker.
inline constexpr std::string_view kTimelineSources[] = {"ocr", "a11y", "audio", "ui_event", "memory", "video_chunk"};
[[nodiscard]] Task<Result<std::vector<TimelineHit>>> search_timeline_source(database::DatabaseHandle timeline,
                                                                          std::string_view source,
                                                                          const TimelineSearchFilter& filter,
                                                                          const SourceQuery& query);

// The six source searches of one question, started together: their lists in source order, or the first
// failure's error.
[[nodiscard]] Task<Result<std::vector<std::vector<TimelineHit>>>> join_timeline_searches(
    database::DatabaseHandle timeline, const TimelineSearchFilter& filter, const SourceQuery& query);

// All six sources for `query` within `filter`, at most `limit` (clamped to 1..200) hits: fused when
// `relevance` is asked and the query holds more than white space, else newest first by timestamp text
// (equal timestamps keep the sources' order). The first failing source's error fails the search.
[[nodiscard]] Task<Result<std::vector<TimelineHit>>> search_timeline(database::DatabaseHandle timeline,
                                                                   TimelineSearchFilter filter, std::string query,
                                                                   std::int64_t limit, bool relevance);

}  // namespace tavrin::memory::recall
