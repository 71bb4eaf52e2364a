// Pieces of the engine that engine.cpp wires together at start-up.
#pragma once

struct sqlite3;
struct sqlite3_mem_methods;

namespace tavrin::database::engine {

// An allocator for SQLite that wipes every block it frees or moves: SQLite copies key statements
// into parse structures and frees them without wiping.
const sqlite3_mem_methods* zeroing_allocator();

// Registers `sqlcipher_export(target [, source])` on `db`; an SQLite result code.
int register_export_function(sqlite3* db);

}  // namespace tavrin::database::engine
