// The memory index's migration list, applied with run_migrations each time the index opens: the vault
// index (pages, chunks with their full-text and vector tables, links, tags, the digest cursor), then the
// Radar cache and its to-do learning tables.
#pragma once

#include <span>

#include "database/db.hpp"

namespace tavrin::database::vault {

// 11 entries, 0001_schema.sql to 0011_radar_sender_preference_restore.sql.
extern const std::span<const Migration> MEMORY_MIGRATIONS;

}  // namespace tavrin::database::vault
