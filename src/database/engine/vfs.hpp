// The engine's VFS: wraps the OS VFS, encrypts main databases, their rollback journals and WAL files
// page by page, keeps temporary files in memory, and answers the cipher pragmas.
#pragma once

struct sqlite3;
struct sqlite3_file;

namespace tavrin::database::engine {

class PageCodec;

// Registers the VFS as the process default; an SQLite result code.
int register_engine_vfs();

// The codec of a main database file opened through the engine's VFS; nullptr for any other file.
PageCodec* main_database_codec(sqlite3_file* file);

// Tells the main database file of a new connection its handle, so that a key arriving later can give
// a new database the cipher's page layout; applies it now when the file was keyed by URI.
int attach_engine_connection(sqlite3* db);

}  // namespace tavrin::database::engine
