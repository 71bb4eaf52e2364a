// An app database of its own in a private profile: the database engine started, the account context set,
// the data and configuration folders in a temporary folder, and the profile's database opened through the
// program's own set-up, for the test to hand to the records it builds. Everything is put back when the
// object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/account_context.hpp"
#include "support/account_database.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::test {

class AppDatabaseProfile {
 public:
  // `account` is the process's account context; `prefix` names the temporary folder.
  AppDatabaseProfile(const std::string& account, const std::string& prefix)
      : engine_(account),
        temp_(prefix),
        data_("XDG_DATA_HOME", (temp_.path() / "data").string()),
        config_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {}

  // The profile's app database, opened on the first call; the engine's or the open's error when either
  // fails.
  Result<database::app::AppDatabase> open() {
    if (!engine_.started) return fail(engine_.started.error());
    if (!database_) {
      auto opened = open_account_database();
      if (!opened) return opened;
      database_ = std::move(*opened);
    }
    return *database_;
  }

  // Runs `sql` on the profile's database, failing the test when it does not run.
  void exec(const std::string& sql) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().what();
    Status done = opened->connection().call_blocking([sql](database::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().what() << "\n" << sql;
  }

  // The temporary folder holding data/ and config/.
  const std::filesystem::path& root() const { return temp_.path(); }

 private:
  // First in and last out: the device file key cache is cleared before the profile and after it.
  struct Engine {
    explicit Engine(const std::string& account) {
      (void)random_bytes(1);
      started = database::engine::initialize_engine();
      (void)platform::set_account_context(account);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    Status started;
  };

  Engine engine_;
  TempDir temp_;
  ScopedEnv data_;
  ScopedEnv config_;
  // Closed before the folders go.
  std::optional<database::app::AppDatabase> database_;
};

}  // namespace tavrin::test
