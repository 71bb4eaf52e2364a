// The technical diagnostics that travel with a feedback report: fixed facts of the program and the
// platform, the components' health from the status report, recent log errors and the OS version, the
// three probes run side by side under their own limits, then the list limits applied. Every problem
// becomes a collection error code; the collection itself never fails.
//
//   FeedbackDiagnostics diagnostics = co_await collect_feedback_diagnostics(services);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "feedback/report.hpp"
#include "status/items.hpp"

namespace tavrin::feedback {

inline constexpr std::size_t kMaxComponents = 64;
inline constexpr std::size_t kMaxRecentErrors = 512;
inline constexpr std::size_t kMaxRecentErrorBytes = 131072;

// The waits of feedback, in one record so that tests never wait real seconds.
struct FeedbackTimings {
  std::chrono::milliseconds status_limit{std::chrono::seconds(15)};       // "feedback_status_ms"
  std::chrono::milliseconds recent_logs_limit{std::chrono::seconds(5)};   // "feedback_recent_logs_ms"
  std::chrono::milliseconds os_version_limit{std::chrono::seconds(3)};    // "feedback_os_version_ms"
  std::chrono::milliseconds log_row_limit{std::chrono::seconds(3)};       // "feedback_log_row_ms"
  std::chrono::milliseconds submission_limit{std::chrono::seconds(30)};   // "feedback_submission_ms"
  // Waits out the submission's limit once the report's own request is under way: a timer. A test ends it
  // on a signal instead.
  std::function<Task<void>(std::chrono::milliseconds)> submission_wait = [](std::chrono::milliseconds limit) {
    return sleep_for(limit);
  };
};
FeedbackTimings feedback_timings(const TimingOverrides& overrides);
bool is_feedback_timing(std::string_view member);

struct DiagnosticsServices {
  std::string app_version;
  std::string os = "linux";
  std::string architecture;
  // The status report's groups; none when it could not be assembled.
  std::function<Task<std::optional<std::vector<status::StatusGroup>>>()> status_report;
  // The OS version text (blocking; run on a worker); none when the query fails.
  std::function<std::optional<std::string>()> os_version;
  // The signed-in account's profile folder, or why there is none.
  std::function<Result<std::filesystem::path>()> profile_folder;
  std::shared_ptr<const Clock> clock = shared_real_clock();
  FeedbackTimings timings;
};

[[nodiscard]] Task<FeedbackDiagnostics> collect_feedback_diagnostics(DiagnosticsServices services);

// The component entries of the status report's groups for the ids of the feature group table.
std::vector<FeedbackComponent> collect_feedback_components(const std::vector<status::StatusGroup>& groups);

// At most 64 components; at most 512 recent errors of at most 131072 bytes of source and message, chat
// entries ("chat/…") kept first in their order, then the others newest first; `truncated` set when
// anything was dropped.
void enforce_diagnostics_limits(FeedbackDiagnostics& diagnostics);

// The running system's facts: uname's machine, and its release as three numbers ("6.1.0"), "Unknown"
// when the release does not begin with a number.
std::string system_architecture();
std::optional<std::string> system_os_version();

}  // namespace tavrin::feedback
