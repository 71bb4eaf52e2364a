#include "feedback/recent_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <variant>

#include "core/text.hpp"
#include "feedback/classification.hpp"
#include "feedback/components.hpp"
#include "status/runners.hpp"

namespace tavrin::feedback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWindow = 900s;
constexpr std::string_view kFeedbackTarget = "tavrin::feedback::";

struct LogSource {
  std::string_view file;
  std::string_view label;
  std::size_t tail_bytes;
};

constexpr LogSource kLogSources[] = {
    {"tavrin.log", "app", 32768},
    {"llama-chat.log", "model/chat", 24576},
    {"llama-embed.log", "model/embed", 24576},
    {"llama-asr.log", "model/asr", 24576},
    {"ollama-serve.log", "model/ollama", 24576},
};

struct TailText {
  std::string text;
  bool started_inside = false;
};
struct Skipped {};
struct ReadFailure {
  bool not_found = false;
};
using TailOutcome = std::variant<TailText, Skipped, ReadFailure>;

// The end of one log: the last `tail_bytes` of the size it had when opened, and whatever is appended
// before the end is reached, from a regular file only (a FIFO or device in its place is refused without
// waiting on it).
TailOutcome read_tail(const fs::path& path, std::size_t tail_bytes, bool model_log, const Clock& clock) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ReadFailure{.not_found = errno == ENOENT || errno == ENOTDIR};
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return ReadFailure{};
  if (model_log) {
    // Read after the file's metadata: a server logging at this moment must not look written in the future.
    const SystemTime now = clock.system_now();
    const SystemTime written = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written > now || now - written > kWindow) return Skipped{};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ReadFailure{.not_found = errno == ENOENT};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadFailure{};
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t start = size >= tail_bytes ? size - tail_bytes : 0;
  // Read to the end: lines appended while the tail is read belong to it too.
  std::string bytes(std::max<std::size_t>(size - start, 4096), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailure{};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  TailText out{.text = lossy_utf8(bytes), .started_inside = start > 0};
  if (out.started_inside) {
    const std::size_t newline = out.text.find('\n');
    out.text = newline == std::string::npos ? std::string() : out.text.substr(newline + 1);
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return lines;
}

void handle_app_log(const TailText& tail, SystemTime now, RecentLogFindings& findings) {
  const std::vector<std::string_view> lines = split_lines(tail.text);
  if (tail.started_inside) {
    // The window may reach back past the part read when the oldest line read is still inside it.
    auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
      return parse_app_log_line(line).has_value();
    });
    if (first == lines.end() || now - parse_app_log_line(*first)->time <= kWindow) findings.set_truncated();
  }
  for (std::string_view line : lines) {
    if (auto entry = app_log_feedback_entry(line, now)) findings.add_error(std::move(*entry));
  }
}

void handle_model_log(const TailText& tail, std::string_view label, RecentLogFindings& findings) {
  auto [session, found_start] = current_session_log(tail.text);
  if (tail.started_inside && !found_start) findings.set_truncated();
  std::set<std::string> labels;
  for (std::string& text : log_error_classes(session)) labels.insert(std::move(text));
  for (const std::string& text : labels) findings.add_error({.source = std::string(label), .message = text});
}

// The message without the record's own area, which the app's log file repeats at its head
// ("[tavrin::feedback::asr-startup] text" or "feedback::asr-startup: text") beside the target field.
std::string_view without_own_area(std::string_view message, std::string_view target) {
  const std::string_view areas[] = {target, target.substr(std::string_view("tavrin::").size())};
  for (std::string_view area : areas) {
    if (message.starts_with('[') && message.substr(1).starts_with(area) &&
        message.substr(1 + area.size()).starts_with("] ")) {
      return message.substr(area.size() + 3);
    }
    if (message.starts_with(area) && message.substr(area.size()).starts_with(": ")) {
      return message.substr(area.size() + 2);
    }
  }
  return message;
}

}  // namespace

void RecentLogFindings::add_error(FeedbackError error) {
  std::lock_guard lock(mutex_);
  if (!abandoned_) found_.recent_errors.push_back(std::move(error));
}

void RecentLogFindings::add_code(std::string code) {
  std::lock_guard lock(mutex_);
  if (!abandoned_) found_.collection_errors.push_back(std::move(code));
}

void RecentLogFindings::set_truncated() {
  std::lock_guard lock(mutex_);
  if (!abandoned_) found_.truncated = true;
}

void RecentLogFindings::abandon_into(FeedbackDiagnostics& diagnostics) {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  for (auto& error : found_.recent_errors) diagnostics.recent_errors.push_back(std::move(error));
  for (auto& code : found_.collection_errors) diagnostics.collection_errors.push_back(std::move(code));
  diagnostics.truncated = diagnostics.truncated || found_.truncated;
  found_ = {};
}

std::optional<AppLogLine> parse_app_log_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::string_view rest = line.substr(1);
  std::string_view fields[3];
  for (auto& field : fields) {
    const std::size_t end = rest.find("][");
    if (end == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
  }
  const std::size_t level_end = rest.find("] ");
  if (level_end == std::string_view::npos) return std::nullopt;
  // The log writer always writes "YYYY-MM-DD" and "HH:MM:SS"; strptime alone would also take single
  // digits and leading blanks, which no written line holds.
  auto has_form = [](std::string_view field, std::string_view form) {
    if (field.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
      const bool digit = field[i] >= '0' && field[i] <= '9';
      if (form[i] == '0' ? !digit : field[i] != form[i]) return false;
    }
    return true;
  };
  if (!has_form(fields[0], "0000-00-00") || !has_form(fields[1], "00:00:00")) return std::nullopt;
  const std::string stamp = std::string(fields[0]) + " " + std::string(fields[1]);
  std::tm tm{};
  const char* parsed = ::strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (parsed == nullptr || *parsed != '\0') return std::nullopt;
  // strptime takes any day up to 31 and seconds up to 61, which timegm would carry into the next month or
  // minute: a day its month does not have, or a second past a leap second, is no time.
  const std::chrono::year_month_day date{std::chrono::year(tm.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  if (tm.tm_sec > 60 || !date.ok()) return std::nullopt;
  const std::time_t seconds = ::timegm(&tm);
  return AppLogLine{.target = fields[2],
                    .level = rest.substr(0, level_end),
                    .time = std::chrono::system_clock::from_time_t(seconds),
                    .message = rest.substr(level_end + 2)};
}

std::optional<FeedbackError> app_log_feedback_entry(std::string_view line, SystemTime now) {
  auto parsed = parse_app_log_line(line);
  if (!parsed || !parsed->target.starts_with(kFeedbackTarget)) return std::nullopt;
  if (parsed->level != "WARN" && parsed->level != "ERROR") return std::nullopt;
  const std::string_view area = parsed->target.substr(kFeedbackTarget.size());
  if (!is_feedback_token(area)) return std::nullopt;
  if (parsed->time > now || now - parsed->time > kWindow) return std::nullopt;
  auto message = feedback_log_message(without_own_area(parsed->message, parsed->target));
  if (!message) return std::nullopt;
  return FeedbackError{.source = "app/" + std::string(area), .message = std::move(*message)};
}

Task<void> collect_recent_log_errors(Result<fs::path> profile, std::shared_ptr<RecentLogFindings> findings,
                                     RecentLogOptions options) {
  if (!profile) {
    findings->add_code("recent_logs_unavailable");
    co_return;
  }
  const fs::path folder = *profile / "logs";
  auto examine = [folder] {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  const bool plain_folder = co_await run_blocking(std::move(examine));
  if (!plain_folder) {
    findings->add_code("recent_logs_unavailable");
    co_return;
  }
  for (const LogSource& source : kLogSources) {
    const bool model_log = source.label != "app";
    auto read = [path = folder / std::string(source.file), tail = source.tail_bytes, model_log,
                 clock = options.clock] { return read_tail(path, tail, model_log, *clock); };
    Task<TailOutcome> reading = run_blocking(std::move(read));
    std::optional<TailOutcome> outcome =
        co_await status::await_within(std::move(reading), options.row_limit, options.clock);
    const std::string unavailable = std::string(source.label) + "_logs_unavailable";
    if (!outcome) {
      findings->add_code(unavailable);
    } else if (auto* failure = std::get_if<ReadFailure>(&*outcome)) {
      if (!model_log || !failure->not_found) findings->add_code(unavailable);
    } else if (auto* tail = std::get_if<TailText>(&*outcome)) {
      if (model_log) {
        handle_model_log(*tail, source.label, *findings);
      } else {
        handle_app_log(*tail, options.clock->system_now(), *findings);
      }
    }
  }
}

}  // namespace tavrin::feedback
