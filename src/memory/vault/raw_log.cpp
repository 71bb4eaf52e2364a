#include "memory/vault/raw_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "memory/vault/paths.hpp"
#include "platform/owner_only.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;

namespace {

// One day's events; far past what a day of use writes, and a bound on what one read holds in memory.
constexpr std::size_t kMaxLogFileBytes = std::size_t{64} << 20;

std::optional<std::string> optional_text(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An optional text field: absent and null are none; any other value than a text makes the line unreadable.
bool optional_field(const nlohmann::json& line, const char* key, std::optional<std::string>& out) {
  auto it = line.find(key);
  if (it == line.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

constexpr std::string_view kEventKeys[] = {"ts", "source", "channel", "actor", "kind", "text", "ref", "meta"};

std::optional<LogEvent> parse_log_line(std::string_view text) {
  // A line nested past the JSON limit is skipped like any unreadable one: its meta is written out
  // again below, and writing recurses once per level.
  std::vector<RepeatedKey> repeated;
  auto parsed = parse_json_noting_repeats(text, repeated);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // A field of the event given twice leaves the line ambiguous; a repeat of another key, or inside `meta`,
  // does not.
  for (const RepeatedKey& repeat : repeated) {
    if (repeat.object.empty() && std::ranges::find(kEventKeys, repeat.key) != std::end(kEventKeys)) return std::nullopt;
  }
  const nlohmann::json line = std::move(*parsed);
  std::optional<std::string> ts = optional_text(line, "ts");
  std::optional<std::string> source = optional_text(line, "source");
  std::optional<std::string> kind = optional_text(line, "kind");
  std::optional<std::string> body = optional_text(line, "text");
  if (!ts || !source || !kind || !body) return std::nullopt;
  Result<std::int64_t> ts_ns = parse_rfc3339_ns(*ts);
  if (!ts_ns) return std::nullopt;
  LogEvent event{.ts_ns = *ts_ns,
                 .source = std::move(*source),
                 .kind = std::move(*kind),
                 .text = std::move(*body),
                 .meta_json = std::nullopt};
  if (!optional_field(line, "channel", event.channel) || !optional_field(line, "actor", event.actor) ||
      !optional_field(line, "ref", event.ref)) {
    return std::nullopt;
  }
  if (auto meta = line.find("meta"); meta != line.end() && !meta->is_null()) event.meta_json = meta->dump();
  return event;
}

}  // namespace

std::optional<LogEvent> read_log_line(std::string_view text) {
  if (auto event = parse_log_line(text)) return event;
  // A line cut short with the next event written straight after it: every line this log writes begins
  // with its `ts` key, and that text cannot stand inside a JSON string, so the first place from which
  // the rest reads as a whole event is where that event begins. One right after ":", "," or "[" may be
  // an object inside the cut event's meta, never taken for an event of its own.
  constexpr std::string_view kLineStart = "{\"ts\":";
  for (std::size_t at = text.find(kLineStart, 1); at != std::string_view::npos; at = text.find(kLineStart, at + 1)) {
    const char before = text[at - 1];
    if (before == ':' || before == ',' || before == '[') continue;
    if (auto event = parse_log_line(text.substr(at))) return event;
  }
  return std::nullopt;
}

Result<std::string> ingest_event_source(const nlohmann::json& body) {
  if (!body.is_object()) return fail("invalid type: expected an event object");
  auto it = body.find("source");
  if (it == body.end()) return std::string("agent");
  if (!it->is_string()) return fail("invalid type for `source`: expected a string");
  return it->get<std::string>();
}

fs::path raw_logs_dir(const fs::path& vault_root) { return vault_root / "raw" / "logs"; }

std::string log_event_time(std::int64_t ts_ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t sub = ((ts_ns % kSecond) + kSecond) % kSecond;
  const int digits = sub == 0 ? 0 : sub % 1'000'000 == 0 ? 3 : sub % 1'000 == 0 ? 6 : 9;
  return format_rfc3339_ns(ts_ns, digits);
}

std::string log_event_line(const LogEvent& event) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["ts"] = log_event_time(event.ts_ns);
  line["source"] = event.source;
  if (event.channel) line["channel"] = *event.channel;
  if (event.actor) line["actor"] = *event.actor;
  line["kind"] = event.kind;
  line["text"] = event.text;
  if (event.ref) line["ref"] = *event.ref;
  if (event.meta_json) {
    // Depth-limited: the line is written out again, and writing recurses once per level.
    auto meta = parse_ordered_json(*event.meta_json);
    if (meta && !meta->is_null()) line["meta"] = std::move(*meta);
  }
  // Invalid UTF-8 is replaced rather than refused, so one odd byte never loses an event.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status append_log_event(const fs::path& folder, const LogEvent& event) {
  // A folder the user removed comes back owner-only, the way the vault's seeding makes it.
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    if (Status made = platform::make_private_dir(folder); !made) {
      return fail(std::move(made).error().add_context("create dir " + folder.string()));
    }
  }
  const fs::path file = folder / (log_event_time(event.ts_ns).substr(0, 10) + ".jsonl");
  std::string line;
  line.reserve(128);
  try {
    line = log_event_line(event);
  } catch (const std::exception& cause) {
    return fail(Error(cause.what()).add_context("serialize event"));
  }
  line += '\n';
  // O_NONBLOCK and the check below: a FIFO or device in the log's place is refused, never written to.
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail(vault::page_os_error(errno).add_context("open " + file.string()));
  if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(Error("not a regular file", "not_regular_file").add_context("open " + file.string()));
  }
  // The whole-file lock keeps each line whole whatever the writer (thread or process) and the line's size.
  int locked = 0;
  while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) return fail(vault::page_os_error(errno).add_context("lock " + file.string()));
  // A line cut short before (a kill mid-write, a full disk) gets its own line end first, so this
  // event starts a line of its own and stays readable.
  struct stat st{};
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
      last != '\n') {
    line.insert(line.begin(), '\n');
  }
  // A day's file past the cap is skipped whole when read: the event that would carry it there is refused, so
  // the day's earlier events stay readable.
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > kMaxLogFileBytes) {
    (void)::flock(fd.get(), LOCK_UN);
    return fail(Error(fmt::format("the day's log would pass {} MiB, the most a day's log may hold, so this event "
                                  "of {} bytes was not written",
                                  kMaxLogFileBytes >> 20, line.size()),
                      "too_large")
                    .add_context("write " + file.string()));
  }
  Status written;
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = fail(vault::page_os_error(errno));
      break;
    }
    if (n == 0) {
      written = fail("failed to write whole buffer");
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::flock(fd.get(), LOCK_UN);  // closing the file releases it as well
  if (!written) return fail(std::move(written).error().add_context("write " + file.string()));
  return {};
}

Result<std::vector<LogEvent>> read_log_events(const fs::path& folder) {
  std::vector<LogEvent> events;
  std::error_code error;
  if (!fs::exists(folder, error)) return events;
  fs::directory_iterator it(folder, error);
  if (error) return fail("read raw log folder: " + error.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".jsonl" && it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) return fail("read raw log folder: " + error.message());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Not followed through a link nor waited on as a FIFO; such a file, or one past the cap, is no log of ours.
    // One that cannot be opened or read loses only its own day: the other days still answer.
    Result<std::string> content = read_state_file(path, kMaxLogFileBytes);
    if (!content) continue;
    std::istringstream input(std::move(*content));
    std::string text;
    while (std::getline(input, text)) {
      if (std::optional<LogEvent> event = read_log_line(text)) events.push_back(std::move(*event));
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const LogEvent& a, const LogEvent& b) { return a.ts_ns < b.ts_ns; });
  return events;
}

}  // namespace tavrin::memory
