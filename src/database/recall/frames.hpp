// The frames of the timeline view: the newest frames or those on both sides of a moment, the frames in a
// window, an activity's representative frame, and `RecallHit`, the record the interface receives for a
// frame or a search hit. Also the data-status reads: whether a timeline file exists, whether it holds any
// captured row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::database {
class Connection;
class Statement;
}  // namespace tavrin::database

namespace tavrin::database::recall {

struct RecallHit {
  std::int64_t id = 0;
  std::string timestamp;  // as stored, never reformatted
  std::optional<std::string> app_name{};
  std::optional<std::string> window_name{};
  std::optional<std::string> full_text{};
  std::optional<std::string> snapshot_path{};
  std::string source = "timeline";
  std::optional<float> score{};
};

// All eight keys in declaration order; absent values and a score that is not finite are null.
nlohmann::ordered_json recall_hit_json(const RecallHit& hit);
nlohmann::ordered_json recall_hits_json(const std::vector<RecallHit>& hits);

// A row of id, timestamp, app_name, window_name, full_text, snapshot_path.
[[nodiscard]] Result<RecallHit> read_frame_row(const Statement& row);

// The limits as the commands apply them: absent 50 (range 5000), 0 → 1, capped at 500 (range 10000).
std::uint32_t timeline_row_limit(std::optional<std::uint64_t> limit);
std::uint32_t timeline_range_row_limit(std::optional<std::uint64_t> limit);

[[nodiscard]] Result<std::vector<RecallHit>> query_latest_frames(Connection& conn, std::uint32_t limit);
// Up to `per_side` frames at or before `around` (compared as text) and as many after it, newest first.
[[nodiscard]] Result<std::vector<RecallHit>> query_frames_around(Connection& conn, const std::string& around,
                                                                 std::uint32_t per_side);
// Frames whose instant lies in [start, end], both read as times; the newest `limit` of them.
[[nodiscard]] Result<std::vector<RecallHit>> query_frames_in_range(Connection& conn, const std::string& start,
                                                                   const std::string& end, std::uint32_t limit);
[[nodiscard]] Result<std::optional<RecallHit>> query_activity_frame(Connection& conn, std::int64_t activity_id);

// The coverage strip: how many frames of [start, end] fall into each of `buckets` equal slices (1 to
// 400 after clamping). A window of no length, reversed or unreadable gives zeros.
std::uint32_t coverage_bucket_count(std::uint32_t requested);
struct BucketCount {
  std::optional<std::int64_t> bucket;  // none when the window has no length
  std::int64_t n = 0;
};
[[nodiscard]] Result<std::vector<BucketCount>> query_frame_bucket_counts(Connection& conn, const std::string& start,
                                                                         const std::string& end, std::uint32_t buckets);
// The counts per slice, slice 0 first; the window's last instant joins the last slice.
std::vector<std::uint32_t> frame_coverage(const std::vector<BucketCount>& rows, std::uint32_t buckets);

// Whether timeline.sqlite, or the earlier recall.sqlite, exists in `db_dir`; the test's error when it fails.
[[nodiscard]] Result<bool> timeline_db_exists(const std::filesystem::path& db_dir);
// Whether any capture or activity table holds a row (indexes, progress and bookkeeping tables do not count).
[[nodiscard]] Result<bool> timeline_has_data(Connection& conn);

}  // namespace tavrin::database::recall
