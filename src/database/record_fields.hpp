// A record's fields listed once by member name: `read_record` reads each from the column of that name,
// `record_json` writes each under that name in camel case (or, asked, as the member is named), in the
// listed order. A store whose interface
// form is its row describes the record this way, so that a column added to one form cannot be missed in
// the other; a form with no row uses the writer alone.
//
//   constexpr auto kRunFields = TAVRIN_RECORD_FIELDS(id, task_id, started_at, model);
//   Result<Run> map_run(const Statement& row) { return read_record<Run>(row, kRunFields); }
//   nlohmann::ordered_json run_json(const Run& run) { return record_json(run, kRunFields); }
//
// A member's type says how its column is read: text, an integer, a real, a flag (bool, non-zero is
// true), each optional with NULL as none, or a JSON document (`std::optional<nlohmann::json>`, the text
// of the column named `<member>_json`, parsed). A column that could not be read wins over a document
// that does not parse, as it wins over a mapper's own failure. The writer writes an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_optional.hpp"
#include "database/connection.hpp"
#include "database/row_reader.hpp"

namespace tavrin::database {

// One field: its member's name and the way to that member of a record.
template <class Access>
struct RecordField {
  std::string_view name;
  Access access;
};

template <class... Fields>
struct RecordFields {
  std::tuple<Fields...> fields;

  template <class Access>
  constexpr RecordFields<Fields..., RecordField<Access>> with(std::string_view name, Access access) const {
    return {std::tuple_cat(fields, std::tuple<RecordField<Access>>(RecordField<Access>{name, access}))};
  }
};

// The members named, in order: TAVRIN_RECORD_FIELDS(id, title, created_at).
#define TAVRIN_RECORD_FIELDS(...) \
  (::tavrin::database::RecordFields<>{} TAVRIN_RECORD_FIELDS_EACH(TAVRIN_RECORD_FIELDS_WITH, __VA_ARGS__))
#define TAVRIN_RECORD_FIELDS_WITH(member) .with(#member, [](auto& record) -> auto& { return record.member; })
// Applies `macro` to each argument, up to 64 of them (one rescan each).
#define TAVRIN_RECORD_FIELDS_EACH(macro, ...) \
  __VA_OPT__(TAVRIN_RECORD_FIELDS_SCAN(TAVRIN_RECORD_FIELDS_STEP(macro, __VA_ARGS__)))
#define TAVRIN_RECORD_FIELDS_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(TAVRIN_RECORD_FIELDS_AGAIN TAVRIN_RECORD_FIELDS_PARENS(macro, __VA_ARGS__))
#define TAVRIN_RECORD_FIELDS_AGAIN() TAVRIN_RECORD_FIELDS_STEP
#define TAVRIN_RECORD_FIELDS_PARENS ()
#define TAVRIN_RECORD_FIELDS_SCAN(...) \
  TAVRIN_RECORD_FIELDS_S2(TAVRIN_RECORD_FIELDS_S2(TAVRIN_RECORD_FIELDS_S2(TAVRIN_RECORD_FIELDS_S2(__VA_ARGS__))))
#define TAVRIN_RECORD_FIELDS_S2(...) \
  TAVRIN_RECORD_FIELDS_S1(TAVRIN_RECORD_FIELDS_S1(TAVRIN_RECORD_FIELDS_S1(TAVRIN_RECORD_FIELDS_S1(__VA_ARGS__))))
#define TAVRIN_RECORD_FIELDS_S1(...) \
  TAVRIN_RECORD_FIELDS_S0(TAVRIN_RECORD_FIELDS_S0(TAVRIN_RECORD_FIELDS_S0(TAVRIN_RECORD_FIELDS_S0(__VA_ARGS__))))
#define TAVRIN_RECORD_FIELDS_S0(...) __VA_ARGS__

namespace record_fields_detail {

template <class Value>
inline constexpr bool kHasReader =
    std::is_same_v<Value, std::string> || std::is_same_v<Value, std::optional<std::string>> ||
    std::is_same_v<Value, std::int64_t> || std::is_same_v<Value, std::optional<std::int64_t>> ||
    std::is_same_v<Value, double> || std::is_same_v<Value, std::optional<double>> || std::is_same_v<Value, bool> ||
    std::is_same_v<Value, std::optional<nlohmann::json>>;

// The field `name`'s column into `value`; a document that does not parse leaves it none and keeps the
// first such failure in `unparsed`.
template <class Value>
void read_column(RowReader& row, std::string_view name, Value& value, std::optional<Error>& unparsed) {
  static_assert(kHasReader<Value>, "a column of this type has no reader");
  if constexpr (std::is_same_v<Value, std::string>) {
    value = row.text(name);
  } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    value = row.optional_text(name);
  } else if constexpr (std::is_same_v<Value, std::int64_t>) {
    value = row.int64(name);
  } else if constexpr (std::is_same_v<Value, std::optional<std::int64_t>>) {
    value = row.optional_int64(name);
  } else if constexpr (std::is_same_v<Value, double>) {
    value = row.real(name);
  } else if constexpr (std::is_same_v<Value, std::optional<double>>) {
    value = row.optional_real(name);
  } else if constexpr (std::is_same_v<Value, bool>) {
    value = row.flag(name);
  } else {
    value = std::nullopt;
    std::optional<std::string> text = row.optional_text(std::string(name) + "_json");
    if (!text) return;
    Result<nlohmann::json> parsed = parse_json(*text);
    if (parsed) {
      value = std::move(*parsed);
    } else if (!unparsed) {
      unparsed = std::move(parsed).error();
    }
  }
}

inline std::string camel_case(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      key.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    }
  }
  return key;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace record_fields_detail

// The statement's current row as a Record: each listed field read from its column, every other member
// as the Record's default gives it.
template <class Record, class... Fields>
[[nodiscard]] Result<Record> read_record(const Statement& stmt, const RecordFields<Fields...>& list) {
  RowReader row(stmt);
  Record record{};
  std::optional<Error> unparsed;
  std::apply([&](const auto&... field) {
    (record_fields_detail::read_column(row, field.name, field.access(record), unparsed), ...);
  }, list.fields);
  TAVRIN_RETURN_IF_ERROR(row.status());
  if (unparsed) return fail(std::move(*unparsed));
  return record;
}

// How record_json names a field's key.
enum class RecordKeys { camel_case, member_name };

// The listed fields as a JSON object, in order; an absent value is null.
template <class Record, class... Fields>
nlohmann::ordered_json record_json(const Record& record, const RecordFields<Fields...>& list,
                                   RecordKeys keys = RecordKeys::camel_case) {
  auto value_json = [](const auto& value) -> nlohmann::ordered_json {
    if constexpr (record_fields_detail::IsOptional<std::decay_t<decltype(value)>>::value) {
      return value_or_null(value);
    } else {
      return value;
    }
  };
  auto key = [keys](std::string_view name) {
    return keys == RecordKeys::camel_case ? record_fields_detail::camel_case(name) : std::string(name);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::apply([&](const auto&... field) {
    ((out[key(field.name)] = value_json(field.access(record))), ...);
  }, list.fields);
  return out;
}

}  // namespace tavrin::database
