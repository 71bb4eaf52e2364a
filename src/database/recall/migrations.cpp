#include "database/recall/migrations.hpp"

#include <sqlite3.h>

#include <array>

namespace tavrin::database::recall {
namespace timeline_migration_list {

constexpr std::array<Migration, 6> kTimelineMigrations{{
    {"0002_recall.sql", ""},
    {"0003_recall_indexes.sql", ""},
    {"0004_recall_app_index.sql", ""},
    {"0005_recall_frame_julianday.sql", ""},
    {"0006_recall_activities.sql", ""},
    {"0007_activity_revision_floor.sql", ""},
}};

}  // namespace timeline_migration_list

const std::span<const Migration> TIMELINE_MIGRATIONS{timeline_migration_list::kTimelineMigrations};

std::string timeline_reindex_migration_name() { return std::string("reindex-sqlite-") + sqlite3_libversion(); }

}  // namespace tavrin::database::recall
