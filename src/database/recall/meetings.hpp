// The timeline's side of meeting recording: the life of a `meetings` row (open or reuse, reopen, rename,
// end), the caption store, the live feed of new transcriptions of a meeting's devices, and the recent
// meetings list. Times the caller hands in as "now" are written as given; callers pass the timeline's
// own UTC form (`timeline_utc_text`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
}

namespace tavrin::database::recall {

// The open row of `app_name`, else one it ended at most `reopen_window_secs` before `now` (reopened),
// else a new row started at `now`. Failed lookups fall through to the next step.
[[nodiscard]] Result<std::int64_t> open_meeting_record(Connection& conn, std::string_view app_name,
                                                       const std::optional<std::string>& title,
                                                       double reopen_window_secs, std::string_view now);
[[nodiscard]] Status reopen_meeting_record(Connection& conn, std::int64_t id);
// The app name is replaced; the title only fills a missing one.
[[nodiscard]] Status update_meeting_app(Connection& conn, std::int64_t id, std::string_view app_name,
                                        const std::optional<std::string>& title);
// A meeting already ended keeps its first end.
[[nodiscard]] Status end_meeting_record(Connection& conn, std::int64_t id, std::string_view now);

struct MeetingTranscriptSegment {
  std::int64_t meeting_id = 0;
  std::string transcript;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::string created_at;  // as received; normalised on insert
};
// The segment's time becomes the timeline's UTC form, so that the export can read every one back; a time
// in no readable form becomes `now`.
[[nodiscard]] Status insert_meeting_transcript_segment(Connection& conn, const MeetingTranscriptSegment& segment,
                                                       std::string_view now);

[[nodiscard]] Result<std::int64_t> max_transcription_id(Connection& conn);
struct NewTranscription {
  std::int64_t id = 0;
  std::string transcription;
  std::optional<std::string> timestamp;
  std::optional<double> start_time;
  std::optional<double> end_time;
};
// Transcriptions after `after_id` of chunks labelled with one of `markers`, ascending, at most 64.
[[nodiscard]] Result<std::vector<NewTranscription>> load_new_transcripts(Connection& conn, std::int64_t after_id,
                                                                        const std::array<std::string, 4>& markers);

struct MeetingRecord {
  std::int64_t id = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;  // none while open
};
// Absent 100, 0 → 1, at most 500.
std::int64_t recent_meetings_limit(std::optional<std::uint64_t> limit);
[[nodiscard]] Result<std::vector<MeetingRecord>> list_recent_meetings(Connection& conn, std::int64_t limit);
[[nodiscard]] Result<std::optional<MeetingRecord>> find_meeting(Connection& conn, std::int64_t id);

}  // namespace tavrin::database::recall
