// The Time machine recap settings of the signed-in account, kept in `data/timeline-recap.json` of its
// profile: how daily recaps are made, whether activity summaries run, the cloud model target and the
// day of the last recap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/infra/bridge/time_windows.hpp"

namespace tavrin::models::providers {
struct Provider;
class ProviderStore;
}

namespace tavrin::memory::vault::jobs {

enum class TimelineRecapMode { cloud, local, off };
// "cloud", "local", "off"; none for any other text (the case matters).
std::optional<TimelineRecapMode> parse_timeline_recap_mode(std::string_view text);
// The same as a reader's answer: "unknown variant `<text>`, expected one of `cloud`, `local`, `off`".
[[nodiscard]] Result<TimelineRecapMode> recap_mode_from_name(std::string_view text);
std::string_view timeline_recap_mode_text(TimelineRecapMode mode);
// "Cloud", "Local", "Off": the form log lines print.
std::string_view timeline_recap_mode_log_text(TimelineRecapMode mode);

struct TimelineRecapConfig {
  TimelineRecapMode mode = TimelineRecapMode::local;
  std::optional<bool> activity_summaries_enabled;  // unset: on, unless the mode is cloud
  std::optional<std::string> cloud_target;         // "<provider id>:<model id>"
  std::optional<std::chrono::year_month_day> last_recap_date;
  friend bool operator==(const TimelineRecapConfig&, const TimelineRecapConfig&) = default;
};

// The stored flag, else on unless the mode is cloud.
bool effective_activity_summaries(const TimelineRecapConfig& config);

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

// The record of a file's text; an error for a text the reader refuses (mode missing or unknown, a value of
// the wrong type, an invalid date, a key given twice, malformed JSON).
[[nodiscard]] Result<TimelineRecapConfig> parse_timeline_recap_config(std::string_view text);
// Mode local, activity summaries on, no target, no date.
TimelineRecapConfig default_timeline_recap_config();
// The stored record; the default record without a path or for a missing or unreadable file. Takes no lock.
TimelineRecapConfig load_timeline_recap_config();

[[nodiscard]] Status set_last_recap_date(std::chrono::year_month_day date);
// Writes the effective activity-summaries flag (computed with the old mode), then the mode, and the
// cloud target when one is given.
[[nodiscard]] Status update_timeline_recap_mode(TimelineRecapMode mode, std::optional<std::string> cloud_target);
[[nodiscard]] Status store_activity_summaries_enabled(bool enabled);
bool activity_summaries_active();

// "%Y-%m-%d".
std::string recap_date_text(std::chrono::year_month_day date);

// The recap day: a local day that begins at 03:00 (04:00 or 05:00 when the clock skips over the earlier
// hour, 06:00 as a last resort; the earlier instant of a repeated hour). In Unix ms.
std::int64_t recap_day_start(const infra::bridge::TimeSource& time, std::chrono::year_month_day date);

struct RecapDayWindow {
  std::chrono::year_month_day date;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const RecapDayWindow&, const RecapDayWindow&) = default;
};
// The last completed recap day at `now_ms`.
RecapDayWindow recap_day_window(const infra::bridge::TimeSource& time, std::int64_t now_ms);
// Until the next recap-day start; never negative.
std::chrono::milliseconds time_until_next_recap_day(const infra::bridge::TimeSource& time, std::int64_t now_ms);
// RFC 3339 with the local offset of that instant ("2026-03-08T03:00:00-05:00").
std::string local_rfc3339(const infra::bridge::TimeSource& time, std::int64_t unix_ms);

// Whether the active on-device chat model's file is there.
bool active_chat_model_present();
// The daily recap's model target for `mode`: the stored cloud target (unchecked), "local:<model id>", or
// none for off.
[[nodiscard]] Result<std::optional<std::string>> recap_run_target(TimelineRecapMode mode);
// The activity summaries' model target; a cloud target is checked against the registry of `providers`.
[[nodiscard]] Task<Result<std::optional<std::string>>> resolve_recap_model_target(
    std::shared_ptr<models::providers::ProviderStore> providers);
// None when the target can be used; else the one message saying why not.
std::optional<std::string> validate_cloud_target(std::string_view target,
                                                 const std::vector<models::providers::Provider>& providers,
                                                 bool signed_in);

}  // namespace tavrin::memory::vault::jobs
