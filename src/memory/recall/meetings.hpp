// The meetings the capture recorded, and their transcripts assembled from the audio of the meeting's
// devices within the meeting's own span: what the memory bridge's meetings route and the daily recap read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/database_thread.hpp"

namespace tavrin::memory::recall {

// The audio device names of a meeting held in `app`: its microphone and system audio, then those of the
// second name, which is "Browser" when `browser` is set and `app` again otherwise.
std::array<std::string, 4> meeting_device_name(std::string_view app, bool browser);

struct MeetingRow {
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;  // none while the meeting is open
  std::int64_t id = 0;
};

struct MeetingTranscriptLine {
  std::string timestamp;
  std::string speaker;  // "them" for system audio, else "you"
  std::string text;
  std::string device_name;  // as the audio row stores it
  friend bool operator==(const MeetingTranscriptLine&, const MeetingTranscriptLine&) = default;
};
// {"timestamp", "speaker", "text"}, in that order.
nlohmann::ordered_json to_json(const MeetingTranscriptLine& line);

// Meetings overlapping [lower, upper] (RFC 3339 texts; an open meeting judged by its start), most recently
// created first, at most `limit` (clamped to 1..500).
[[nodiscard]] Task<Result<std::vector<MeetingRow>>> list_meetings(database::DatabaseHandle timeline,
                                                                std::optional<std::string> lower,
                                                                std::optional<std::string> upper,
                                                                std::int64_t limit);

// The same read on the caller's connection, for a caller that looks the meetings up in the same operation.
[[nodiscard]] Result<std::map<std::int64_t, std::vector<MeetingTranscriptLine>>> read_meeting_transcripts(
    database::Connection& c, const std::vector<MeetingRow>& meetings);

// The transcript of every listed meeting that has an application, by meeting id; one operation on the
// worker, none when no meeting has an application.
[[nodiscard]] Task<Result<std::map<std::int64_t, std::vector<MeetingTranscriptLine>>>> load_meeting_transcripts(
    database::DatabaseHandle timeline, std::vector<MeetingRow> meetings);

}  // namespace tavrin::memory::recall
