#include "memory/recall/recap_sources.hpp"

#include <utility>
#include <vector>

#include "database/recall/timeline_db.hpp"
#include "memory/recall/meetings.hpp"
#include "memory/recall/timeline.hpp"

namespace tavrin::memory::recall {

namespace {

namespace jobs = vault::jobs;

Task<Result<std::vector<jobs::TimelineHit>>> search_day(TimelineHandleSource timeline, std::string start,
                                                        std::string end, std::uint32_t limit) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::DatabaseHandle db, co_await timeline());
  TimelineSearchFilter filter{.apps = {}, .start = std::move(start), .end = std::move(end)};
  Result<std::vector<TimelineHit>> hits =
      co_await search_timeline(std::move(db), std::move(filter), std::string(), static_cast<std::int64_t>(limit), false);
  if (!hits) co_return fail(std::move(hits.error()));
  std::vector<jobs::TimelineHit> out;
  out.reserve(hits->size());
  for (TimelineHit& hit : *hits) {
    out.push_back({.id = hit.id,
                   .timestamp = std::move(hit.timestamp),
                   .app_name = std::move(hit.app_name),
                   .window_name = std::move(hit.window_name),
                   .full_text = std::move(hit.full_text),
                   .source = std::move(hit.source),
                   .score = hit.score});
  }
  co_return out;
}

Task<Result<std::vector<jobs::MeetingRecord>>> list_window(TimelineHandleSource timeline,
                                                           std::optional<std::string> start,
                                                           std::optional<std::string> end, std::uint32_t limit) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::DatabaseHandle db, co_await timeline());
  Result<std::vector<MeetingRow>> rows =
      co_await list_meetings(std::move(db), std::move(start), std::move(end), static_cast<std::int64_t>(limit));
  if (!rows) co_return fail(database::recall::timeline_call_error(rows.error()));
  std::vector<jobs::MeetingRecord> out;
  out.reserve(rows->size());
  for (MeetingRow& row : *rows) {
    out.push_back({.id = row.id,
                   .app_name = std::move(row.app_name),
                   .title = std::move(row.title),
                   .started_at = std::move(row.started_at),
                   .ended_at = std::move(row.ended_at)});
  }
  co_return out;
}

Task<Result<jobs::MeetingTranscripts>> load_window(TimelineHandleSource timeline,
                                                   std::vector<jobs::MeetingRecord> meetings) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::DatabaseHandle db, co_await timeline());
  std::vector<MeetingRow> rows;
  rows.reserve(meetings.size());
  for (jobs::MeetingRecord& meeting : meetings) {
    rows.push_back({.app_name = std::move(meeting.app_name),
                    .title = std::move(meeting.title),
                    .started_at = std::move(meeting.started_at),
                    .ended_at = std::move(meeting.ended_at),
                    .id = meeting.id});
  }
  auto loaded = co_await load_meeting_transcripts(std::move(db), std::move(rows));
  if (!loaded) co_return fail(database::recall::timeline_call_error(loaded.error()));
  jobs::MeetingTranscripts out;
  for (auto& [id, lines] : *loaded) {
    std::vector<jobs::MeetingTranscriptSegment>& segments = out[id];
    segments.reserve(lines.size());
    for (MeetingTranscriptLine& line : lines) {
      segments.push_back({.timestamp = std::move(line.timestamp),
                          .device_name = std::move(line.device_name),
                          .text = std::move(line.text)});
    }
  }
  co_return out;
}

}  // namespace

decltype(jobs::RecapServices::search_timeline) recap_timeline_search(TimelineHandleSource timeline) {
  return [timeline = std::move(timeline)](std::string start, std::string end, std::uint32_t limit) {
    return search_day(timeline, std::move(start), std::move(end), limit);
  };
}

decltype(jobs::RecapServices::list_meetings) recap_meeting_list(TimelineHandleSource timeline) {
  return [timeline = std::move(timeline)](std::optional<std::string> start, std::optional<std::string> end,
                                          std::uint32_t limit) {
    return list_window(timeline, std::move(start), std::move(end), limit);
  };
}

decltype(jobs::RecapServices::load_transcripts) recap_meeting_transcripts(TimelineHandleSource timeline) {
  return [timeline = std::move(timeline)](std::vector<jobs::MeetingRecord> meetings) {
    return load_window(timeline, std::move(meetings));
  };
}

}  // namespace tavrin::memory::recall
