#include "database/engine/engine.hpp"

#include <sqlite3.h>

#include <mutex>
#include <string>

#include "database/engine/internal.hpp"
#include "database/engine/vfs.hpp"

namespace tavrin::database::engine {

namespace engine_detail {

std::string quote_schema(const char* schema) {
  std::string quoted = "\"";
  for (const char* c = schema; *c != '\0'; ++c) {
    if (*c == '"') quoted += '"';
    quoted += *c;
  }
  quoted += '"';
  return quoted;
}

int connection_init(sqlite3* db, char** error, const sqlite3_api_routines*) {
  int rc = register_export_function(db);
  if (rc == SQLITE_OK) rc = attach_engine_connection(db);
  if (rc != SQLITE_OK) *error = sqlite3_mprintf("cannot set up the encrypting engine: %s", sqlite3_errstr(rc));
  return rc;
}

Status initialize_once() {
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, zeroing_allocator()) != SQLITE_OK) {
    return fail("SQLite was used before the encrypting engine was initialised; initialise it first",
                "sqlite_already_initialized");
  }
  // Statement journals stay in memory, like every other temporary file of the engine.
  sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
  // Nothing reads SQLite's memory statistics, and keeping them takes a process-wide lock around every
  // allocation and free.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return fail(Error(sqlite3_errstr(rc)).add_context("initialise SQLite"));
  rc = register_engine_vfs();
  if (rc != SQLITE_OK) return fail(Error(sqlite3_errstr(rc)).add_context("register the encrypting VFS"));
  rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(connection_init));
  if (rc != SQLITE_OK) return fail(Error(sqlite3_errstr(rc)).add_context("register sqlcipher_export"));
  return {};
}

}  // namespace engine_detail

Status initialize_engine() {
  // SQLite's configuration and initialisation are the process's, and may run only once: the outcome of the
  // one run is kept, never changed, for every later caller.
  static const Status result = engine_detail::initialize_once();
  return result;
}

std::optional<CipherLayout> cipher_layout(sqlite3* db, const char* schema) {
  int layout[2] = {0, 0};
  if (sqlite3_file_control(db, schema, kCipherLayoutFileControl, layout) != SQLITE_OK) return std::nullopt;
  return CipherLayout{layout[0], layout[1]};
}

Status prepare_keyed_database(sqlite3* db, const char* schema) {
  auto layout = cipher_layout(db, schema);
  if (!layout) return {};
  // The page size first: setting it resets the requested reserve.
  std::string sql = "PRAGMA " + engine_detail::quote_schema(schema) + ".page_size = " + std::to_string(layout->page_size);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errstr(rc), "sqlite:" + std::to_string(rc));
    sqlite3_free(message);
    return fail(std::move(error).add_context("set the page size of the keyed database"));
  }
  int reserve = layout->reserve;
  rc = sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  if (rc != SQLITE_OK) {
    return fail(Error(sqlite3_errstr(rc), "sqlite:" + std::to_string(rc))
                    .add_context("set the reserve bytes of the keyed database"));
  }
  return {};
}

}  // namespace tavrin::database::engine
