// The timeline database's migration lists, applied with run_migrations when the timeline opens: the
// schema list, then a one-entry list that rebuilds the indexes once for every SQLite version that opens
// the file. The names are part of every existing database's record and never change.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "database/db.hpp"

namespace tavrin::database::recall {

// 6 entries, 0002_recall.sql to 0007_activity_revision_floor.sql. A file that recorded a name no longer
// listed keeps what that migration made; the runner leaves it alone.
extern const std::span<const Migration> TIMELINE_MIGRATIONS;

inline constexpr std::string_view kTimelineReindexSql = "REINDEX;";

// "reindex-sqlite-" followed by the linked SQLite library's version, e.g. "reindex-sqlite-3.40.1".
std::string timeline_reindex_migration_name();

}  // namespace tavrin::database::recall
