#include "memory/recall/meetings.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "database/record_fields.hpp"
#include "database/row_reader.hpp"

namespace tavrin::memory::recall {

std::array<std::string, 4> meeting_device_name(std::string_view app, bool browser) {
  const std::string first = "meeting::" + std::string(app);
  const std::string second = "meeting::" + std::string(browser ? std::string_view("Browser") : app);
  return {first, first + " (system)", second, second + " (system)"};
}

Task<Result<std::vector<MeetingRow>>> list_meetings(database::DatabaseHandle timeline, std::optional<std::string> lower,
                                                  std::optional<std::string> upper, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, 500);
  auto read = [lower = std::move(lower), upper = std::move(upper),
               limit](database::Connection& c) -> Result<std::vector<MeetingRow>> {
    TAVRIN_ASSIGN_OR_RETURN(auto statement,
                            c.prepare("SELECT id, app_name, title, started_at, ended_at\n"
                                      "FROM meetings\n"
                                      "WHERE ((?1 IS NULL AND ?2 IS NULL) OR started_at IS NOT NULL)\n"
                                      "AND (?2 IS NULL OR JULIANDAY(started_at) <= JULIANDAY(?2))\n"
                                      "AND (?1 IS NULL OR JULIANDAY(COALESCE(ended_at, started_at)) >= JULIANDAY(?1))\n"
                                      "ORDER BY id DESC\n"
                                      "LIMIT ?3"));
    TAVRIN_RETURN_IF_ERROR(statement.bind(1, lower));
    TAVRIN_RETURN_IF_ERROR(statement.bind(2, upper));
    TAVRIN_RETURN_IF_ERROR(statement.bind(3, limit));
    return database::collect_rows<MeetingRow>(statement, [](database::RowReader& row) {
      MeetingRow meeting;
      meeting.id = row.int64("id");
      meeting.app_name = row.optional_text("app_name");
      meeting.title = row.optional_text("title");
      meeting.started_at = row.optional_text("started_at");
      meeting.ended_at = row.optional_text("ended_at");
      return meeting;
    });
  };
  Result<std::vector<MeetingRow>> rows = co_await timeline.call(std::move(read));
  co_return rows;
}

Result<std::map<std::int64_t, std::vector<MeetingTranscriptLine>>> read_meeting_transcripts(
    database::Connection& c, const std::vector<MeetingRow>& meetings) {
  using Transcripts = std::map<std::int64_t, std::vector<MeetingTranscriptLine>>;
  Transcripts transcripts;
  if (std::none_of(meetings.begin(), meetings.end(), [](const MeetingRow& m) { return m.app_name.has_value(); })) {
    return transcripts;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          c.prepare("SELECT ac.timestamp, ac.device_name, at.transcription\n"
                                    "FROM audio_transcriptions at\n"
                                    "JOIN audio_chunks ac ON ac.id = at.audio_chunk_id\n"
                                    "WHERE ac.device_name IN (?1, ?2, ?3, ?4)\n"
                                    "AND length(trim(at.transcription)) > 0\n"
                                    "AND (?5 IS NULL OR JULIANDAY(ac.timestamp) >= JULIANDAY(?5))\n"
                                    "AND (?6 IS NULL OR JULIANDAY(ac.timestamp) < JULIANDAY(?6))\n"
                                    "ORDER BY ac.timestamp ASC, at.id ASC"));
  for (const MeetingRow& meeting : meetings) {
    if (!meeting.app_name) continue;
    const std::array<std::string, 4> devices = meeting_device_name(*meeting.app_name, true);
    statement.reset();
    for (int i = 0; i < 4; ++i) TAVRIN_RETURN_IF_ERROR(statement.bind(i + 1, devices[static_cast<std::size_t>(i)]));
    TAVRIN_RETURN_IF_ERROR(statement.bind(5, meeting.started_at));
    TAVRIN_RETURN_IF_ERROR(statement.bind(6, meeting.ended_at));
    TAVRIN_ASSIGN_OR_RETURN(auto read_lines,
                            database::collect_rows<MeetingTranscriptLine>(statement, [&](database::RowReader& row) {
                              MeetingTranscriptLine line;
                              line.timestamp = row.text("timestamp");
                              auto device = row.optional_text("device_name");
                              line.speaker = device == devices[1] || device == devices[3] ? "them" : "you";
                              line.text = row.text("transcription");
                              line.device_name = device.value_or("");
                              return line;
                            }));
    // A meeting asked for twice answers with its later window.
    transcripts[meeting.id] = std::move(read_lines);
  }
  return transcripts;
}

Task<Result<std::map<std::int64_t, std::vector<MeetingTranscriptLine>>>> load_meeting_transcripts(
    database::DatabaseHandle timeline, std::vector<MeetingRow> meetings) {
  using Transcripts = std::map<std::int64_t, std::vector<MeetingTranscriptLine>>;
  std::erase_if(meetings, [](const MeetingRow& meeting) { return !meeting.app_name; });
  if (meetings.empty()) co_return Transcripts{};
  auto read = [meetings = std::move(meetings)](database::Connection& c) { return read_meeting_transcripts(c, meetings); };
  Result<Transcripts> transcripts = co_await timeline.call(std::move(read));
  co_return transcripts;
}

nlohmann::ordered_json to_json(const MeetingTranscriptLine& line) {
  return database::record_json(line, TAVRIN_RECORD_FIELDS(timestamp, speaker, text));
}

}  // namespace tavrin::memory::recall
