// One statement with its positional parameters bound in order (?1, ?2, ...), for the app database's
// record modules.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, "SELECT title FROM threads WHERE id=?1", id));
//   TAVRIN_RETURN_IF_ERROR(exec_bound(c, "DELETE FROM thread_errors WHERE thread_id=?1", id));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::database::app {

template <class... Args>
[[nodiscard]] Result<Statement> prepare_bound(Connection& conn, std::string_view sql, const Args&... args) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  int index = 0;
  Status bound;
  ((bound = bound ? stmt.bind(++index, args) : std::move(bound)), ...);
  TAVRIN_RETURN_IF_ERROR(bound);
  return stmt;
}

// Runs the statement to its end.
template <class... Args>
[[nodiscard]] Status exec_bound(Connection& conn, std::string_view sql, const Args&... args) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, prepare_bound(conn, sql, args...));
  return stmt.run();
}

// The same, answering how many rows it changed.
template <class... Args>
[[nodiscard]] Result<std::int64_t> run_bound(Connection& conn, std::string_view sql, const Args&... args) {
  TAVRIN_ASSIGN_OR_RETURN(Statement stmt, prepare_bound(conn, sql, args...));
  TAVRIN_RETURN_IF_ERROR(stmt.run());
  return conn.changes();
}

// Reading a row the other way round: consecutive columns from `first` on into `outs`, each read as its
// type asks (text, whole number, real, either of the first two optional); the first failure stops it.
//
//   TAVRIN_RETURN_IF_ERROR(read_columns(row, 0, record.id, record.title, record.created_at));
template <class T>
[[nodiscard]] Result<T> column_value(const Statement& row, int index) {
  if constexpr (std::is_same_v<T, std::string>) {
    return row.get_text(index);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return row.get_optional_text(index);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return row.get_int64(index);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return row.get_optional_int64(index);
  } else {
    static_assert(std::is_same_v<T, double>, "a column reads as text, a whole number or a real");
    return row.get_double(index);
  }
}

template <class... Outs>
[[nodiscard]] Status read_columns(const Statement& row, int first, Outs&... outs) {
  Status read;
  int index = first;
  auto read_into = [&](auto& out) {
    auto value = column_value<std::remove_reference_t<decltype(out)>>(row, index++);
    if (!value) {
      read = std::unexpected(std::move(value).error());
      return false;
    }
    out = std::move(*value);
    return true;
  };
  (void)(... && read_into(outs));
  return read;
}

}  // namespace tavrin::database::app
