// The Time machine export run: the destination's checks, the locked partial file (export_partial.hpp),
// the ZIP written into it front to back (README, the four record entries as the snapshot hands them
// over, each media file read once out of the sealed capture storage and copied or listed as unavailable,
// media.jsonl, manifest.json), and the publication over the destination or the removal.
// Blocking: runs on a worker thread; only the cancel flag and the progress callback are shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/wire/secret_bytes.hpp"
#include "memory/recall/export_request.hpp"
#include "memory/recall/export_snapshot.hpp"

namespace tavrin::memory::recall {

enum class TimelineExportError {
  InvalidDestination,
  DestinationInStorage,
  ExportFileUnprotected,
  RecoveryInfoUnprotected,
  KeyStoreLocked,
  InsufficientSpace,
  Canceled,
};
std::string_view export_error_text(TimelineExportError kind);
// Its text, with the code "timeline_export:<Name>".
Error export_error(TimelineExportError kind);
std::optional<TimelineExportError> export_error_kind(const Error& error);
// The one sentence a failed run shows.
std::string export_failure_text(const Error& error);

inline constexpr std::size_t kExportReadmeSize = 932;
std::string_view export_readme_text();

struct ExportSummary {
  ExportCounts counts;
  std::uint64_t media_included = 0;
  std::uint64_t media_unavailable = 0;
};

struct ExportOutcome {
  enum class Kind { completed, nothing_to_export, canceled, failed };
  Kind kind = Kind::failed;
  ExportSummary summary;
  Error error;
};

// One media file out of the sealed capture storage: its plain bytes, or why it is unavailable
// ("missing_or_evicted", "unreadable", "outside_capture_storage"); an error only for a hard failure.
struct MediaRead {
  std::optional<SecretBytes> bytes;
  std::string reason;
};
using MediaReader = std::function<Result<MediaRead>(const ExportMediaItem& item, const std::filesystem::path& root)>;
// Confined to `root` (canonical), sealed files opened with the device file key, a plain file of an
// earlier version sealed in place first.
[[nodiscard]] Result<MediaRead> read_export_media(const ExportMediaItem& item, const std::filesystem::path& root);

struct ExportRun {
  std::filesystem::path destination;
  std::filesystem::path database;         // timeline.sqlite
  std::filesystem::path capture_root;     // <timeline>/data; media outside it are never read
  std::optional<std::filesystem::path> app_data_root;  // no destination inside it; none: the run fails
  std::filesystem::path journal_folder;   // <profile>/timeline-export-journal
  ExportInterval interval;
  nlohmann::json selection;               // the request, copied into the manifest
  const std::atomic<bool>* cancelled = nullptr;
  std::function<void(std::uint64_t processed, std::uint64_t total)> progress;
  // Bytes free to the user on the folder's volume; none when unknown (accounting then stays off).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_space;
  // Read once, as the meetings are listed; none: no meeting is being recorded.
  std::function<RunningMeetingId()> running_meeting;
  MediaReader read_media = read_export_media;
  // Flushes the finished archive to the disk before it is published.
  std::function<Status(int fd)> flush = fsync_file;
};

ExportOutcome run_timeline_export(const ExportRun& run);

// statvfs's f_bavail × f_frsize.
std::optional<std::uint64_t> query_free_space(const std::filesystem::path& folder);

}  // namespace tavrin::memory::recall
