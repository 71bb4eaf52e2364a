// The Time machine recap settings of the signed-in account, kept in `data/timeline-recap.json` of its
// profile: how daily recaps are made, whether activity summaries run, the cloud model target and the
// day of the last recap.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tavrin::memory::vault::jobs {

enum class TimelineRecapMode { cloud, local, off };

struct TimelineRecapConfig {
  TimelineRecapMode mode = TimelineRecapMode::local;
  std::optional<bool> activity_summaries_enabled;  // unset: on, unless the mode is cloud
  std::optional<std::string> cloud_target;         // "<provider id>:<model id>"
  std::optional<std::chrono::year_month_day> last_recap_date;
  friend bool operator==(const TimelineRecapConfig&, const TimelineRecapConfig&) = default;
};

// `<profile>/data/timeline-recap.json` of the signed-in account; none without one.
std::optional<std::filesystem::path> timeline_recap_config_path();

// The file's text: pretty-printed with two spaces, keys "mode", "activity_summaries_enabled" (only
// when set), "cloud_target" and "last_recap_date" ("%Y-%m-%d"), null for unset texts, no final newline.
std::string timeline_recap_config_json(const TimelineRecapConfig& config);

// Writes the record to "timeline-recap.json.tmp" beside the file, flushes it and renames it over the
// file, so a crash leaves the old settings or the new. Failures: "Tavrin data directory unavailable;
// can't persist Time machine recap mode" without an account; "create <folder or temporary file>",
// "write <temporary file>" or "rename <file>" over the system's error, the old file intact.
[[nodiscard]] Status save_timeline_recap_config(const TimelineRecapConfig& config);

}  // namespace tavrin::memory::vault::jobs
