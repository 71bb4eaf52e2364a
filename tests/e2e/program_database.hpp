// The running program's app database, opened from a test as the program opens it, for what no command
// shows (the store's own rows) or to put a profile into a state no command makes.
#pragma once

#include <filesystem>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/storage/device_file_key.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::e2e {

// Runs `fn` on the app database of the profile under `root` (the same private home and data folders as
// the program's) and answers its result.
template <class F>
auto in_program_database(const std::filesystem::path& root, const std::filesystem::path& profile, F fn)
    -> std::invoke_result_t<F&, database::Connection&> {
  test::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  test::ScopedEnv home("HOME", (root / "home").string());
  database::storage::reset_device_file_key_cache_for_testing();
  auto opened = run_current_thread(database::app::open_app_database_connection(profile / "data" / "app.sqlite"));
  if (!opened) return std::unexpected(opened.error());
  auto answer = opened->connection().call_blocking(std::move(fn));
  database::storage::reset_device_file_key_cache_for_testing();
  return answer;
}

}  // namespace tavrin::e2e
