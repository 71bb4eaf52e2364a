// The reading side of the Time machine export: one read-only connection of its own on timeline.sqlite,
// one deferred read transaction, and the records of the four record entries handed one at a time to the
// writer's sink ("frames.jsonl", "recordings.jsonl", "meetings.jsonl", "activities.jsonl", in that
// order), together with the media those records name. The export preview counts the same selection.
// Blocking: both run on a worker thread, never on a connection thread of the shared handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "database/connection.hpp"
#include "database/encrypted/key_files.hpp"
#include "memory/recall/export_request.hpp"

namespace tavrin::memory::recall {

struct ExportMediaItem {
  std::string id;                     // "image-<frame id>" or "audio-<chunk id>"
  std::optional<std::string> source;  // the stored path; none when known to be unavailable
  std::string extension;              // "jpg" or "wav"
};

struct ExportCounts {
  std::uint64_t frames = 0;
  std::uint64_t recordings = 0;
  std::uint64_t meetings = 0;
  std::uint64_t activities = 0;
  friend bool operator==(const ExportCounts&, const ExportCounts&) = default;
};

struct ExportSnapshot {
  ExportCounts counts;
  std::vector<ExportMediaItem> media;
};

// A begin-entry item names the next entry; a record belongs to the entry begun last.
struct ExportBeginEntry {
  std::string name;
};
using ExportItem = std::variant<ExportBeginEntry, nlohmann::json>;
using ExportItemSink = std::function<Status(const ExportItem&)>;

struct ExportPreview {
  std::optional<std::uint64_t> estimated_bytes;
  ExportCounts counts;
};

// The meeting being recorded now, if any: its end is the window's end.
using RunningMeetingId = std::optional<std::int64_t>;
// Asked once per snapshot or preview, as its meeting list is read (not before the frames): a recording
// that stops meanwhile is no longer taken for running.
using RunningMeetingReader = std::function<RunningMeetingId()>;

// A stored time in either accepted form (RFC 3339 with 'T', 't' or ' '; or "YYYY-MM-DD HH:MM:SS[.f]" as UTC).
[[nodiscard]] Result<std::int64_t> parse_stored_time(std::string_view text);
// UTC, nine fraction digits, "Z": how window bounds are bound and what export_utc() gives.
std::string export_window_text(std::int64_t epoch_ns);

// Read-only, keyed from the database's key file, with export_utc() registered. The hold keeps a key step
// from replacing the file under the connection; it is released after the connection closes.
struct ExportConnection {
  database::encrypted::DatabaseUseLock hold;
  database::Connection conn;
};
// The code of a failure to open or key the timeline database.
inline constexpr std::string_view kExportDatabaseLockedCode = "timeline_export_database_locked";
[[nodiscard]] Result<ExportConnection> open_export_connection(const std::filesystem::path& database);
std::string export_window_predicate(bool has_start, std::string_view end_column, std::string_view start_column,
                                    bool start_inclusive);

[[nodiscard]] Result<ExportSnapshot> export_timeline_snapshot(const std::filesystem::path& database,
                                                              const ExportInterval& window, const ExportItemSink& sink,
                                                              const RunningMeetingReader& running_meeting = {});

struct ExportMeetingRow {
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::int64_t id = 0;
  std::optional<std::int64_t> start_ns;
  std::optional<std::int64_t> end_ns;
  bool unknown_end = false;
};
[[nodiscard]] Result<std::vector<ExportMeetingRow>> list_export_meetings(database::Connection& conn,
                                                                         const ExportInterval& window,
                                                                         RunningMeetingId running_meeting);

struct MediaSample {
  std::string extension;
  std::vector<std::string> paths;  // distinct, at most eight
  std::uint64_t count = 0;
};
// The sample's total size scaled to its count; 0 for a count of 0; none when a check fails.
std::optional<std::uint64_t> estimate_media_bytes(const MediaSample& sample, const std::filesystem::path& canonical_data);

[[nodiscard]] Result<ExportPreview> compute_export_preview(const std::filesystem::path& database,
                                                           const std::filesystem::path& data_folder,
                                                           const ExportInterval& window,
                                                           const RunningMeetingReader& running_meeting = {});

}  // namespace tavrin::memory::recall
