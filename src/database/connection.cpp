#include "database/connection.hpp"

#include <sqlite3.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace tavrin::database {

int default_open_flags() noexcept {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

Error sqlite_error(sqlite3* db, int rc) {
  // Prefer the connection's own message and extended code when they describe this failure.
  if (db != nullptr) {
    int extended = sqlite3_extended_errcode(db);
    if (extended != SQLITE_OK && (extended & 0xff) == (rc & 0xff)) {
      return Error(sqlite3_errmsg(db), fmt::format("sqlite:{}", extended));
    }
  }
  return Error(sqlite3_errstr(rc), fmt::format("sqlite:{}", rc));
}

std::optional<int> sqlite_result_code(const Error& error) noexcept {
  std::string_view code = error.code();
  constexpr std::string_view kPrefix = "sqlite:";
  if (!code.starts_with(kPrefix)) return std::nullopt;
  code.remove_prefix(kPrefix.size());
  int value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return value;
}

std::optional<int> sqlite_primary_code(const Error& error) noexcept {
  auto code = sqlite_result_code(error);
  if (!code) return std::nullopt;
  return *code & 0xff;
}

std::string_view column_type_name(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(db_, rc));
}

Status Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { return check(sqlite3_bind_double(stmt_, index, value)); }
Status Statement::bind(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int index, std::span<const std::byte> blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const std::byte kEmpty{};
  const void* data = blob.empty() ? &kEmpty : blob.data();
  return check(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}
Status Statement::bind_blob(int index, std::span<const std::uint8_t> blob) {
  return bind_blob(index, std::as_bytes(blob));
}
Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

Status Statement::run() {
  for (;;) {
    auto stepped = step();
    if (!stepped) {
      reset();
      return fail(std::move(stepped).error());
    }
    if (!*stepped) break;
  }
  reset();
  return {};
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }
void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

ColumnType Statement::column_type(int index) const noexcept {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

Error Statement::column_type_error(int index) const {
  if (index < 0 || index >= column_count()) return Error(fmt::format("Invalid column index: {}", index));
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(column_type(index)),
                           index, column_name(index)));
}

Result<std::int64_t> Statement::get_int64(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Integer) {
    return fail(column_type_error(index));
  }
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::get_double(int index) const {
  if (index < 0 || index >= column_count()) return fail(column_type_error(index));
  ColumnType type = column_type(index);
  if (type != ColumnType::Float && type != ColumnType::Integer) return fail(column_type_error(index));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::get_text(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Text) {
    return fail(column_type_error(index));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

Result<std::vector<std::uint8_t>> Statement::get_blob(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Blob) {
    return fail(column_type_error(index));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::optional<std::int64_t>> Statement::get_optional_int64(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<std::int64_t>{};
  TAVRIN_ASSIGN_OR_RETURN(auto value, get_int64(index));
  return std::optional<std::int64_t>(value);
}

Result<std::optional<std::string>> Statement::get_optional_text(int index) const {
  if (index >= 0 && index < column_count() && column_is_null(index)) return std::optional<std::string>{};
  TAVRIN_ASSIGN_OR_RETURN(auto value, get_text(index));
  return std::optional<std::string>(std::move(value));
}

namespace {
template <class T, class Read>
Result<T> query_first_column(Statement& stmt, Read read) {
  auto stepped = stmt.step();
  if (!stepped) {
    stmt.reset();
    return fail(std::move(stepped).error());
  }
  if (!*stepped) {
    stmt.reset();
    return fail("Query returned no rows");
  }
  Result<T> value = read(stmt);
  stmt.reset();
  return value;
}
}  // namespace

Result<std::int64_t> Statement::query_int64() {
  return query_first_column<std::int64_t>(*this, [](Statement& s) { return s.get_int64(0); });
}

Result<std::string> Statement::query_text() {
  return query_first_column<std::string>(*this, [](Statement& s) { return s.get_text(0); });
}

// ---------------------------------------------------------------------------------------------
// Connection

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  return open(path.string(), flags);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      keyed_(std::exchange(other.keyed_, false)),
      trace_(std::move(other.trace_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    keyed_ = std::exchange(other.keyed_, false);
    trace_ = std::move(other.trace_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (db_ == nullptr) return;
  if (trace_) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  trace_.reset();
}

Status Connection::close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  db_ = nullptr;
  trace_.reset();
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_error(nullptr, SQLITE_MISUSE));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_, rc));
  }
  if (stmt == nullptr) return fail("Query is empty");
  return Statement(db_, stmt);
}

Status Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_error(nullptr, SQLITE_MISUSE));
  // sqlite3_exec needs a terminated string; walk the script with prepare instead so a view works.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(sqlite_error(db_, rc));
    }
    tail = next;
    if (stmt == nullptr) continue;  // whitespace or a comment
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) break;
    }
    if (rc != SQLITE_DONE) {
      Error error = sqlite_error(db_, rc);
      sqlite3_finalize(stmt);
      return fail(std::move(error));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Result<std::int64_t> Connection::query_int64(std::string_view sql) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare(sql));
  return stmt.query_int64();
}

Result<std::string> Connection::query_text(std::string_view sql) {
  TAVRIN_ASSIGN_OR_RETURN(auto stmt, prepare(sql));
  return stmt.query_text();
}

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (db_ == nullptr) return fail(sqlite_error(nullptr, SQLITE_MISUSE));
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const noexcept { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
std::int64_t Connection::changes() const noexcept { return db_ ? sqlite3_changes64(db_) : 0; }
bool Connection::autocommit() const noexcept { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

void Connection::mark_keyed() noexcept {
  keyed_ = true;
  if (db_ != nullptr && trace_) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  trace_.reset();
}

Status Connection::set_trace(std::function<void(std::string_view)> sink) {
  if (db_ == nullptr) return fail(sqlite_error(nullptr, SQLITE_MISUSE));
  if (!sink) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    trace_.reset();
    return {};
  }
  if (keyed_) return fail("SQL tracing is not allowed on a keyed connection");
  trace_ = std::make_unique<std::function<void(std::string_view)>>(std::move(sink));
  int rc = sqlite3_trace_v2(
      db_, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) -> int {
        auto* fn = static_cast<std::function<void(std::string_view)>*>(ctx);
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        if (sql != nullptr) {
          (*fn)(sql);
          sqlite3_free(sql);
        }
        return 0;
      },
      trace_.get());
  if (rc != SQLITE_OK) {
    trace_.reset();
    return fail(sqlite_error(db_, rc));
  }
  return {};
}

}  // namespace tavrin::database
