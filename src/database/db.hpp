// The migration runner every database of the program shares: a database owns an ordered list of named
// SQL migrations, and each one not yet recorded in the file's `_migrations` table runs in its own
// transaction together with its record, so a migration runs at most once and never partly.
//
//   TAVRIN_RETURN_IF_ERROR(run_migrations(conn, MY_MIGRATIONS));
#pragma once

#include <span>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::database {

class Connection;

struct Migration {
  // The migration's identity once applied, e.g. "0001_chat.sql".
  std::string_view name;
  // The whole SQL text: any number of statements, with double-dash comments.
  std::string_view sql;
};

struct MigrationRename {
  std::string_view old_name;
  std::string_view new_name;
};

// App migrations renumbered after they had shipped, in the order their records are moved.
extern const std::span<const MigrationRename> APP_MIGRATION_RENAMES;

// Applies, in list order (never sorted), every entry whose name is not recorded yet. Returns the
// failing step's SQLite error unchanged; migrations committed before it stay applied.
[[nodiscard]] Status run_migrations(Connection& conn, std::span<const Migration> migrations);

// The app database's migration step: moves the records of renamed migrations to their new names in one
// "BEGIN IMMEDIATE" transaction, then runs the app migration list.
[[nodiscard]] Status rename_app_migrations(Connection& conn);

}  // namespace tavrin::database
