#include "database/connection.hpp"

#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <list>
#include <unordered_map>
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
// StatementCache

struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

namespace {

// The first keyword of `sql`, past blanks and comments.
std::string_view first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return {};
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i + 2);
      if (i == std::string_view::npos) return {};
      i += 2;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  return sql.substr(i, end - i);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Pragmas act while they are prepared (the cipher ones, the key among them, reach the VFS then), and
// ATTACH and VACUUM may name a file with its key: those are prepared afresh each time and never kept.
bool may_cache(std::string_view sql) {
  std::string_view word = first_keyword(sql);
  for (std::string_view refused : {"PRAGMA", "ATTACH", "VACUUM"}) {
    if (equals_ignoring_case(word, refused)) return false;
  }
  return !word.empty();
}

}  // namespace

// A connection's prepared statements by SQL text, most recently used first. A statement handed out is
// marked in use, so a nested query with the same text prepares a fresh one of its own.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Only reached once no Statement holds an entry, so every one left is idle or already given back.
  ~StatementCache() { finalize_idle(); }

  // The idle statement prepared from exactly `sql`, now in use; null when there is none.
  CachedStatement* take(std::string_view sql) {
    auto found = by_sql_.find(sql);
    if (found == by_sql_.end() || found->second->in_use) return nullptr;
    found->second->in_use = true;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &*found->second;
  }

  // Keeps `stmt`, just prepared from `sql`, as in use; null when it is not kept (the caller then owns it).
  CachedStatement* keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (closed_ || !may_cache(sql) || by_sql_.contains(sql)) return nullptr;
    while (entries_.size() >= Connection::kCachedStatements) {
      if (!drop_least_recent_idle()) return nullptr;
    }
    entries_.push_front(CachedStatement{.sql = std::string(sql), .stmt = stmt, .in_use = true});
    by_sql_.emplace(entries_.front().sql, entries_.begin());
    return &entries_.front();
  }

  void give_back(CachedStatement* entry) noexcept {
    auto found = by_sql_.find(entry->sql);
    if (closed_) {
      sqlite3_finalize(entry->stmt);
      auto at = found->second;
      by_sql_.erase(found);
      entries_.erase(at);
      return;
    }
    // Reset first: it ends the statement's read, and cleared bindings free copies of bound values.
    sqlite3_reset(entry->stmt);
    sqlite3_clear_bindings(entry->stmt);
    entry->in_use = false;
  }

  // Finalizes every idle statement, so the connection can close.
  void finalize_idle() noexcept {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->in_use) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->stmt);
      by_sql_.erase(it->sql);
      it = entries_.erase(it);
    }
  }

  // The connection is closing: statements still in use are finalized when they are given back.
  void close() noexcept {
    finalize_idle();
    closed_ = true;
  }

 private:
  bool drop_least_recent_idle() noexcept {
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (it->in_use) continue;
      sqlite3_finalize(it->stmt);
      by_sql_.erase(it->sql);
      entries_.erase(it);
      return true;
    }
    return false;
  }

  std::list<CachedStatement> entries_;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> by_sql_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3* db, std::shared_ptr<StatementCache> cache, CachedStatement* entry) noexcept
    : db_(db), stmt_(entry->stmt), cache_(std::move(cache)), entry_(entry) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (entry_ != nullptr) {
    cache_->give_back(entry_);
  } else if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
  cache_.reset();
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
Status Statement::bind_unowned(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty view still binds the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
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

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      keyed_(std::exchange(other.keyed_, false)),
      cache_(std::move(other.cache_)),
      trace_(std::move(other.trace_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    keyed_ = std::exchange(other.keyed_, false);
    cache_ = std::move(other.cache_);
    trace_ = std::move(other.trace_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (db_ == nullptr) return;
  if (trace_) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  cache_->close();
  cache_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  trace_.reset();
}

Status Connection::close() {
  if (db_ == nullptr) return {};
  // The cache's idle statements would otherwise count as unfinalized; ones still in use do.
  cache_->finalize_idle();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  cache_->close();
  cache_.reset();
  db_ = nullptr;
  trace_.reset();
  return {};
}

Statement Connection::adopt(std::string_view sql, sqlite3_stmt* stmt) {
  if (CachedStatement* kept = cache_->keep(sql, stmt)) return Statement(db_, cache_, kept);
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_error(nullptr, SQLITE_MISUSE));
  if (CachedStatement* cached = cache_->take(sql)) return Statement(db_, cache_, cached);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_, rc));
  }
  if (stmt == nullptr) return fail("Query is empty");
  return adopt(sql, stmt);
}

namespace {
Status run_to_end(Statement& stmt) {
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return {};
  }
}

bool only_blanks(const char* from, const char* end) {
  for (; from < end; ++from) {
    if (!std::isspace(static_cast<unsigned char>(*from))) return false;
  }
  return true;
}
}  // namespace

Status Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return fail(sqlite_error(nullptr, SQLITE_MISUSE));
  if (CachedStatement* cached = cache_->take(sql)) {
    Statement stmt(db_, cache_, cached);
    return run_to_end(stmt);
  }
  // sqlite3_exec needs a terminated string; walk the script with prepare instead so a view works.
  // A script of one statement is kept like a prepared one; longer scripts are prepared each time.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(sqlite_error(db_, rc));
    }
    bool whole = tail == sql.data() && only_blanks(next, end);
    tail = next;
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement stmt = whole ? adopt(sql, raw) : Statement(db_, raw);
    TAVRIN_RETURN_IF_ERROR(run_to_end(stmt));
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
