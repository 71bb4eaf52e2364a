#include "app/commands/args.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace tavrin::app::commands {

namespace {

using nlohmann::json;

// --- Declarations -------------------------------------------------------------------------------------

Result<ArgSpec> parse_arg(std::string_view token);

// The position just past the bracket that closes the one at `open`, counting every kind of bracket.
std::optional<std::size_t> past_closing(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '<' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '>' || c == '}' || c == ')') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// Splits at the separators that are outside every bracket.
std::vector<std::string_view> split_top_level(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '<' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '>' || c == '}' || c == ')') --depth;
    if (c == separator && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

Result<ArgType> parse_type(std::string_view text) {
  if (text.empty()) return fail("missing type");
  char open = text.front();
  ArgType type;
  if (open == '[' || open == '<' || open == '{' || open == '(') {
    auto end = past_closing(text, 0);
    if (!end) return fail("unbalanced brackets");
    if (*end != text.size()) return fail("trailing text");
    std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.empty()) return fail("empty brackets");
    if (open == '[' || open == '<') {
      auto item = parse_type(inner);
      if (!item) return item;
      type.kind = open == '[' ? ArgKind::Array : ArgKind::Map;
      type.item = std::make_shared<const ArgType>(std::move(*item));
      return type;
    }
    if (open == '(') {
      type.kind = ArgKind::Enum;
      for (auto variant : split_top_level(inner, '|')) {
        if (variant.empty()) return fail("empty variant");
        type.variants.emplace_back(variant);
      }
      return type;
    }
    // {Name} or {Name|member,member,...}
    type.kind = ArgKind::Struct;
    auto bar = inner.find('|');
    type.name = std::string(inner.substr(0, bar));
    if (type.name.starts_with('=')) {
      type.last_value_wins = true;
      type.name.erase(0, 1);
    }
    if (type.name.empty()) return fail("record without a name");
    if (bar != std::string_view::npos) {
      std::vector<ArgSpec> members;
      for (auto member : split_top_level(inner.substr(bar + 1), ',')) {
        auto spec = parse_arg(member);
        if (!spec) return fail(std::move(spec).error());
        // An array can only leave out its last elements, so a member that may be left out is followed
        // by no member that may not.
        if (!spec->trailing_default && !members.empty() && members.back().trailing_default) {
          return fail(fmt::format("member '{}' follows a member the array form may leave out", spec->key));
        }
        members.push_back(std::move(*spec));
      }
      type.members = std::make_shared<const std::vector<ArgSpec>>(std::move(members));
    }
    return type;
  }
  static constexpr std::pair<std::string_view, ArgKind> kWords[] = {
      {"text", ArgKind::Text},     {"bool", ArgKind::Bool}, {"u8", ArgKind::U8},     {"u16", ArgKind::U16},
      {"u32", ArgKind::U32},       {"u64", ArgKind::U64},   {"i32", ArgKind::I32},   {"i64", ArgKind::I64},
      {"number", ArgKind::Number}, {"json", ArgKind::Any},  {"uuid", ArgKind::Uuid},
  };
  for (const auto& [name, kind] : kWords) {
    if (text == name) {
      type.kind = kind;
      return type;
    }
  }
  return fail(fmt::format("unknown type '{}'", text));
}

// "[?|*][~]key:type"
Result<ArgSpec> parse_arg(std::string_view token) {
  ArgSpec spec;
  if (token.starts_with('~')) return fail(fmt::format("'{}': only an optional member may be left out", token));
  if (token.starts_with('?') || token.starts_with('*')) {
    spec.required = false;
    spec.null_is_absent = token.front() == '?';
    token.remove_prefix(1);
    if (token.starts_with('~')) {
      spec.trailing_default = true;
      token.remove_prefix(1);
    }
  }
  auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(fmt::format("argument '{}' has no key or type", token));
  spec.key = std::string(token.substr(0, colon));
  auto type = parse_type(token.substr(colon + 1));
  if (!type) return fail(fmt::format("argument '{}': {}", spec.key, type.error().message()));
  spec.type = std::move(*type);
  return spec;
}

// --- Decoding -----------------------------------------------------------------------------------------

// The four forms a UUID is written in: 32 hex digits, or the hyphenated form, bare, braced or after
// "urn:uuid:".
bool is_uuid_text(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

std::string invalid_type(const json& value, const ArgType& type) {
  return fmt::format("invalid type: {}, expected {}", json_value_description(value), expected_text(type));
}

std::string quoted_list(const std::vector<std::string>& variants) {
  std::string out;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += variants.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

std::optional<std::string> check_integer(const json& value, const ArgType& type, std::int64_t min, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= max) return std::nullopt;
  } else if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    if (v >= min && (v < 0 || static_cast<std::uint64_t>(v) <= max)) return std::nullopt;
  } else {
    return invalid_type(value, type);
  }
  return fmt::format("invalid value: integer `{}`, expected {}", value.dump(), expected_text(type));
}

// Where a check stands in the payload, kept only while there are repeated keys to look up.
struct Place {
  const std::vector<RepeatedKey>* repeated = nullptr;
  std::vector<std::string> path;

  bool repeats(std::string_view key) const {
    return std::any_of(repeated->begin(), repeated->end(),
                       [&](const RepeatedKey& r) { return r.key == key && r.object == path; });
  }
};

// One step into a member or an element for the length of its check.
class Step {
 public:
  Step(Place& at, std::string_view key) : at_(at) {
    if (at_.repeated) at_.path.emplace_back(key);
  }
  Step(Place& at, std::size_t index) : at_(at) {
    if (at_.repeated) at_.path.push_back(std::to_string(index));
  }
  ~Step() {
    if (at_.repeated) at_.path.pop_back();
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  Place& at_;
};

// The reason `value` does not decode into `type`, or nothing when it does.
std::optional<std::string> check_value(const json& value, const ArgType& type, Place& at) {
  switch (type.kind) {
    case ArgKind::Text:
      if (value.is_string()) return std::nullopt;
      return invalid_type(value, type);
    case ArgKind::Bool:
      if (value.is_boolean()) return std::nullopt;
      return invalid_type(value, type);
    case ArgKind::U8:
      return check_integer(value, type, 0, std::numeric_limits<std::uint8_t>::max());
    case ArgKind::U16:
      return check_integer(value, type, 0, std::numeric_limits<std::uint16_t>::max());
    case ArgKind::U32:
      return check_integer(value, type, 0, std::numeric_limits<std::uint32_t>::max());
    case ArgKind::U64:
      return check_integer(value, type, 0, std::numeric_limits<std::uint64_t>::max());
    case ArgKind::I32:
      return check_integer(value, type, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max());
    case ArgKind::I64:
      return check_integer(value, type, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
    case ArgKind::Number:
      if (value.is_number()) return std::nullopt;
      return invalid_type(value, type);
    case ArgKind::Any:
      return std::nullopt;
    case ArgKind::Uuid:
      if (!value.is_string()) return invalid_type(value, type);
      if (is_uuid_text(value.get_ref<const std::string&>())) return std::nullopt;
      return fmt::format("invalid value: {}, expected {}", json_value_description(value), expected_text(type));
    case ArgKind::Struct:
      // A record may also come as an array of its members' values, in declared order; it may end before
      // the members that take a default.
      if (value.is_array() && type.members) {
        const auto& members = *type.members;
        auto needed = static_cast<std::size_t>(std::count_if(
            members.begin(), members.end(), [](const ArgSpec& m) { return !m.trailing_default; }));
        // The elements are read in order, so a wrong element is met before the array's length is.
        for (std::size_t i = 0; i < std::min(value.size(), members.size()); ++i) {
          if (value[i].is_null() && !members[i].required && members[i].null_is_absent) continue;
          Step step(at, i);
          if (auto reason = check_value(value[i], members[i].type, at)) return reason;
        }
        if (value.size() < needed) {
          return fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), type.name,
                             members.size());
        }
        if (value.size() > members.size()) {
          return fmt::format("invalid length {}, expected fewer elements in array", value.size());
        }
        return std::nullopt;
      }
      if (!value.is_object()) return invalid_type(value, type);
      if (type.members) {
        const auto& members = *type.members;
        // The reader meets the object's members in ascending byte order of their keys (the order the
        // object keeps them in), so the first value of a wrong type is the one whose key sorts first; a
        // missing member shows only once the whole object has been read.
        // A member given twice counts where its key sorts; the parsed object kept only its last value.
        for (const auto& [key, item] : value.items()) {
          auto member = std::find_if(members.begin(), members.end(), [&](const ArgSpec& m) { return m.key == key; });
          if (member == members.end()) continue;
          if (at.repeated && !type.last_value_wins && at.repeats(key)) return fmt::format("duplicate field `{}`", key);
          if (item.is_null() && !member->required && member->null_is_absent) continue;
          Step step(at, key);
          if (auto reason = check_value(item, member->type, at)) return reason;
        }
        for (const auto& member : members) {
          if (member.required && !value.contains(member.key)) return fmt::format("missing field `{}`", member.key);
        }
      }
      return std::nullopt;
    case ArgKind::Map:
      if (!value.is_object()) return invalid_type(value, type);
      for (const auto& [key, item] : value.items()) {
        Step step(at, key);
        if (auto reason = check_value(item, *type.item, at)) return reason;
      }
      return std::nullopt;
    case ArgKind::Array:
      // A byte array the bridge already read into bytes.
      if (value.is_binary() && type.item && type.item->kind == ArgKind::U8) return std::nullopt;
      if (!value.is_array()) return invalid_type(value, type);
      for (std::size_t i = 0; i < value.size(); ++i) {
        Step step(at, i);
        if (auto reason = check_value(value[i], *type.item, at)) return reason;
      }
      return std::nullopt;
    case ArgKind::Enum: {
      // A variant comes as its name, or as the one-key object {"name": null} that names it the same way.
      if (value.is_object() && value.size() != 1) return "invalid value: map, expected map with a single key";
      if (!value.is_object() && !value.is_string()) return invalid_type(value, type);
      const std::string& text = value.is_object() ? value.begin().key() : value.get_ref<const std::string&>();
      if (std::find(type.variants.begin(), type.variants.end(), text) == type.variants.end()) {
        return fmt::format("unknown variant `{}`, expected {}", short_excerpt(text), expected_text(type));
      }
      if (value.is_object() && !value.begin().value().is_null()) {
        return fmt::format("invalid type: {}, expected unit", json_value_description(value.begin().value()));
      }
      return std::nullopt;
    }
  }
  return invalid_type(value, type);
}

// `value` with every array the bridge read into bytes (one under a member named "bytes") back as the
// numbers that were sent: a value taken as it is, such as a chat's messages, is stored and answered as
// the text gave it, and a binary node would be written as another object.
json as_sent(const json& value) {
  if (value.is_binary()) {
    json numbers = json::array();
    for (std::uint8_t byte : value.get_binary()) numbers.push_back(byte);
    return numbers;
  }
  if (value.is_array()) {
    json items = json::array();
    for (const json& item : value) items.push_back(as_sent(item));
    return items;
  }
  if (value.is_object()) {
    json members = json::object();
    for (const auto& [key, item] : value.items()) members[key] = as_sent(item);
    return members;
  }
  return value;
}

// `value` (already checked against `type`) with every record given as an array turned into its object
// form, so that command bodies read one form only.
json object_form(const json& value, const ArgType& type) {
  switch (type.kind) {
    case ArgKind::Any:
      return as_sent(value);
    case ArgKind::Struct: {
      if (!value.is_array() || !type.members) return value;
      json object = json::object();
      for (std::size_t i = 0; i < value.size(); ++i) {
        const ArgSpec& member = (*type.members)[i];
        if (value[i].is_null() && !member.required && member.null_is_absent) continue;
        object[member.key] = object_form(value[i], member.type);
      }
      return object;
    }
    case ArgKind::Array: {
      if (!value.is_array() || !type.item) return value;
      json items = json::array();
      for (const json& item : value) items.push_back(object_form(item, *type.item));
      return items;
    }
    case ArgKind::Map: {
      if (!value.is_object() || !type.item) return value;
      json entries = json::object();
      for (const auto& [key, item] : value.items()) entries[key] = object_form(item, *type.item);
      return entries;
    }
    default:
      return value;
  }
}

// Every variant given as its one-key object in `value` (already checked against `type` and in object
// form) replaced by its name, so that command bodies read a variant one way only.
void name_variants(json& value, const ArgType& type) {
  switch (type.kind) {
    case ArgKind::Enum:
      if (value.is_object() && value.size() == 1) value = value.begin().key();
      return;
    case ArgKind::Struct:
      if (!value.is_object() || !type.members) return;
      for (const ArgSpec& member : *type.members) {
        auto it = value.find(member.key);
        if (it != value.end()) name_variants(*it, member.type);
      }
      return;
    case ArgKind::Array:
      if (!value.is_array() || !type.item) return;
      for (json& item : value) name_variants(item, *type.item);
      return;
    case ArgKind::Map:
      if (!value.is_object() || !type.item) return;
      for (auto& [key, item] : value.items()) name_variants(item, *type.item);
      return;
    default:
      return;
  }
}

}  // namespace

std::string expected_text(const ArgType& type) {
  switch (type.kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::U8: return "u8";
    case ArgKind::U16: return "u16";
    case ArgKind::U32: return "u32";
    case ArgKind::U64: return "u64";
    case ArgKind::I32: return "i32";
    case ArgKind::I64: return "i64";
    case ArgKind::Number: return "f64";
    case ArgKind::Any: return "any value";
    case ArgKind::Uuid: return "a UUID";
    case ArgKind::Struct: return "struct " + type.name;
    case ArgKind::Map: return "a map";
    case ArgKind::Array: return "a sequence";
    case ArgKind::Enum: return type.variants.size() > 2 ? "one of " + quoted_list(type.variants) : quoted_list(type.variants);
  }
  return "a value";
}

Result<std::vector<ArgSpec>> parse_params(std::string_view params) {
  std::vector<ArgSpec> out;
  std::size_t pos = 0;
  while (pos < params.size()) {
    if (params[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = params.find(' ', pos);
    if (end == std::string_view::npos) end = params.size();
    auto spec = parse_arg(params.substr(pos, end - pos));
    if (!spec) return fail(std::move(spec).error());
    if (spec->trailing_default) return fail(fmt::format("argument '{}': only record members take '~'", spec->key));
    out.push_back(std::move(*spec));
    pos = end;
  }
  return out;
}

Result<json> decode_args(std::string_view command, const std::vector<ArgSpec>& args, const json& payload,
                         const std::vector<RepeatedKey>* repeated) {
  Place at;
  if (repeated && !repeated->empty()) at.repeated = repeated;
  json decoded = json::object();
  for (const auto& arg : args) {
    auto reject = [&](std::string_view reason) {
      return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command, reason), "invalid_args");
    };
    if (payload.is_binary()) {
      return reject(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                command, arg.key));
    }
    const json* value = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(arg.key);
      if (it != payload.end()) value = &*it;
    }
    if (!arg.required && (value == nullptr || (value->is_null() && arg.null_is_absent))) continue;
    if (value == nullptr) return reject(fmt::format("command {} missing required key {}", command, arg.key));
    Step step(at, arg.key);
    if (auto reason = check_value(*value, arg.type, at)) return reject(*reason);
    json& argument = decoded[arg.key] = object_form(*value, arg.type);
    name_variants(argument, arg.type);
  }
  return decoded;
}

}  // namespace tavrin::app::commands
