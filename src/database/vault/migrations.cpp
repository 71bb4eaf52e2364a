#include "database/vault/migrations.hpp"

#include <array>

namespace tavrin::database::vault {
namespace memory_migration_list {

constexpr std::array<Migration, 11> kMemoryMigrations{{
    {"0001_schema.sql", ""},
    {"0002_radar.sql", ""},
    {"0003_radar_review_fixes.sql", ""},
    {"0004_radar_todos_review_fixes.sql", ""},
    {"0005_radar_always_extract.sql", ""},
    {"0006_radar_global_ai_model.sql", ""},
    {"0007_radar_learning_revision.sql", ""},
    {"0008_radar_prompt_version.sql", ""},
    {"0009_radar_sender_preferences.sql", ""},
    {"0010_radar_review_history.sql", ""},
    {"0011_radar_sender_preference_restore.sql", ""},
}};

}  // namespace memory_migration_list

const std::span<const Migration> MEMORY_MIGRATIONS{memory_migration_list::kMemoryMigrations};

}  // namespace tavrin::database::vault
