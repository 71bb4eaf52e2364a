#include "core/json_events.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrin {
namespace {

// A character iterator that tells how far the reader has got: the library's lexer keeps its own count to
// itself, and events carry no position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (read_) ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* read_ = nullptr;
};

class EventSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  EventSax(std::vector<JsonEvent>& out, const std::size_t& read) : out_(out), read_(read) {}

  bool null() override { return add({JsonEvent::Kind::null}); }
  bool boolean(bool value) override { return add({JsonEvent::Kind::boolean, {}, value}); }
  bool number_integer(number_integer_t value) override {
    return add({JsonEvent::Kind::integer, std::to_string(value)});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return add({JsonEvent::Kind::unsigned_integer, std::to_string(value)});
  }
  bool number_float(number_float_t, const string_t& text) override { return add({JsonEvent::Kind::real, text}); }
  bool string(string_t& value) override { return add({JsonEvent::Kind::string, std::move(value)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add({JsonEvent::Kind::object_start}); }
  bool key(string_t& value) override { return add({JsonEvent::Kind::key, std::move(value)}); }
  bool end_object() override { return add({JsonEvent::Kind::object_end}); }
  bool start_array(std::size_t) override { return add({JsonEvent::Kind::array_start}); }
  bool end_array() override { return add({JsonEvent::Kind::array_end}); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    failed_ = true;
    error_offset_ = position == 0 ? 0 : position - 1;
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>": the reason only.
    std::string_view what = error.what();
    const auto at = what.find("parse error");
    const auto colon = at == std::string_view::npos ? at : what.find(": ", at);
    reason_ = colon == std::string_view::npos ? std::string(what) : std::string(what.substr(colon + 2));
    return false;
  }

  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string reason_;

 private:
  bool add(JsonEvent event) {
    event.offset = read_;
    out_.push_back(std::move(event));
    return true;
  }
  std::vector<JsonEvent>& out_;
  const std::size_t& read_;
};

}  // namespace

std::string JsonEvents::position(std::size_t offset) const {
  offset = std::min(offset, source.size());
  const std::string_view before = source.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1);
  return fmt::format(" at line {} column {}", line, column);
}

Result<JsonEvents> read_json_events(std::string_view text) {
  JsonEvents out{text, {}};
  // The lexer takes a NUL for the end of its input and would stop reading there.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("unexpected NUL byte" + out.position(nul + 1), "json_syntax");
  std::size_t read = 0;
  EventSax sax(out.events, read);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &read),
                                            CountingIterator(text.data() + text.size(), nullptr), &sax);
  if (!ok || sax.failed_) return fail(sax.reason_ + out.position(sax.error_offset_ + 1), "json_syntax");
  return out;
}

void JsonEventCursor::skip_value() {
  int depth = 0;
  do {
    const JsonEvent& event = next();
    if (event.kind == JsonEvent::Kind::object_start || event.kind == JsonEvent::Kind::array_start) ++depth;
    if (event.kind == JsonEvent::Kind::object_end || event.kind == JsonEvent::Kind::array_end) --depth;
  } while (depth > 0 && !done());
}

std::string JsonEventCursor::position() const {
  if (at_ == 0) return events_.position(0);
  return events_.position(events_.events[at_ - 1].offset);
}

Error JsonEventCursor::error(std::string message) const { return Error(message + position()); }

std::string describe_json_event(const JsonEvent& event) {
  switch (event.kind) {
    case JsonEvent::Kind::null: return "null";
    case JsonEvent::Kind::boolean: return fmt::format("boolean `{}`", event.flag ? "true" : "false");
    case JsonEvent::Kind::integer:
    case JsonEvent::Kind::unsigned_integer: return fmt::format("integer `{}`", event.text);
    case JsonEvent::Kind::real: return fmt::format("floating point `{}`", event.text);
    case JsonEvent::Kind::string: return fmt::format("string \"{}\"", event.text);
    case JsonEvent::Kind::object_start: return "map";
    case JsonEvent::Kind::array_start: return "sequence";
    default: return "end of a container";
  }
}

}  // namespace tavrin
