// Reads one result row by column name, keeping the first failure instead of stopping at it, so a record
// maps in one designated initialiser and answers the failure once:
//
//   RowReader row(stmt);
//   Thread thread{.id = row.text("id"), .pinned = row.flag("pinned")};
//   TAVRIN_RETURN_IF_ERROR(row.status());
//
// A column the query lacks fails with "Invalid column name: <name>"; NULL or another storage class where
// a value is required fails with the statement's column-type error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database {
class Statement;
}

namespace tavrin::database::app {

class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string text(std::string_view column);
  std::optional<std::string> optional_text(std::string_view column);
  std::int64_t int64(std::string_view column);
  std::optional<std::int64_t> optional_int64(std::string_view column);
  // An integer column read as a boolean: non-zero is true.
  bool flag(std::string_view column) { return int64(column) != 0; }
  bool has_column(std::string_view column) const { return index_of(column) >= 0; }

  // The first failure met so far, or success.
  [[nodiscard]] Status status() const;

 private:
  int index_of(std::string_view column) const;
  // The column's index, or -1 after recording why it cannot be read.
  int column(std::string_view name);
  template <class T>
  T keep(Result<T> value);

  const Statement& stmt_;
  std::optional<Error> error_;
};

}  // namespace tavrin::database::app
