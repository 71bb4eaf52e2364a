// One daily recap: the day's capture samples and meetings condensed into a bounded evidence text, a
// model's short recap of it (the routing server's completion `timeline-recap`, retried on transient
// failures), written as the vault page `daily-recap-<date>`; a fixed fallback page when the model gives
// nothing usable or a maker-cloud request for that day may already have been sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/jobs/timeline_hits.hpp"
#include "models/routing/completion.hpp"

namespace tavrin::memory::vault::jobs {

struct MeetingRecord {
  std::int64_t id = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> title;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
};

struct MeetingTranscriptSegment {
  std::string timestamp;
  std::string device_name;
  std::string text;
};

using MeetingTranscripts = std::map<std::int64_t, std::vector<MeetingTranscriptSegment>>;

inline constexpr std::string_view kRecapOperation = "timeline-recap";
inline constexpr int kRecapAttempts = 12;
inline constexpr std::size_t kRecapEvidenceBudget = 24000;
inline constexpr std::size_t kRecapMeetingBudget = 11990;

// What a recap reads and calls. Members left empty keep their stand-ins: no capture hits, no meetings,
// no transcripts, the completion routed in process on `model_road`, no analytics.
struct RecapServices {
  // An empty query over all apps between two inclusive bounds, newest first, at most `limit` hits.
  std::function<Task<Result<std::vector<TimelineHit>>>(std::string start, std::string end, std::uint32_t limit)>
      search_timeline;
  std::function<Task<Result<std::vector<MeetingRecord>>>(std::optional<std::string> start,
                                                         std::optional<std::string> end, std::uint32_t limit)>
      list_meetings;
  std::function<Task<Result<MeetingTranscripts>>(std::vector<MeetingRecord> meetings)> load_transcripts;
  // The completion's assistant message.
  std::function<Task<std::expected<nlohmann::json, models::routing::RoutedCompletionError>>(std::string operation,
                                                                                           nlohmann::json body)>
      complete;
  // The analytics consent snapshot, taken before a maker-cloud recap is asked for; empty or none: the
  // result is not reported.
  std::function<std::optional<std::uint64_t>()> consent_snapshot;
  // The personal_v2_unattended_result event under that snapshot.
  std::function<void(std::uint64_t epoch, std::string kind, bool sign_in_required)> report_unattended;
  // Between two model attempts; empty: the program's default pause (MemoryJobTimings).
  std::function<Task<void>()> retry_pause;
  // The road of the stand-in completion; the memory runtime's when the daily job runs the recap.
  models::routing::CompletionRoad model_road{};
};

// The recap of `date` between the window's bounds, its page written into `vault`.
[[nodiscard]] Task<Status> run_timeline_recap(std::optional<std::string> target, VaultHandle vault,
                                              std::string date, std::string window_start, std::string window_end,
                                              RecapServices services);

[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> split_recap_window(std::string_view start,
                                                                                        std::string_view end,
                                                                                        std::size_t count);
std::string format_capture_line(const TimelineHit& sample);
std::string format_meeting_block(const MeetingRecord& meeting, const MeetingTranscripts& transcripts);
void fit_blocks_to_budget(std::string& text, const std::vector<std::string>& blocks, std::size_t budget);
std::string build_recap_evidence(std::string_view date, std::string_view window_start, std::string_view window_end,
                                 const std::vector<TimelineHit>& samples, std::vector<MeetingRecord> meetings,
                                 const MeetingTranscripts& transcripts);
nlohmann::json build_recap_request(std::string_view date, std::string_view evidence,
                                   const std::optional<std::string>& target);
std::string fallback_recap_body(std::string_view date, const std::vector<TimelineHit>& samples,
                                std::size_t meeting_count);

// `pending-<name>.txt` in the signed-in account's data folder: written with `content` unless it already
// holds exactly that (answered as true).
[[nodiscard]] Result<std::pair<std::filesystem::path, bool>> managed_work_marker(std::string_view name,
                                                                               std::string_view content);
[[nodiscard]] Status clear_managed_work_marker(const std::filesystem::path& path);
bool is_sign_in_required_text(std::string_view text);

}  // namespace tavrin::memory::vault::jobs
