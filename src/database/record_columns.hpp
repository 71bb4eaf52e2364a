// A record whose row and JSON form carry the same fields, its columns listed once: each is read by name
// into its member and written under its name in camel case (or the key given), in the listed order.
// The stores whose interface form is the row itself describe their records this way, so that a column
// added to one form cannot be missed in the other.
//
//   constexpr auto kRunColumns = record_columns(record_column("id", &Run::id),
//                                               record_column("task_id", &Run::task_id),
//                                               record_column("model_json", &Run::model, "model"));
//   Result<Run> map_run(const Statement& row) { return read_record<Run>(row, kRunColumns); }
//   nlohmann::ordered_json run_json(const Run& run) { return record_json(run, kRunColumns); }
//
// A member's type says how its column is read: text, an integer, a real, a flag (bool, non-zero is
// true), each optional with NULL as none, or a JSON document (`std::optional<nlohmann::json>`, the
// column's text parsed). A column that could not be read wins over a document that does not parse.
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

template <class Record, class Value>
struct RecordColumn {
  std::string_view name;
  Value Record::*member;
  // The JSON key; empty for the name in camel case.
  std::string_view key;
};

template <class Record, class Value>
constexpr RecordColumn<Record, Value> record_column(std::string_view name, Value Record::*member,
                                                    std::string_view key = {}) {
  return {name, member, key};
}

template <class... Columns>
constexpr std::tuple<Columns...> record_columns(Columns... columns) {
  return {columns...};
}

namespace record_columns_detail {

template <class Value>
inline constexpr bool kHasReader =
    std::is_same_v<Value, std::string> || std::is_same_v<Value, std::optional<std::string>> ||
    std::is_same_v<Value, std::int64_t> || std::is_same_v<Value, std::optional<std::int64_t>> ||
    std::is_same_v<Value, double> || std::is_same_v<Value, std::optional<double>> || std::is_same_v<Value, bool> ||
    std::is_same_v<Value, std::optional<nlohmann::json>>;

// One column into `value`; a document that does not parse leaves it none and keeps the first such
// failure in `unparsed`.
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
    std::optional<std::string> text = row.optional_text(name);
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

}  // namespace record_columns_detail

// The statement's current row as a Record: each listed column read into its member, every other member
// as the Record's default gives it.
template <class Record, class... Values>
[[nodiscard]] Result<Record> read_record(const Statement& stmt,
                                         const std::tuple<RecordColumn<Record, Values>...>& columns) {
  RowReader row(stmt);
  Record record{};
  std::optional<Error> unparsed;
  std::apply([&](const auto&... column) {
    (record_columns_detail::read_column(row, column.name, record.*column.member, unparsed), ...);
  }, columns);
  TAVRIN_RETURN_IF_ERROR(row.status());
  if (unparsed) return fail(std::move(*unparsed));
  return record;
}

// The listed members added to `out` in order; an absent value is null.
template <class Record, class... Values>
void add_record_json(nlohmann::ordered_json& out, const Record& record,
                     const std::tuple<RecordColumn<Record, Values>...>& columns) {
  auto value_json = [](const auto& value) -> nlohmann::ordered_json {
    if constexpr (record_columns_detail::IsOptional<std::decay_t<decltype(value)>>::value) {
      return value_or_null(value);
    } else {
      return value;
    }
  };
  std::apply([&](const auto&... column) {
    ((out[column.key.empty() ? record_columns_detail::camel_case(column.name) : std::string(column.key)] =
          value_json(record.*column.member)),
     ...);
  }, columns);
}

template <class Record, class... Values>
nlohmann::ordered_json record_json(const Record& record, const std::tuple<RecordColumn<Record, Values>...>& columns) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  add_record_json(out, record, columns);
  return out;
}

}  // namespace tavrin::database
