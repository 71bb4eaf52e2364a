// The timeline tests' schema: the program's own migrations on the test's connection, with foreign keys
// enforced as every timeline open sets them.
#pragma once

#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/recall/migrations.hpp"

namespace tavrin::memory::testing {

inline Status migrate_timeline_schema(database::Connection& conn) {
  TAVRIN_RETURN_IF_ERROR(conn.exec("PRAGMA foreign_keys = ON"));
  return database::run_migrations(conn, database::recall::TIMELINE_MIGRATIONS);
}

}  // namespace tavrin::memory::testing
