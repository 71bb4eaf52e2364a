// Incremental parser for server-sent event streams (text/event-stream). Feed it body chunks exactly as
// they arrive, split anywhere; it hands back each event once its closing blank line has been read.
//
//   SseParser parser;
//   for (auto& chunk : chunks) {
//     for (SseEvent& event : parser.feed(chunk)) handle(event.event, event.data);
//     if (!parser.status()) return parser.status();  // the stream broke a limit
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

// Bounds on what one stream may make the parser hold, since the stream comes from outside.
struct SseLimits {
  std::size_t max_line = 4 * 1024 * 1024;         // one line, field name and value
  std::size_t max_event_data = 16 * 1024 * 1024;  // the data lines of one event, joined
};

struct SseEvent {
  // The "event:" field; empty when the event named none (a plain "message" event).
  std::string event;
  // The "data:" lines joined with "\n".
  std::string data;
  // The last event id seen so far in the stream (ids persist across events until changed).
  std::string id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  explicit SseParser(SseLimits limits = {}) : limits_(limits) {}

  // Parses `chunk` and returns the events it completed, in order. Once a limit is broken the parser
  // stops: it completes no further event and status() says which limit ("SSE line exceeds limit",
  // "SSE event exceeds limit").
  std::vector<SseEvent> feed(std::string_view chunk);
  // Same, handing each completed event to `on_event` as it completes.
  void feed(std::string_view chunk, const std::function<void(SseEvent&&)>& on_event);

  // The last "retry:" value (milliseconds) seen, if any.
  std::optional<std::uint64_t> retry() const { return retry_; }
  const std::string& last_event_id() const { return last_event_id_; }

  Status status() const;

  // True when bytes of an unfinished line or event are pending; at the end of the stream they are
  // dropped, as the format requires.
  bool has_partial_event() const;

 private:
  void consume(std::string_view text, const std::function<void(SseEvent&&)>& on_event);
  void process_line(std::string_view line, const std::function<void(SseEvent&&)>& on_event);

  SseLimits limits_;
  const char* broken_ = nullptr;  // the limit the stream broke, if any
  std::string line_;             // the current line while it is incomplete
  bool after_cr_ = false;        // the previous chunk ended in CR: a leading LF belongs to it
  bool bom_checked_ = false;     // the start of the stream has been examined for a BOM
  std::string bom_candidate_;    // bytes at the very start that may still turn out to be a BOM
  std::string event_type_;
  std::string data_;  // each data line followed by "\n"
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace tavrin
