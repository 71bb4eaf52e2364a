// The desktop program's log: one rolling file "tavrin.log" of at most 40000 bytes in the profile's
// log folder (or the anonymous one), beside standard error, each line
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC. A single-file log of an older layout, lying
// where the log folder now belongs, is archived into the folder as "legacy-<time>-<random>.log".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace tavrin::app {

inline constexpr std::string_view kLogFileName = "tavrin.log";
inline constexpr std::size_t kLogFileMaxBytes = 40000;
// The target the program's own records carry when their line names no area; a line's area ("[setup] …",
// "codex::bootstrap: …") is its module under this root ("tavrin::setup", "tavrin::codex::bootstrap").
inline constexpr std::string_view kAppLogTarget = "tavrin";
// The target of one record's line.
std::string log_target_of(std::string_view line);
// Records of the WhatsApp client's media download module (and its submodules) are never written.
inline constexpr std::string_view kSilencedLogArea = "whatsapp::download";

// <profile>/logs for the signed-in account; otherwise control/anonymous/logs under the data root, or
// under the system's temporary folder when there is no data root.
std::filesystem::path resolve_log_dir();

// Moves a legacy log file at `log_dir` into the (then created) folder, and archives staged logs left
// beside it by this or an interrupted earlier start. The archives are named by `clock`'s time.
[[nodiscard]] Status archive_legacy_logs(const std::filesystem::path& log_dir, const Clock& clock = real_clock());

// One formatted line, line feed included.
std::string format_log_line(LogLevel level, std::chrono::system_clock::time_point time, std::string_view target,
                            std::string_view message);

// Whether a line ("[area] ..." or "area: ...") comes from the silenced area or below it.
bool is_silenced_log_line(std::string_view line);

// The log file output: a write that would take a non-empty file past kLogFileMaxBytes starts the file
// anew first (one file kept); a file already at the limit when opened is started anew too.
class AppLogFile final : public LogWriter {
 public:
  [[nodiscard]] static Result<std::shared_ptr<AppLogFile>> open(std::filesystem::path path,
                                                                std::size_t max_bytes = kLogFileMaxBytes);
  ~AppLogFile() override;

  void write(LogLevel level, std::chrono::system_clock::time_point time, std::string_view line) override;
  // Writes one already formatted line under the size rule; an interrupted write is retried.
  [[nodiscard]] Status append(std::string_view text);

 private:
  AppLogFile(std::filesystem::path path, std::size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  [[nodiscard]] Status start_new_file();

  const std::filesystem::path path_;
  const std::size_t max_bytes_;
  std::mutex mutex_;  // guards fd_ and size_
  int fd_ = -1;
  std::size_t size_ = 0;
};

// Standard error, each line as said, without the log file's time, area and level.
class AppLogStderr final : public LogWriter {
 public:
  void write(LogLevel level, std::chrono::system_clock::time_point time, std::string_view line) override;
  bool is_console() const override { return true; }
};

// Until the file-logging step, records of the logging facility go nowhere.
void drop_records_until_file_logging();

// The file-logging step of the start-up: resolves the folder, archives legacy logs and sets logging up
// with standard error and the file; falls back to standard error alone (with a "[log] " line). Answers
// whether the file is written; fails only when not even standard error can be set up.
[[nodiscard]] Result<bool> setup_file_logging();

}  // namespace tavrin::app
