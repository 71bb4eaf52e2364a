// Reads result rows by column name, keeping the first failure instead of stopping at it, so a record
// maps in one designated initialiser and answers the failure once. `collect_rows` steps a statement to
// its end, `first_row` reads at most one row and `for_each_row` hands each row on until told to stop:
//
//   TAVRIN_ASSIGN_OR_RETURN(auto threads, collect_rows<Thread>(stmt, [](RowReader& row) {
//     return Thread{.id = row.text("id"), .pinned = row.flag("pinned")};
//   }));
//   TAVRIN_RETURN_IF_ERROR(for_each_row(stmt, [&](RowReader& row) {
//     seen.push_back(row.int64("id"));
//     return seen.size() < limit ? RowWalk::next : RowWalk::stop;
//   }));
//
// A column the query lacks fails with "Invalid column name: <name>"; NULL or another storage class where
// a value is required fails with the statement's column-type error. A column without a stable name (an
// expression with no AS) is read by its index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/connection.hpp"

namespace tavrin::database {

class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

  std::string text(std::string_view column) { return text(column_index(column)); }
  std::optional<std::string> optional_text(std::string_view column) { return optional_text(column_index(column)); }
  std::int64_t int64(std::string_view column) { return int64(column_index(column)); }
  std::optional<std::int64_t> optional_int64(std::string_view column) { return optional_int64(column_index(column)); }
  double real(std::string_view column) { return real(column_index(column)); }
  std::optional<double> optional_real(std::string_view column) { return optional_real(column_index(column)); }
  // A text taken from outside (a screen, a window title, a synced task), which may hold bytes that are not
  // UTF-8: each such byte becomes U+FFFD, so that the value still fits a JSON reply.
  std::string lossy_text(std::string_view column) { return lossy_text(column_index(column)); }
  std::optional<std::string> optional_lossy_text(std::string_view column) {
    return optional_lossy_text(column_index(column));
  }
  // An integer column read as a boolean: non-zero is true.
  bool flag(std::string_view column) { return int64(column) != 0; }
  bool has_column(std::string_view column) const { return index_of(column) >= 0; }

  std::string text(int index);
  std::optional<std::string> optional_text(int index);
  std::string lossy_text(int index);
  std::optional<std::string> optional_lossy_text(int index);
  std::int64_t int64(int index);
  std::optional<std::int64_t> optional_int64(int index);
  double real(int index);
  std::optional<double> optional_real(int index);

  // The first failure met so far, or success.
  [[nodiscard]] Status status() const;

 private:
  int index_of(std::string_view column) const;
  // The column's index, or -1 after recording why it cannot be read.
  int column_index(std::string_view name);
  template <class T>
  T keep(Result<T> value);

  const Statement& stmt_;
  std::optional<Error> error_;
  // The row's column names, read from SQLite at the first lookup: a record read by name looks up every
  // field, and asking SQLite (and measuring the name) per column per field cost more than the row's read.
  mutable std::vector<std::string_view> names_;
  mutable bool named_ = false;
};

// What a `for_each_row` visitor answers: go on to the next row, or end the walk here.
enum class RowWalk { next, stop };

namespace row_reader_detail {

template <class M>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// The statement's current row as a T. `map_row` takes a RowReader (answering a T or a Result<T>) or the
// statement itself (answering a Result<T>). A column that could not be read wins over what the mapper
// made of it: the hand-written readers stopped at that column too.
template <class T, class MapRow>
Result<T> map_current_row(const Statement& stmt, MapRow& map_row) {
  if constexpr (std::is_invocable_v<MapRow&, RowReader&>) {
    RowReader row(stmt);
    auto mapped = map_row(row);
    TAVRIN_RETURN_IF_ERROR(row.status());
    if constexpr (IsResult<decltype(mapped)>::value) {
      return Result<T>(std::move(mapped));
    } else {
      return Result<T>(std::in_place, std::move(mapped));
    }
  } else {
    return Result<T>(map_row(stmt));
  }
}

// The current row handed to `visit`, which takes a RowReader or the statement and answers nothing (go
// on), a RowWalk, a Status or a Result<RowWalk>. A column that could not be read ends the walk with its
// failure, as a mapper's does.
template <class Visit>
Result<RowWalk> visit_current_row(const Statement& stmt, Visit& visit) {
  auto answer = [&](auto&& call) -> Result<RowWalk> {
    using Answer = decltype(call());
    if constexpr (std::is_void_v<Answer>) {
      call();
      return RowWalk::next;
    } else if constexpr (std::is_same_v<Answer, RowWalk>) {
      return call();
    } else if constexpr (std::is_same_v<Answer, Status>) {
      TAVRIN_RETURN_IF_ERROR(call());
      return RowWalk::next;
    } else {
      return Result<RowWalk>(call());
    }
  };
  if constexpr (std::is_invocable_v<Visit&, RowReader&>) {
    RowReader row(stmt);
    Result<RowWalk> walk = answer([&] { return visit(row); });
    TAVRIN_RETURN_IF_ERROR(row.status());
    return walk;
  } else {
    return answer([&] { return visit(stmt); });
  }
}

}  // namespace row_reader_detail

// Every remaining row of `stmt`, mapped in order; the first failure (stepping or mapping) ends the read.
template <class T, class MapRow>
[[nodiscard]] Result<std::vector<T>> collect_rows(Statement& stmt, MapRow&& map_row) {
  std::vector<T> rows;
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return rows;
    TAVRIN_ASSIGN_OR_RETURN(T row, row_reader_detail::map_current_row<T>(stmt, map_row));
    rows.push_back(std::move(row));
  }
}

// Each remaining row of `stmt` handed to `visit` in order, until it answers RowWalk::stop or the rows
// end; the first failure (stepping or visiting) ends the walk.
template <class Visit>
[[nodiscard]] Status for_each_row(Statement& stmt, Visit&& visit) {
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return {};
    TAVRIN_ASSIGN_OR_RETURN(RowWalk walk, row_reader_detail::visit_current_row(stmt, visit));
    if (walk == RowWalk::stop) return {};
  }
}

// The next row of `stmt` mapped, or none when the statement has finished.
template <class T, class MapRow>
[[nodiscard]] Result<std::optional<T>> first_row(Statement& stmt, MapRow&& map_row) {
  TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found) return std::optional<T>();
  TAVRIN_ASSIGN_OR_RETURN(T row, row_reader_detail::map_current_row<T>(stmt, map_row));
  return std::optional<T>(std::move(row));
}

}  // namespace tavrin::database
