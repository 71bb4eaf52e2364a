// A thin RAII layer over one SQLite connection and its prepared statements.
// Failures keep SQLite's own message text (sqlite3_errmsg) and carry the extended result code as
// the error code "sqlite:<n>", so callers can classify them with sqlite_result_code().
// A connection keeps the statements it prepared (up to kCachedStatements, least recently used
// dropped first) and hands one out again, reset and unbound, when the same SQL text comes back.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto conn, Connection::open(path));
//   TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT name FROM t WHERE id = ?1"));
//   TAVRIN_RETURN_IF_ERROR(stmt.bind(1, id));
//   TAVRIN_ASSIGN_OR_RETURN(auto name, stmt.query_text());
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::database {

class StatementCache;
struct CachedStatement;

// Read-write, create when missing, URI file names, no SQLite mutex (each connection lives on one thread).
int default_open_flags() noexcept;

// An Error from a SQLite result code: SQLite's message for the connection (or the code's generic
// text when there is no connection) and the code "sqlite:<extended code>".
Error sqlite_error(sqlite3* db, int rc);
// The extended SQLite result code an error carries, if it is a SQLite error.
std::optional<int> sqlite_result_code(const Error& error) noexcept;
// The primary code (extended code & 0xff), if any.
std::optional<int> sqlite_primary_code(const Error& error) noexcept;

enum class ColumnType { Integer, Float, Text, Blob, Null };
std::string_view column_type_name(ColumnType type) noexcept;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional parameters count from 1, as in SQL ("?1").
  [[nodiscard]] Status bind(int index, std::int64_t value);
  [[nodiscard]] Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Status bind(int index, double value);
  [[nodiscard]] Status bind(int index, std::string_view text);
  [[nodiscard]] Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  // Binds `text` without copying it: its bytes must stay put until the statement is bound afresh, cleared or
  // given back, which saves the copy for values that outlive the step.
  [[nodiscard]] Status bind_unowned(int index, std::string_view text);
  [[nodiscard]] Status bind_blob(int index, std::span<const std::byte> blob);
  [[nodiscard]] Status bind_blob(int index, std::span<const std::uint8_t> blob);
  [[nodiscard]] Status bind_null(int index);
  template <class T>
  [[nodiscard]] Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // true: a row is ready; false: the statement has finished.
  [[nodiscard]] Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  [[nodiscard]] Status run();
  void reset() noexcept;
  void clear_bindings() noexcept;

  // Reading the current row. The get_* forms fail with "Invalid column type ..." when the value is
  // NULL or of another storage class; the optional forms give nullopt for NULL.
  int column_count() const noexcept;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const noexcept;
  bool column_is_null(int index) const noexcept { return column_type(index) == ColumnType::Null; }
  [[nodiscard]] Result<std::int64_t> get_int64(int index) const;
  [[nodiscard]] Result<double> get_double(int index) const;
  [[nodiscard]] Result<std::string> get_text(int index) const;
  [[nodiscard]] Result<std::vector<std::uint8_t>> get_blob(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> get_optional_int64(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> get_optional_text(int index) const;

  // Runs the statement and reads column 0 of its first row; "Query returned no rows" when it
  // returns none. The statement is reset afterwards.
  [[nodiscard]] Result<std::int64_t> query_int64();
  [[nodiscard]] Result<std::string> query_text();

  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, std::shared_ptr<StatementCache> cache, CachedStatement* entry) noexcept;
  Status check(int rc) const;
  Error column_type_error(int index) const;
  // Gives a cached statement back to its connection, or finalizes one of its own.
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set when stmt_ belongs to the connection's cache; shared so a statement may outlive its connection.
  std::shared_ptr<StatementCache> cache_;
  CachedStatement* entry_ = nullptr;
};

class Connection {
 public:
  static constexpr std::size_t kCachedStatements = 64;

  // Opens `path` (used as given; a "file:" URI works with the default flags).
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags = default_open_flags());
  [[nodiscard]] static Result<Connection> open(const std::string& path, int flags = default_open_flags());

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes with sqlite3_close_v2, which never fails (a connection with live statements closes
  // when the last of them is finalized).
  ~Connection();

  // Closes now and reports SQLite's answer; on failure the connection stays open.
  [[nodiscard]] Status close();
  bool is_open() const noexcept { return db_ != nullptr; }

  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Executes a script of one or more statements.
  [[nodiscard]] Status exec(std::string_view sql);
  [[nodiscard]] Status exec(const char* sql) { return exec(std::string_view(sql)); }
  // Prepares `sql`, runs it and reads column 0 of its first row ("Query returned no rows" when none).
  [[nodiscard]] Result<std::int64_t> query_int64(std::string_view sql);
  [[nodiscard]] Result<std::string> query_text(std::string_view sql);
  // Sets the busy timeout through the C interface (not by pragma).
  [[nodiscard]] Status set_busy_timeout(std::chrono::milliseconds timeout);

  std::int64_t last_insert_rowid() const noexcept;
  std::int64_t changes() const noexcept;
  // True outside an explicit transaction.
  bool autocommit() const noexcept;

  // A keyed connection refuses SQL tracing for the rest of its life: the key statement would
  // otherwise appear in the trace.
  void mark_keyed() noexcept;
  bool keyed() const noexcept { return keyed_; }
  // Installs (or with an empty function removes) a trace of each statement's expanded SQL.
  [[nodiscard]] Status set_trace(std::function<void(std::string_view)> sink);

  sqlite3* raw() const noexcept { return db_; }
  Error last_error(int rc) const { return sqlite_error(db_, rc); }

 private:
  explicit Connection(sqlite3* db);
  void release() noexcept;
  // `stmt`, just prepared from `sql`, as a Statement the cache keeps when it may.
  Statement adopt(std::string_view sql, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  bool keyed_ = false;
  std::shared_ptr<StatementCache> cache_;
  std::unique_ptr<std::function<void(std::string_view)>> trace_;
};

// Made right after a block's own "BEGIN" succeeded: when the block leaves with the connection still inside
// a transaction (an early return, a throw, a commit that failed), it is rolled back, so the next user of
// the connection is never inside a transaction it did not begin. A failure of the rollback is dropped.
class RollbackGuard {
 public:
  explicit RollbackGuard(Connection& conn) noexcept : conn_(conn) {}
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  ~RollbackGuard() {
    try {
      if (!conn_.autocommit()) ignore_error(conn_.exec("ROLLBACK"), "what ended the block is what is reported");
    } catch (...) {
      // Nothing may leave a destructor; the transaction then ends when the connection closes.
    }
  }

 private:
  Connection& conn_;
};

// `begin` ("BEGIN IMMEDIATE" or "BEGIN DEFERRED"), the body, then "COMMIT"; "ROLLBACK" (its own
// failure ignored) when the body fails or throws (the exception then goes on to the caller) or the commit
// leaves the connection inside the transaction.
template <class F>
auto with_transaction(Connection& conn, std::string_view begin, F&& body) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (auto begun = conn.exec(begin); !begun) return R(std::unexpected(std::move(begun).error()));
  R result = [&]() -> R {
    try {
      return body(conn);
    } catch (...) {
      if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the exception that led here is the one reported");
      throw;
    }
  }();
  if (!result) {
    if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
    return result;
  }
  auto committed = conn.exec("COMMIT");
  if (!conn.autocommit()) ignore_error(conn.exec("ROLLBACK"), "the error that led here is the one reported");
  if (!committed) return R(std::unexpected(std::move(committed).error()));
  return result;
}

// Takes the write lock before the body's first read, so a read-check-write cannot interleave with a
// writer in another process.
template <class F>
auto with_immediate_transaction(Connection& conn, F&& body) -> std::invoke_result_t<F&, Connection&> {
  return with_transaction(conn, "BEGIN IMMEDIATE", std::forward<F>(body));
}

// Takes the write lock at the body's first write.
template <class F>
auto with_deferred_transaction(Connection& conn, F&& body) -> std::invoke_result_t<F&, Connection&> {
  return with_transaction(conn, "BEGIN DEFERRED", std::forward<F>(body));
}

}  // namespace tavrin::database
