// The process account's app database as a test opens it: on a connection of the test's own, through the
// program's set-up.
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

}  // namespace tavrin::test
