// A vault's append-only raw event log: one JSON line per event in daily files raw/logs/<YYYY-MM-DD>.jsonl
// (UTC dates), written by the chat runs and other producers, read back by recall and the digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::memory {

struct LogEvent {
  std::int64_t ts_ns = 0;  // UTC, nanoseconds since the Unix epoch
  std::string source = {};
  std::optional<std::string> channel = {};
  std::optional<std::string> actor = {};
  std::string kind = {};
  std::string text = {};
  std::optional<std::string> ref = {};
  std::optional<std::string> meta_json = {};  // compact JSON; absent for null
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

// The `source` of an event the memory bridge's ingest request carries: "agent" when the body has no
// `source` key, else its text unchanged. Only the ingest body has this default; a log line needs its own.
[[nodiscard]] Result<std::string> ingest_event_source(const nlohmann::json& body);

// <vault root>/raw/logs.
std::filesystem::path raw_logs_dir(const std::filesystem::path& vault_root);
// An event time as RFC 3339 UTC with "Z", a fraction of 3, 6 or 9 digits only when it is not zero.
std::string log_event_time(std::int64_t ts_ns);
// One compact line: keys ts, source, channel, actor, kind, text, ref, meta, the absent ones left out.
std::string log_event_line(const LogEvent& event);
// Appends the event's line to the file of its UTC date, creating the folder and file when missing, under
// an exclusive lock on the file so concurrent appends (threads or processes) never mix their lines; a
// file whose last line was cut short gets its line end first.
// Errors: "create dir <folder>", "serialize event", "open <file>", "lock <file>", "write <file>".
[[nodiscard]] Status append_log_event(const std::filesystem::path& folder, const LogEvent& event);
// The event of one log line; none for a blank or unreadable one (a required field missing, or a field
// of the wrong JSON type). A line cut short that the next event
// was appended to without a line end gives that next event.
std::optional<LogEvent> read_log_line(std::string_view text);
// Every event of the folder's .jsonl files, oldest first; blank and unreadable lines are skipped (a cut
// one too, keeping what follows it) and a missing folder holds none.
[[nodiscard]] Result<std::vector<LogEvent>> read_log_events(const std::filesystem::path& folder);

}  // namespace tavrin::memory
