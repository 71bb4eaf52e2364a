// A JSON text read once through nlohmann's SAX interface into a flat list of events, each with the byte
// offset at which the reader stood when it arrived, for readers that build typed records straight from
// the text: they decide per member what to keep, skip the rest without building it, and name the line
// and column of whatever they refuse.
//
//   TAVRIN_ASSIGN_OR_RETURN(JsonEvents events, read_json_events(text));
//   JsonEventCursor cursor(events);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

struct JsonEvent {
  enum class Kind { object_start, object_end, array_start, array_end, key, string, integer, unsigned_integer, real,
                    boolean, null };
  Kind kind;
  std::string text{};  // a key or a string, unescaped; a number as written
  bool flag = false;   // a boolean's value
  std::size_t offset = 0;  // bytes read when the event arrived
};

struct JsonEvents {
  std::string_view source;
  std::vector<JsonEvent> events;

  // " at line <l> column <c>" for the byte offset `offset` of the source.
  std::string position(std::size_t offset) const;
};

// One JSON value, optionally surrounded by the four JSON white-space characters. A syntax error, a NUL
// byte or trailing characters fail with the reader's reason followed by the position (code
// "json_syntax"). Repeated keys and any depth are left to the caller.
[[nodiscard]] Result<JsonEvents> read_json_events(std::string_view text);

// Walks the events in order; `skip_value` passes a whole value however deep.
class JsonEventCursor {
 public:
  explicit JsonEventCursor(const JsonEvents& events) : events_(events) {}

  bool done() const { return at_ >= events_.events.size(); }
  const JsonEvent& peek() const { return events_.events[at_]; }
  const JsonEvent& next() { return events_.events[at_++]; }
  void skip_value();
  // The position of the event just taken (or of the end).
  std::string position() const;
  // "<message> at line <l> column <c>", placed at the event just taken.
  Error error(std::string message) const;

 private:
  const JsonEvents& events_;
  std::size_t at_ = 0;
};

// How a value is named in a type error: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "map", "sequence".
std::string describe_json_event(const JsonEvent& event);

}  // namespace tavrin
