// Reading the recorder's and the workflow's JSON records the one way all of them are read: members in
// document order, a known member at most once ("duplicate field `app`"), unknown members skipped, required
// members checked after the object ("missing field `app`", the first one in field order), a wrong JSON type
// named as "invalid type: integer `5`, expected a string". Only .cpp files of these records include this.
//
//   constexpr RecordField<SourceCapture> kFields[] = {
//       {"text", true, [](const RecordJson& v, SourceCapture& r) { return read_into(v, r.text); }}, ...};
//   TAVRIN_RETURN_IF_ERROR(read_record(value, "struct SourceCapture", kFields, capture, 1));
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::cua {

using RecordJson = nlohmann::ordered_json;

// One JSON value; only white space may follow it. A member repeated in an object is kept as a second
// member (the library alone would keep one of them), so that the readers below can refuse it by name.
// Nesting deeper than kMaxJsonDepth fails.
[[nodiscard]] Result<RecordJson> parse_record_json(std::string_view text);

// Compact text ("{"a":1}") and the two-space pretty form; a string that is not UTF-8 is written with the
// replacement character rather than failing.
std::string compact_json_text(const RecordJson& value);
std::string pretty_json_text(const RecordJson& value);

[[nodiscard]] Status read_into(const RecordJson& value, std::string& out);
[[nodiscard]] Status read_into(const RecordJson& value, std::optional<std::string>& out);  // null: none
[[nodiscard]] Status read_into(const RecordJson& value, bool& out);
[[nodiscard]] Status read_into(const RecordJson& value, std::uint64_t& out);
[[nodiscard]] Status read_into(const RecordJson& value, std::optional<std::uint64_t>& out);  // null: none
[[nodiscard]] Status read_into(const RecordJson& value, std::uint32_t& out);
[[nodiscard]] Status read_into(const RecordJson& value, std::int64_t& out);
[[nodiscard]] Status read_into(const RecordJson& value, std::vector<std::string>& out);
// A flag that may also be null (none).
[[nodiscard]] Status read_into(const RecordJson& value, std::optional<bool>& out);

// "invalid type: <what the value is>, expected <expected>".
Error wrong_json_type(const RecordJson& value, std::string_view expected);

// A reader's refusal remembers which value of the tree it refused (by identity alone, in its code), so that
// a caller that still holds the tree and its text can tell the user where that value stands. A refusal
// already marked keeps its mark: the innermost value is the one at fault.
Error refused_at(const RecordJson& value, Error error);
// The refusal with " at line <l> column <c>" added where the marked value of `root` ends (for an object
// that lacks a member, its closing brace), `root` having been parsed from `text`; unchanged when it
// carries no mark of a value of `root`.
Error locate_refusal(const RecordJson& root, std::string_view text, Error error);

template <class R>
using RecordFieldReader = Status (*)(const RecordJson& value, R& record);

template <class R>
struct RecordField {
  std::string_view name;
  bool required = false;
  RecordFieldReader<R> read = nullptr;
};

inline constexpr std::size_t kNoArrayForm = std::numeric_limits<std::size_t>::max();

// Reads an object into `record`, which holds the defaults of the fields left out. With `array_min` other
// than kNoArrayForm an array of `array_min` to `fields.size()` values is read as the fields in order.
template <class R, std::size_t N>
[[nodiscard]] Status read_record(const RecordJson& value, std::string_view record_name,
                                 const RecordField<R> (&table)[N], R& record, std::size_t array_min = kNoArrayForm) {
  const std::span<const RecordField<R>> fields(table);
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (seen[i]) return std::unexpected(refused_at(it.value(), Error("duplicate field `" + key + "`")));
        seen[i] = true;
        if (Status read = fields[i].read(it.value(), record); !read) {
          return std::unexpected(refused_at(it.value(), std::move(read).error()));
        }
        break;
      }
    }
  } else if (array_min != kNoArrayForm && value.is_array()) {
    if (value.size() < array_min || value.size() > fields.size()) {
      return std::unexpected(refused_at(
          value, Error("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record_name) +
                       " with " + std::to_string(fields.size()) + " elements")));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      seen[i] = true;
      if (Status read = fields[i].read(value[i], record); !read) {
        return std::unexpected(refused_at(value[i], std::move(read).error()));
      }
    }
  } else {
    return std::unexpected(wrong_json_type(value, record_name));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(refused_at(value, Error("missing field `" + std::string(fields[i].name) + "`")));
    }
  }
  return {};
}

// The same into a new record, which holds the defaults of the fields left out.
template <class R, std::size_t N>
[[nodiscard]] Result<R> read_new_record(const RecordJson& value, std::string_view record_name,
                                        const RecordField<R> (&table)[N], std::size_t array_min = kNoArrayForm) {
  R record{};
  TAVRIN_RETURN_IF_ERROR(read_record(value, record_name, table, record, array_min));
  return record;
}

// Writing: a member only when the value is present, a flag only when true.
template <class T>
void put_if_present(RecordJson& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}
inline void put_if_true(RecordJson& object, const char* key, bool value) {
  if (value) object[key] = true;
}

// A nested record in a member: `read` turns the value into the record.
template <class T, class Read>
[[nodiscard]] Status read_optional_record(const RecordJson& value, std::optional<T>& out, Read read) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto record = read(value);
  if (!record) return std::unexpected(std::move(record).error());
  out = std::move(*record);
  return {};
}

template <class T, class Read>
[[nodiscard]] Status read_record_list(const RecordJson& value, std::vector<T>& out, Read read) {
  if (!value.is_array()) return std::unexpected(wrong_json_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const RecordJson& element : value) {
    auto record = read(element);
    if (!record) return std::unexpected(refused_at(element, std::move(record).error()));
    out.push_back(std::move(*record));
  }
  return {};
}

}  // namespace tavrin::cua
