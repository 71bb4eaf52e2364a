// Reads of one value on a channel store connection: a single integer, or whether an EXISTS query holds.
//   TAVRIN_ASSIGN_OR_RETURN(bool found, row_exists(conn, "SELECT EXISTS(SELECT 1 FROM t WHERE id=?1)", id));
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "database/app/bound_statement.hpp"

namespace tavrin::channels {

template <class... Args>
Result<std::int64_t> single_int(database::Connection& conn, std::string_view sql, const Args&... args) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, database::app::prepare_bound(conn, sql, args...));
  return stmt.query_int64();
}

template <class... Args>
Result<bool> row_exists(database::Connection& conn, std::string_view sql, const Args&... args) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, single_int(conn, sql, args...));
  return found != 0;
}

}  // namespace tavrin::channels
