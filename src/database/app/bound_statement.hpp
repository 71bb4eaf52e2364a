// One statement with its positional parameters bound in order (?1, ?2, ...), for the app database's
// record modules.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, "SELECT title FROM threads WHERE id=?1", id));
//   TAVRIN_RETURN_IF_ERROR(exec_bound(c, "DELETE FROM thread_errors WHERE thread_id=?1", id));
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace tavrin::database::app
