// A saved personal session put in a profile's app database the way a sign-in leaves it, so that a
// desktop program started on those folders finds its account signed in. Header only: the executables
// that use it link the database library, the shared support library does not.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

// The stored record of a verified sign-in of `user_id`, without a cloud session.
inline std::string verified_session_record(const std::string& user_id) {
  return R"({"user":{"id":")" + user_id + R"(","email":"","name":""},"verified_at":1})";
}

// Writes `value` (none removes it) as the secret `name` of `account`'s profile under the folders that
// `env` names (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, with their usual defaults); this process's own
// are neither used nor changed.
inline Status store_profile_secret(const std::map<std::string, std::string>& env, const std::string& account,
                                   const std::string& name, const std::optional<std::string>& value) {
  auto named = [&](const char* variable, const std::filesystem::path& otherwise) -> std::filesystem::path {
    auto it = env.find(variable);
    return it == env.end() || it->second.empty() ? otherwise : std::filesystem::path(it->second);
  };
  const std::filesystem::path home = named("HOME", {});
  const std::filesystem::path data_root = named("XDG_DATA_HOME", home / ".local" / "share") / "Tavrin";
  database::storage::DeviceFileKey keys(
      {.key_folder = data_root,
       .protection_key_file = named("XDG_CONFIG_HOME", home / ".config") / "tavrin-protection" / "user.key"});
  // The crypto library starts on the thread of its first use; started here, on the test's thread, its state
  // is torn down at exit instead of showing as leaked from the database's thread.
  (void)random_bytes(1);
  TAVRIN_RETURN_IF_ERROR(database::engine::initialize_engine());
  TAVRIN_ASSIGN_OR_RETURN(auto db, run_current_thread(database::app::open_app_database_connection(
                                       data_root / "profiles" / account / "data" / "app.sqlite", keys)));
  database::app::AppSecretStore store(db);
  Status written = value ? run_current_thread(store.set_secret(name, *value))
                         : run_current_thread(store.remove_secret(name));
  Status closed = db.connection().close();
  TAVRIN_RETURN_IF_ERROR(written);
  return closed;
}

// Writes `record` (none removes it) as the saved session of `account`'s profile under `env`'s folders.
inline Status store_session_record(const std::map<std::string, std::string>& env, const std::string& account,
                                   const std::optional<std::string>& record) {
  return store_profile_secret(env, account, "auth.tavrin", record);
}

// The same with the environment of this process.
inline Status store_session_record(const std::string& account, const std::optional<std::string>& record) {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return store_session_record(env, account, record);
}

// A verified session of `account` itself.
inline Status store_signed_in_session(const std::map<std::string, std::string>& env, const std::string& account) {
  return store_session_record(env, account, verified_session_record(account));
}
inline Status store_signed_in_session(const std::string& account) {
  return store_session_record(account, verified_session_record(account));
}

// For the end-to-end tests' folder layout under `root` (home, data, config): the current user names
// `account` and a verified session of it is saved, as after a sign-in.
inline void sign_in_saved_account(const std::filesystem::path& root, const std::string& account) {
  std::filesystem::create_directories(root / "data" / "Tavrin");
  std::ofstream(root / "data" / "Tavrin" / "current-user.json") << R"({"user_id":")" << account << R"("})";
  const std::map<std::string, std::string> env{{"HOME", (root / "home").string()},
                                               {"XDG_DATA_HOME", (root / "data").string()},
                                               {"XDG_CONFIG_HOME", (root / "config").string()}};
  Status saved = store_signed_in_session(env, account);
  ASSERT_TRUE(saved) << saved.error().what();
}

}  // namespace tavrin::test
