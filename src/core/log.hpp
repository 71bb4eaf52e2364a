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
};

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
void log_line(LogLevel level, std::string_view prefix, std::string_view message);

class Logger {
 public:
  // Lines start "[area] ".
  explicit Logger(std::string_view area) : prefix_(fmt::format("[{}] ", area)) {}
  // Lines start "path: ", for areas the system names as module paths ("codex::bootstrap").
  static Logger path(std::string_view module_path) { return Logger(fmt::format("{}: ", module_path), 0); }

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
