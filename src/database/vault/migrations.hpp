// The memory index's migration list, applied with run_migrations each time the index opens.
// The names are fixed here; each entry's SQL arrives with the memory database schema, and until then
// the runner refuses to apply an entry that has none.
#pragma once

#include <span>

#include "database/db.hpp"

namespace tavrin::database::vault {

// 11 entries, 0001_schema.sql to 0011_radar_sender_preference_restore.sql.
extern const std::span<const Migration> MEMORY_MIGRATIONS;

}  // namespace tavrin::database::vault
