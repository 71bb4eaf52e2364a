#include "core/log.hpp"

#include <cstdio>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tavrin {
namespace {
namespace log_impl {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::error;
    default: return LogLevel::off;
  }
}

// Hands each line, unformatted, to a LogWriter.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    writer_->write(from_spdlog(msg.level), msg.time, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override { writer_->flush(); }

 private:
  std::shared_ptr<LogWriter> writer_;
};

struct LogState {
  std::mutex mu;
  // Guarded by mu; the logger itself is thread-safe once obtained.
  std::shared_ptr<spdlog::logger> logger;
  // The same outputs less the terminal: where a log-only line goes. None until configured (standard
  // error is then the log).
  std::shared_ptr<spdlog::logger> file_logger;
  bool configured = false;
  // Set up with no output at all (before the program's log exists): the lines meant for the log alone
  // wait here, a bounded few, for the next set-up that has a file. Guarded by mu.
  bool holding = false;
  std::vector<std::pair<LogLevel, std::string>> held;
  std::atomic<int> level{static_cast<int>(LogLevel::info)};
};

constexpr std::size_t kHeldLineLimit = 1000;

// Never destroyed, so a line logged from a static destructor still has somewhere to go.
LogState& log_state() {
  static LogState* state = new LogState;
  return *state;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("tavrin", sinks.begin(), sinks.end());
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::trace);  // filtering happens in log_enabled()
  // Every line reaches the file at once: the lines just before a crash are the ones that matter.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> current_logger(LogReach reach = LogReach::everywhere) {
  LogState& state = log_state();
  std::lock_guard lock(state.mu);
  if (reach == LogReach::log_only) return state.file_logger;
  if (!state.logger) state.logger = make_logger({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  return state.logger;
}

// ---- redaction helpers ----

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
// RFC 6750 b64token.
bool is_token68(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '='; }

bool iequals_at(std::string_view text, std::size_t pos, std::string_view lower_word) {
  if (text.size() - pos < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (lower(text[pos + i]) != lower_word[i]) return false;
  }
  return true;
}

bool iends_with(std::string_view text, std::string_view lower_word) {
  return text.size() >= lower_word.size() && iequals_at(text, text.size() - lower_word.size(), lower_word);
}

// A match: text[pos, keep) is copied, then "[redacted]", and scanning resumes at `resume`.
struct Match {
  std::size_t keep;
  std::size_t resume;
};

template <class Matcher>
std::string replace_matches(std::string_view text, Matcher match_at) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::optional<Match> m = match_at(text, i)) {
      out.append(text.substr(i, m->keep - i));
      out += kRedacted;
      i = m->resume;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::optional<Match> match_bearer(std::string_view text, std::size_t i) {
  if ((i > 0 && is_alnum(text[i - 1])) || !iequals_at(text, i, "bearer")) return std::nullopt;
  std::size_t start = i + 6;
  while (start < text.size() && is_space(text[start])) ++start;
  if (start == i + 6) return std::nullopt;
  std::size_t end = start;
  while (end < text.size() && is_token68(text[end])) ++end;
  if (end == start) return std::nullopt;
  return Match{start, end};
}

constexpr std::array<std::string_view, 7> kSecretHeaders = {
    "proxy-authorization", "authorization", "x-goog-api-key", "x-api-key", "api-key", "set-cookie", "cookie",
};

std::optional<Match> match_header(std::string_view text, std::size_t i) {
  if (i > 0 && is_name_char(text[i - 1])) return std::nullopt;
  for (std::string_view name : kSecretHeaders) {
    if (!iequals_at(text, i, name)) continue;
    std::size_t j = i + name.size();
    if (j < text.size() && is_name_char(text[j])) continue;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size()) return std::nullopt;
    std::size_t end;
    if (text[j] == '"' || text[j] == '\'') {
      char quote = text[j++];
      end = j;
      while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
    } else {
      end = text.find_first_of("\r\n", j);
      if (end == std::string_view::npos) end = text.size();
    }
    if (end == j) return std::nullopt;
    return Match{j, end};
  }
  return std::nullopt;
}

std::optional<Match> match_sk_key(std::string_view text, std::size_t i) {
  if ((i > 0 && is_name_char(text[i - 1])) || text.substr(i, 3) != "sk-") return std::nullopt;
  std::size_t end = i + 3;
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (end - (i + 3) < 16) return std::nullopt;
  return Match{i, end};
}

constexpr std::array<std::string_view, 5> kSecretParams = {"token", "key", "secret", "password", "code"};

bool is_secret_param(std::string_view name) {
  for (std::string_view word : kSecretParams) {
    if (name.size() == word.size() && iequals_at(name, 0, word)) return true;
    if (name.size() > word.size() && iends_with(name, word)) {
      char sep = name[name.size() - word.size() - 1];
      if (sep == '_' || sep == '-') return true;
    }
  }
  return false;
}

std::optional<Match> match_query_param(std::string_view text, std::size_t i) {
  if (text[i] != '?' && text[i] != '&') return std::nullopt;
  std::size_t name_end = i + 1;
  while (name_end < text.size() && (is_name_char(text[name_end]) || text[name_end] == '.')) ++name_end;
  if (name_end == i + 1 || name_end >= text.size() || text[name_end] != '=') return std::nullopt;
  if (!is_secret_param(text.substr(i + 1, name_end - i - 1))) return std::nullopt;
  std::size_t start = name_end + 1;
  std::size_t end = text.find_first_of("&#\"' \t\r\n<>", start);
  if (end == std::string_view::npos) end = text.size();
  if (end == start) return std::nullopt;
  return Match{start, end};
}

template <class Secrets>
std::string redact_secrets(std::string_view text, const Secrets& secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t longest = 0;
    for (const auto& s : secrets) {
      std::string_view secret(s);
      if (secret.size() > longest && text.substr(i, secret.size()) == secret) longest = secret.size();
    }
    if (longest > 0) {
      out += kRedacted;
      i += longest;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace log_impl
}  // namespace

using namespace log_impl;

Status init_logging(const LogOptions& options) {
  LogState& state = log_state();
  std::lock_guard lock(state.mu);
  if (state.configured) return {};
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<spdlog::sink_ptr> file_sinks;
  if (options.console) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (options.file) {
    const std::filesystem::path& file = *options.file;
    if (file.has_parent_path()) {
      TAVRIN_RETURN_IF_ERROR(ensure_private_dir(file.parent_path()), "create log folder");
    }
    // Created owner-only here, before spdlog opens it with the process umask.
    // A FIFO or device in its place is refused at once: the sink below would wait on it for good.
    Result<int> fd = open_regular_file_for_writing(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!fd) return fail(std::move(fd).error().add_context("open log file"));
    ::close(*fd);
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          file.string(), std::max<std::size_t>(options.max_file_bytes, 1), std::max<std::size_t>(options.max_files, 1)));
      file_sinks.push_back(sinks.back());
    } catch (const std::exception& e) {
      return fail(fmt::format("open log file {}: {}", file.string(), e.what()));
    }
  }
  for (const auto& writer : options.writers) {
    if (!writer) continue;
    sinks.push_back(std::make_shared<WriterSink>(writer));
    if (!writer->is_console()) file_sinks.push_back(sinks.back());
  }
  if (state.logger) state.logger->flush();
  // With no output but the terminal, the terminal is the log; with no output at all, a line meant for the
  // log alone goes nowhere, as every other line does.
  const bool has_file = !file_sinks.empty();
  state.holding = sinks.empty();
  state.file_logger = has_file || sinks.empty() ? make_logger(std::move(file_sinks)) : nullptr;
  state.logger = make_logger(std::move(sinks));
  if (has_file) {
    for (const auto& [held_level, line] : state.held) {
      try {
        state.file_logger->log(to_spdlog(held_level), spdlog::string_view_t(line.data(), line.size()));
      } catch (...) {
        // A log line is never worth failing the set-up for.
      }
    }
  }
  if (!state.holding) state.held.clear();
  state.level.store(static_cast<int>(options.level));
  state.configured = true;
  return {};
}

void shutdown_logging() {
  LogState& state = log_state();
  std::lock_guard lock(state.mu);
  if (state.logger) state.logger->flush();
  state.logger.reset();
  state.file_logger.reset();
  // Held lines stay for the set-up that follows (the program's own replaces the silent one this way).
  state.holding = false;
  state.configured = false;
  state.level.store(static_cast<int>(LogLevel::info));
}

void set_log_level(LogLevel level) { log_state().level.store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) {
  return level != LogLevel::off && static_cast<int>(level) >= log_state().level.load(std::memory_order_relaxed);
}

void flush_log() { current_logger()->flush(); }

void log_line(LogLevel level, std::string_view prefix, std::string_view message, LogReach reach) {
  if (!log_enabled(level)) return;
  // Names and texts from outside (file names, peers' messages) may hold line breaks and terminal
  // controls: a record stays one line and shows them as escapes.
  std::string line = escape_controls(redact_known_patterns(std::string(prefix) + std::string(message)));
  if (reach == LogReach::log_only) {
    LogState& state = log_state();
    std::lock_guard lock(state.mu);
    if (state.holding) {
      if (state.held.size() < kHeldLineLimit) state.held.emplace_back(level, std::move(line));
      return;
    }
  }
  try {
    std::shared_ptr<spdlog::logger> logger = current_logger(reach);
    // With no log file, standard error is the log: a line meant for the log alone is written there as it is.
    if (!logger) {
      print_stderr_line(line);
      return;
    }
    // The string_view_t overload: a message is never read as a format string, whatever braces it holds.
    logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

void say_and_log(LogLevel level, std::string_view line) {
  const std::string text = escape_controls(redact_known_patterns(line));
  print_stderr_line(text);
  if (!log_enabled(level)) return;
  std::shared_ptr<spdlog::logger> file;
  {
    LogState& state = log_state();
    std::lock_guard lock(state.mu);
    file = state.file_logger;
  }
  if (!file) return;
  try {
    file->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

bool StateChangeLog::report(LogLevel level, std::string_view state, std::string_view message) {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = state_ != state;
    if (changed) state_ = std::string(state);
  }
  logger_.line(level, message, changed ? LogReach::everywhere : LogReach::log_only);
  return changed;
}

void StateChangeLog::clear() {
  std::lock_guard lock(mutex_);
  state_.reset();
}

void StateChangeLog::end(LogLevel level, std::string_view message) {
  bool had;
  {
    std::lock_guard lock(mutex_);
    had = state_.has_value();
    state_.reset();
  }
  if (had) logger_.line(level, message);
}

void StateChangeLog::enter(LogLevel level, std::string_view state, std::string_view message) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == state) return;
    state_ = std::string(state);
  }
  logger_.line(level, message);
}

std::string redact(std::string_view text, const std::vector<std::string_view>& secrets) {
  return redact_secrets(text, secrets);
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  return redact_secrets(text, secrets);
}

std::string redact_known_patterns(std::string_view text) {
  std::string out = replace_matches(text, match_header);
  out = replace_matches(out, match_bearer);
  out = replace_matches(out, match_sk_key);
  return replace_matches(out, match_query_param);
}

void print_stderr_line(std::string_view line) {
  std::string text = escape_controls(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Some callers end the process next (abort, _Exit): the line must be out by then.
  std::fflush(stderr);
}

}  // namespace tavrin
