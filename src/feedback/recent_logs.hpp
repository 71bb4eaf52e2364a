// The recent-log probe of feedback diagnostics: the app log's warnings and errors written for feedback in
// the last 15 minutes (each one redacted message), and the error labels of each local model server's
// current run. Every log is opened without following links and without waiting, read as a regular file
// only, from its tail's start to the end of the file (lines appended meanwhile included).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "feedback/report.hpp"

namespace tavrin::feedback {

// What the probe has found so far. The probe may be given up while it runs: what it had appended by then
// stays, and nothing it finds afterwards is added.
class RecentLogFindings {
 public:
  void add_error(FeedbackError error);
  void add_code(std::string code);
  void set_truncated();
  // Stops further additions and hands over what was found.
  void abandon_into(FeedbackDiagnostics& diagnostics);

 private:
  std::mutex mutex_;
  FeedbackDiagnostics found_;  // guarded by mutex_; only the three lists and `truncated` are used
  bool abandoned_ = false;     // guarded by mutex_
};

struct RecentLogOptions {
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Each log's examination and read.
  std::chrono::milliseconds row_limit{std::chrono::seconds(3)};
};

struct AppLogLine {
  std::string_view target;
  std::string_view level;
  SystemTime time;
  std::string_view message;
};

// "[<%Y-%m-%d>][<%H:%M:%S>][<target>][<level>] <message>", the time read as UTC.
std::optional<AppLogLine> parse_app_log_line(std::string_view line);
// The entry of one app log line written for feedback (target "tavrin::feedback::<area>", level WARN or
// ERROR, at most 15 minutes old and not in the future), its message without the area the log file repeats
// at its head; none otherwise.
std::optional<FeedbackError> app_log_feedback_entry(std::string_view line, SystemTime now);

// Reads the logs folder of `profile` (or adds "recent_logs_unavailable" when it is unknown or no plain
// folder) into `findings`.
[[nodiscard]] Task<void> collect_recent_log_errors(Result<std::filesystem::path> profile,
                                                   std::shared_ptr<RecentLogFindings> findings,
                                                   RecentLogOptions options);

}  // namespace tavrin::feedback
