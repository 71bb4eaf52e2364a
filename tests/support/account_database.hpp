// The process account's app database as a test opens it: on a connection of the test's own, through the
// program's set-up, and handed over to the program's provider store and in-process model road (which take
// none in a record yet) as the process's start-up hands over its own.
#pragma once

#include <utility>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"

namespace tavrin::test {

// The database at app_database_path(), or why there is none.
inline Result<database::app::AppDatabase> open_account_database() {
  auto path = database::app::app_database_path();
  if (!path) return fail(path.error());
  return run_current_thread(database::app::open_app_database_connection(*path));
}

// Hands `database` over for the object's life, then takes it back.
class HandedOverAppDatabase {
 public:
  explicit HandedOverAppDatabase(database::app::AppDatabase database) {
    database::app::hand_over_app_database(std::move(database));
  }
  ~HandedOverAppDatabase() { database::app::hand_over_app_database(database::app::app_database_not_open()); }
  HandedOverAppDatabase(const HandedOverAppDatabase&) = delete;
  HandedOverAppDatabase& operator=(const HandedOverAppDatabase&) = delete;
};

}  // namespace tavrin::test
