// The encrypting SQLite engine: a VFS over the system SQLite that stores every database it is given
// a key for in SQLCipher's page format, the `sqlcipher_export` SQL function, and a zeroing allocator.
//
//   TAVRIN_RETURN_IF_ERROR(engine::initialize_engine());   // once, before anything else touches SQLite
//   sqlite3_open_v2(path, &db, flags, nullptr);             // every open now goes through the engine
//   sqlite3_exec(db, "PRAGMA key = \"x'<64 hex>'\";", ...); // keys the connection; unkeyed files stay plain
//
// Never install sqlite3_trace_v2 on a keyed connection: the key statement would appear in the trace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;

namespace tavrin::database::engine {

// Name under which the engine's VFS is registered (it is also the process default).
inline constexpr std::string_view kVfsName = "tavrin-cipher";

// Private file control answering the page size and reserve of a keyed database file (int[2]);
// SQLITE_NOTFOUND when the file has no key.
inline constexpr int kCipherLayoutFileControl = 0x43560001;

// Installs the zeroing allocator, registers the VFS as the default and `sqlcipher_export` for every
// connection. Idempotent and thread-safe. Must run before any other SQLite call of the process
// (sqlite3_auto_extension, sqlite3_open_v2, ...): the allocator can only be set before SQLite
// initialises, and initialising fails when that moment has passed.
[[nodiscard]] Status initialize_engine();

struct CipherLayout {
  int page_size = 0;
  int reserve = 0;
};

// Page size and reserve of the keyed database file behind `schema`; nullopt when it has no key.
[[nodiscard]] std::optional<CipherLayout> cipher_layout(sqlite3* db, const char* schema = "main");

// Makes a keyed, still empty database take the engine's page layout (page size, then reserve
// bytes; SQLite lays out a new file from these at its first write). A keyed main database gets this
// automatically when `PRAGMA key` or the `key` URI parameter arrives; call it after
// `PRAGMA <schema>.key` on an attached file that is written before `sqlcipher_export` runs.
// Harmless on existing databases and on files without a key.
[[nodiscard]] Status prepare_keyed_database(sqlite3* db, const char* schema = "main");

// Up to `size` bytes from the start of the file at `path`, as stored (fewer when the file is shorter),
// read through SQLite's own file layer. A database of this process holds POSIX record locks, which the
// kernel drops when any descriptor of that file in the process is closed; SQLite keeps its descriptors of a
// file open while its connections hold locks on it, so a read through it leaves their locks in place where
// a plain open and close would hand the file to another process's connection as if nobody used it.
// Errors: SQLite's text for the failed step, with the system's message when it gave one.
[[nodiscard]] Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t size);

}  // namespace tavrin::database::engine
