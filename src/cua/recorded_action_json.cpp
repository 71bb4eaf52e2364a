#include "cua/recorded_action_json.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_events.hpp"
#include "core/json_record.hpp"

namespace tavrin::cua {
namespace {

using Members = std::vector<std::pair<const std::string, RecordJson>>;

// Builds the value as the parser reports it. Repeated object members are appended to the member list
// underneath the ordered map, which would otherwise drop them.
class KeepingBuilder : public nlohmann::json_sax<RecordJson> {
 public:
  bool null() override { return put(RecordJson(nullptr)); }
  bool boolean(bool value) override { return put(RecordJson(value)); }
  bool number_integer(number_integer_t value) override { return put(RecordJson(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(RecordJson(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(RecordJson(value)); }
  bool string(string_t& value) override { return put(RecordJson(std::move(value))); }
  bool binary(binary_t& value) override { return put(RecordJson::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(RecordJson::object()); }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(RecordJson::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a reader.
    if (auto cut = what.find("] "); what.starts_with("[json.exception") && cut != std::string::npos) {
      what.erase(0, cut + 2);
    }
    error_ = "invalid JSON at byte " + std::to_string(position) + ": " + what;
    return false;
  }

  RecordJson take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // The slot of a new value: the root, the next element, or the next member (a repeated key included).
  RecordJson* place(RecordJson value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    RecordJson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = static_cast<Members&>(parent.get_ref<RecordJson::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool put(RecordJson value) {
    place(std::move(value));
    return true;
  }
  bool open(RecordJson container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // Only the newest container ever grows, so the pointers to its ancestors stay valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  RecordJson root_;
  std::vector<RecordJson*> stack_;
  std::string key_;
  std::string error_;
};

std::string dump(const RecordJson& value, int indent) {
  return value.dump(indent, ' ', false, RecordJson::error_handler_t::replace);
}

}  // namespace

Result<RecordJson> parse_record_json(std::string_view text) {
  KeepingBuilder builder;
  bool parsed = false;
  try {
    parsed = RecordJson::sax_parse(text, &builder, RecordJson::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what(), "json_syntax");
  }
  if (!parsed) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error(), "json_syntax");
  return builder.take();
}

std::string compact_json_text(const RecordJson& value) { return dump(value, -1); }
std::string pretty_json_text(const RecordJson& value) { return dump(value, 2); }

Error wrong_json_type(const RecordJson& value, std::string_view expected) {
  return refused_at(value, json_invalid_type(value, expected));
}

namespace {

constexpr std::string_view kRefusedMark = "json_refused_value:";

std::string mark_of(const RecordJson& value) {
  return std::string(kRefusedMark) + std::to_string(reinterpret_cast<std::uintptr_t>(&value));
}

// The place of the value marked `mark` among the values of `node` in document order (the root first), counted
// in `index`.
bool find_marked(const RecordJson& node, const std::string& mark, std::size_t& index) {
  if (mark_of(node) == mark) return true;
  ++index;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (find_marked(it.value(), mark, index)) return true;
    }
  } else if (node.is_array()) {
    for (const RecordJson& element : node) {
      if (find_marked(element, mark, index)) return true;
    }
  }
  return false;
}

// The byte offset at which the value at `index` (document order) ends in the text's events.
std::optional<std::size_t> value_end(const JsonEvents& events, std::size_t index) {
  std::size_t value = 0;
  std::vector<std::size_t> open;
  for (const JsonEvent& event : events.events) {
    switch (event.kind) {
      case JsonEvent::Kind::key: break;
      case JsonEvent::Kind::object_start:
      case JsonEvent::Kind::array_start: open.push_back(value++); break;
      case JsonEvent::Kind::object_end:
      case JsonEvent::Kind::array_end:
        if (open.empty()) return std::nullopt;
        if (open.back() == index) return event.offset;
        open.pop_back();
        break;
      case JsonEvent::Kind::integer:
      case JsonEvent::Kind::unsigned_integer:
      case JsonEvent::Kind::real: {
        if (value++ != index) break;
        // The reader has looked one character past a number to see that it ended.
        const std::size_t end = std::min(event.offset, events.source.size());
        const bool past = end > 0 && std::string_view("0123456789+-.eE").find(events.source[end - 1]) ==
                                         std::string_view::npos;
        return past ? end - 1 : end;
      }
      default:
        if (value++ == index) return event.offset;
    }
  }
  return std::nullopt;
}

}  // namespace

Error refused_at(const RecordJson& value, Error error) {
  if (error.code().starts_with(kRefusedMark)) return error;
  return std::move(error).set_code(mark_of(value));
}

Error locate_refusal(const RecordJson& root, std::string_view text, Error error) {
  if (!error.code().starts_with(kRefusedMark)) return error;
  const std::string mark = error.code();
  // The mark names a value of this tree only while the tree lives: it is compared, never followed, and
  // goes with the answer.
  error.set_code("");
  std::size_t index = 0;
  if (!find_marked(root, mark, index)) return error;
  Result<JsonEvents> events = read_json_events(text);
  if (!events) return error;
  const std::optional<std::size_t> end = value_end(*events, index);
  if (!end) return error;
  Error located(error.message() + events->position(*end));
  for (const std::string& context : error.context()) located.add_context(context);
  return located;
}

Status read_into(const RecordJson& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(wrong_json_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Status read_into(const RecordJson& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return std::unexpected(wrong_json_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Status read_into(const RecordJson& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(wrong_json_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read_into(const RecordJson& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  bool flag = false;
  TAVRIN_RETURN_IF_ERROR(read_into(value, flag));
  out = flag;
  return {};
}

Status read_into(const RecordJson& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer()) {
    return fail("invalid value: " + json_value_description(value) + ", expected u64");
  }
  return std::unexpected(wrong_json_type(value, "u64"));
}

Status read_into(const RecordJson& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t number = 0;
  TAVRIN_RETURN_IF_ERROR(read_into(value, number));
  out = number;
  return {};
}

Status read_into(const RecordJson& value, std::uint32_t& out) {
  std::uint64_t number = 0;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const bool fits = value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF'FFFFull;
    if (!fits) return fail("invalid value: " + json_value_description(value) + ", expected u32");
    number = value.get<std::uint64_t>();
    out = static_cast<std::uint32_t>(number);
    return {};
  }
  return std::unexpected(wrong_json_type(value, "u32"));
}

Status read_into(const RecordJson& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: " + json_value_description(value) + ", expected i64");
    }
    out = static_cast<std::int64_t>(number);
    return {};
  }
  return std::unexpected(wrong_json_type(value, "i64"));
}

Status read_into(const RecordJson& value, std::vector<std::string>& out) {
  if (!value.is_array()) return std::unexpected(wrong_json_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const RecordJson& element : value) {
    TAVRIN_RETURN_IF_ERROR(read_into(element, out.emplace_back()));
  }
  return {};
}

}  // namespace tavrin::cua
