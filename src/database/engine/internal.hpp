// Pieces of the engine that engine.cpp wires together at start-up.
#pragma once

#include <string.h>

#include <cstddef>

struct sqlite3;
struct sqlite3_mem_methods;

namespace tavrin::database::engine {

// Wipes memory that held plaintext or keys, in a way the compiler keeps. libc's wipe runs at the speed of
// its vector memset, where OpenSSL's steps eight bytes at a time; every block SQLite frees comes here.
inline void wipe(void* data, std::size_t size) { ::explicit_bzero(data, size); }

// An allocator for SQLite that wipes every block it frees or moves: SQLite copies key statements
// into parse structures and frees them without wiping.
const sqlite3_mem_methods* zeroing_allocator();

// Registers `sqlcipher_export(target [, source])` on `db`; an SQLite result code.
int register_export_function(sqlite3* db);

}  // namespace tavrin::database::engine
