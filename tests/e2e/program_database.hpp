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

namespace tavrin::e2e {

// The sealing keys of the program run under `root`: its data root and its data-protection key, in the
// private home and data folders the program was given.
inline database::storage::KeyLocation program_key_location(const std::filesystem::path& root) {
  return {.key_folder = root / "data" / "Tavrin",
          .protection_key_file = root / "config" / "tavrin-protection" / "user.key"};
}

// Runs `fn` on the app database of the profile under `root` and answers its result.
template <class F>
auto in_program_database(const std::filesystem::path& root, const std::filesystem::path& profile, F fn)
    -> std::invoke_result_t<F&, database::Connection&> {
  database::storage::DeviceFileKey keys(program_key_location(root));
  auto opened = run_current_thread(database::app::open_app_database_connection(profile / "data" / "app.sqlite", keys));
  if (!opened) return std::unexpected(opened.error());
  return opened->connection().call_blocking(std::move(fn));
}

}  // namespace tavrin::e2e
