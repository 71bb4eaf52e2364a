// Process-wide logging on spdlog. Each line carries its area as the system writes it, either a tag
// ("[routing] picked the local model") or a path ("codex::bootstrap: starting"), and passes through
// redact_known_patterns() on its way out, then has its control characters escaped (escape_controls()), so
// that every record is one line whatever it quotes. Before init_logging(), lines go to standard error.
//
//   const Logger log("routing");
//   log.info("picked {} for {}", model, request_id);
//   log_warn("secrets", "vault locked");           // "[secrets] vault locked"
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/error.hpp"

namespace tavrin {

enum class LogLevel { trace, debug, info, warn, error, off };

// An output with a line format and file rule of its own (the desktop program's log file). Calls are
// serialised by the logging facility.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // `line` is the redacted "<prefix><message>" that log_line() received.
  virtual void write(LogLevel level, std::chrono::system_clock::time_point time, std::string_view line) = 0;
  virtual void flush() {}
  // Whether this output is the terminal (standard error) rather than a log file: lines meant for the log
  // alone pass it by.
  virtual bool is_console() const { return false; }
};

// Where a line goes: every output, or the log files alone (a repeat of something already said on the
// terminal). Before init_logging(), and when no file is set up, standard error is the log. While logging is
// set up with no output at all, the lines for the log alone are held (a bounded few) for the next set-up
// with a file, where every other line is dropped.
enum class LogReach { everywhere, log_only };

struct LogOptions {
  bool console = true;                        // standard error
  std::optional<std::filesystem::path> file;  // size-limited rotating file; its folder is made owner-only
  std::size_t max_file_bytes = std::size_t{10} << 20;
  std::size_t max_files = 5;
  LogLevel level = LogLevel::info;
  // Further outputs, after the two above.
  std::vector<std::shared_ptr<LogWriter>> writers;
};

// Sets logging up for the process. Only the first call takes effect; later ones succeed and change
// nothing, until shutdown_logging().
[[nodiscard]] Status init_logging(const LogOptions& options);
// Flushes and closes the sinks; later lines go to standard error again.
void shutdown_logging();
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void flush_log();

// One line on standard error, written whole with its control characters escaped, for processes and steps
// that report there rather than in the log.
void print_stderr_line(std::string_view line);

// One line, "<prefix><message>", redacted.
void log_line(LogLevel level, std::string_view prefix, std::string_view message,
              LogReach reach = LogReach::everywhere);
// One line, redacted, on standard error at once whether logging is set up yet or not, and in the log file
// too when there is one: for what the terminal must get even before the log exists.
void say_and_log(LogLevel level, std::string_view line);

class Logger {
 public:
  // Lines start "[area] ".
  explicit Logger(std::string_view area) : prefix_(fmt::format("[{}] ", area)) {}
  // Lines start "path: ", for areas the system names as module paths ("codex::bootstrap").
  static Logger path(std::string_view module_path) { return Logger(fmt::format("{}: ", module_path), 0); }
  // Lines that carry their area themselves.
  static Logger plain() { return Logger(std::string(), 0); }

  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    write(LogLevel::error, format, std::forward<Args>(args)...);
  }
  // A line already formatted, to the outputs `reach` names.
  void line(LogLevel level, std::string_view message, LogReach reach = LogReach::everywhere) const {
    if (log_enabled(level)) log_line(level, prefix_, message, reach);
  }
  const std::string& prefix() const { return prefix_; }

 private:
  Logger(std::string prefix, int) : prefix_(std::move(prefix)) {}
  template <class... Args>
  void write(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (log_enabled(level)) log_line(level, prefix_, fmt::format(format, std::forward<Args>(args)...));
  }
  std::string prefix_;
};

template <class... Args>
void log_debug(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  Logger(area).debug(format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  Logger(area).info(format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  Logger(area).warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void log_error(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  Logger(area).error(format, std::forward<Args>(args)...);
}

// A condition that repeats (a retry, a missing device) said on the terminal once each time it changes and
// written to the log every time it is reported. The state is what tells one condition from the next
// ("no device", the failure's text without its retry count); a report of the state last said is a repeat.
// Thread-safe.
//
//   StateChangeLog device(Logger::path("recall"));
//   device.report(LogLevel::warn, "no device", "recall audio: no default input device, retrying in 10s");
//   device.clear();  // the condition is over: its next report is said again
class StateChangeLog {
 public:
  explicit StateChangeLog(Logger logger) : logger_(std::move(logger)) {}
  StateChangeLog(const StateChangeLog&) = delete;
  StateChangeLog& operator=(const StateChangeLog&) = delete;

  // Logs `message`; on the terminal too when `state` is not the state last reported. True when it was.
  bool report(LogLevel level, std::string_view state, std::string_view message);
  // Forgets the state: the next report is said on the terminal whatever its state.
  void clear();
  // Forgets the state and, when there was one, says `message` everywhere (the condition is over).
  void end(LogLevel level, std::string_view message);
  // Takes `state` and says `message` everywhere when it is a change; a repeat (a heartbeat of a working
  // connection) is not written at all.
  void enter(LogLevel level, std::string_view state, std::string_view message);

 private:
  const Logger logger_;
  std::mutex mutex_;
  std::optional<std::string> state_;  // guarded by mutex_
};

// ---- Redaction ----

inline constexpr std::string_view kRedacted = "[redacted]";

// Every occurrence of each non-empty secret becomes "[redacted]"; where secrets overlap, the longest
// match at a position wins, so no tail of a longer secret is left behind.
std::string redact(std::string_view text, const std::vector<std::string_view>& secrets);
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// Replaces the value (keeping the name) of:
//  - bearer tokens: "Bearer <token>" in any letter case;
//  - header values of Authorization, Proxy-Authorization, Api-Key, X-Api-Key, X-Goog-Api-Key, Cookie
//    and Set-Cookie, written "Name: value" (to the end of the line) or "\"name\": \"value\"";
//  - API keys that start "sk-" followed by at least 16 letters, digits, '-' or '_';
//  - URL query and form parameters after '?' or '&' named token, key, secret, password or code, or
//    ending in "_<one of those>" or "-<one of those>" (access_token, api_key, client_secret, ...).
// Anything else passes unchanged.
std::string redact_known_patterns(std::string_view text);

}  // namespace tavrin
