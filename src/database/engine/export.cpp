#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "database/engine/engine.hpp"
#include "database/engine/internal.hpp"

namespace tavrin::database::engine {

namespace export_detail {

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Error sqlite_error(sqlite3* db, std::string context) {
  return Error(sqlite3_errmsg(db), "sqlite:" + std::to_string(sqlite3_extended_errcode(db)))
      .add_context(std::move(context));
}

Status execute(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error(message != nullptr ? message : sqlite3_errstr(rc), "sqlite:" + std::to_string(rc));
  sqlite3_free(message);
  return fail(std::move(error));
}

// Column 0 of every row, as text.
Result<std::vector<std::string>> column_texts(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqlite_error(db, "read the schema"));
  }
  std::vector<std::string> texts;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail(sqlite_error(db, "read the schema"));
  return texts;
}

// Restores the connection's writable-schema flag on every path.
class WritableSchema {
 public:
  explicit WritableSchema(sqlite3* db) : db_(db) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, -1, &previous_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  }
  ~WritableSchema() { sqlite3_db_config(db_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, previous_, nullptr); }
  WritableSchema(const WritableSchema&) = delete;
  WritableSchema& operator=(const WritableSchema&) = delete;

 private:
  sqlite3* db_;
  int previous_ = 0;
};

// `CREATE TABLE x...` → `CREATE TABLE "target".x...`. SQLite stores schema text normalised: the
// statement starts exactly with its keywords and carries no schema name.
bool qualify(std::string& sql, std::string_view prefix, const std::string& target) {
  if (sql.compare(0, prefix.size(), prefix) != 0) return false;
  sql.insert(prefix.size(), target + ".");
  return true;
}

Status copy_database(sqlite3* db, const std::string& source, const std::string& target) {
  TAVRIN_RETURN_IF_ERROR(prepare_keyed_database(db, target.c_str()));
  WritableSchema writable(db);
  const std::string src = quote_identifier(source);
  const std::string dst = quote_identifier(target);
  const std::string tables_where =
      " FROM " + src + ".sqlite_schema WHERE type = 'table' AND rootpage > 0 AND name <> 'sqlite_sequence'";

  TAVRIN_ASSIGN_OR_RETURN(auto tables, column_texts(db, "SELECT sql" + tables_where + " ORDER BY rowid"));
  for (auto& sql : tables) {
    if (!qualify(sql, "CREATE TABLE ", dst)) return fail("unexpected table definition: " + sql);
    TAVRIN_RETURN_IF_ERROR(execute(db, sql), "create a table");
  }

  // Indexes before rows: the transfer optimisation of INSERT ... SELECT * needs matching indexes,
  // and it is what keeps the rowids of indexed rowid tables.
  TAVRIN_ASSIGN_OR_RETURN(
      auto indexes,
      column_texts(db, "SELECT sql FROM " + src + ".sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"));
  for (auto& sql : indexes) {
    if (!qualify(sql, "CREATE INDEX ", dst) && !qualify(sql, "CREATE UNIQUE INDEX ", dst)) {
      return fail("unexpected index definition: " + sql);
    }
    TAVRIN_RETURN_IF_ERROR(execute(db, sql), "create an index");
  }

  TAVRIN_ASSIGN_OR_RETURN(auto names, column_texts(db, "SELECT name" + tables_where + " ORDER BY rowid"));
  for (const auto& name : names) {
    const std::string table = quote_identifier(name);
    TAVRIN_RETURN_IF_ERROR(
        execute(db, "INSERT INTO " + dst + "." + table + " SELECT * FROM " + src + "." + table),
        "copy the rows of " + name);
  }

  TAVRIN_ASSIGN_OR_RETURN(auto in_source, column_texts(db, "SELECT count(*) FROM " + src +
                                                               ".sqlite_schema WHERE name = 'sqlite_sequence'"));
  TAVRIN_ASSIGN_OR_RETURN(auto in_target, column_texts(db, "SELECT count(*) FROM " + dst +
                                                               ".sqlite_schema WHERE name = 'sqlite_sequence'"));
  if (in_source.at(0) != "0" && in_target.at(0) != "0") {
    TAVRIN_RETURN_IF_ERROR(execute(db, "DELETE FROM " + dst + ".sqlite_sequence; INSERT INTO " + dst +
                                           ".sqlite_sequence SELECT * FROM " + src + ".sqlite_sequence"),
                           "copy sqlite_sequence");
  }

  // Views, triggers and virtual tables go in as schema rows: a virtual table's data is in its shadow
  // tables, copied above, and creating it again would run its constructor on a full store.
  TAVRIN_RETURN_IF_ERROR(
      execute(db, "INSERT INTO " + dst + ".sqlite_schema(type, name, tbl_name, rootpage, sql) "
                  "SELECT type, name, tbl_name, rootpage, sql FROM " + src + ".sqlite_schema "
                  "WHERE type IN ('view', 'trigger') OR (type = 'table' AND rootpage = 0) ORDER BY rowid"),
      "copy views, triggers and virtual tables");

  // Rows written straight into sqlite_schema are invisible to this connection until it reloads the
  // schema; a new schema version makes it do so at its next statement.
  TAVRIN_ASSIGN_OR_RETURN(auto version, column_texts(db, "PRAGMA " + dst + ".schema_version"));
  TAVRIN_RETURN_IF_ERROR(
      execute(db, "PRAGMA " + dst + ".schema_version = " + std::to_string(std::stoll(version.at(0)) + 1)),
      "reload the schema");
  return {};
}

bool schema_exists(sqlite3* db, const std::string& name) {
  for (int i = 0;; ++i) {
    const char* candidate = sqlite3_db_name(db, i);
    if (candidate == nullptr) return false;
    if (sqlite3_stricmp(candidate, name.c_str()) == 0) return true;
  }
}

void sqlcipher_export(sqlite3_context* context, int argc, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(context);
  const auto* target_text = sqlite3_value_text(argv[0]);
  const auto* source_text = argc > 1 ? sqlite3_value_text(argv[1]) : reinterpret_cast<const unsigned char*>("main");
  if (target_text == nullptr || source_text == nullptr) {
    sqlite3_result_error(context, "sqlcipher_export needs database names", -1);
    return;
  }
  const std::string target(reinterpret_cast<const char*>(target_text));
  const std::string source(reinterpret_cast<const char*>(source_text));
  for (const auto& name : {target, source}) {
    if (!schema_exists(db, name)) {
      std::string message = "unknown database " + name;
      sqlite3_result_error(context, message.c_str(), -1);
      return;
    }
  }
  auto status = copy_database(db, source, target);
  if (!status) {
    std::string message = "sqlcipher_export: " + status.error().what();
    sqlite3_result_error(context, message.c_str(), -1);
    return;
  }
  sqlite3_result_null(context);
}

}  // namespace export_detail

int register_export_function(sqlite3* db) {
  for (int args : {1, 2}) {
    int rc = sqlite3_create_function_v2(db, "sqlcipher_export", args, SQLITE_UTF8, nullptr,
                                        export_detail::sqlcipher_export, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace tavrin::database::engine
