// A per-test profile for the routing policy's tests: private XDG folders under a fresh temporary root,
// the process's account context (set once per process; later tests reuse it). What the policy remembers
// belongs to the profile's files or to the route context, so each test starts afresh; the provider
// registry lives in memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "database/app/db.hpp"
#include "database/app/migrations.hpp"
#include "database/db.hpp"
#include "models/routing/classifier.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/strategy.hpp"
#include "platform/account_context.hpp"
#include "provider_store_support.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models::routing::policy_test {

class PolicyProfile : public ::testing::Test {
 protected:
  // The folders are set before the members of a derived fixture start any thread (a fake server's, a
  // database's), and put back once those have gone with them.
  PolicyProfile()
      : root_(fresh_root()),
        data_home_("XDG_DATA_HOME", (root_ / "data").string()),
        config_home_("XDG_CONFIG_HOME", (root_ / "config").string()) {}

  void SetUp() override {
    (void)platform::set_account_context("policy-test");
    auto account = platform::current_account_id();
    ASSERT_TRUE(account) << account.error().what();
    auto profile = platform::profile_dir_for_user(*account);
    ASSERT_TRUE(profile);
    account_ = *account;
    profile_ = *profile;
    std::filesystem::create_directories(profile_);
    set_current_chat_model(std::nullopt);  // no chat server of an earlier test counts as running
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void write_profile_file(const std::string& name, const std::string& text) const {
    std::ofstream(profile_ / name, std::ios::binary) << text;
  }
  std::string read_profile_file(const std::string& name) const {
    auto text = read_file(profile_ / name);
    return text ? *text : std::string("<missing>");
  }
  void set_local_chat(bool enabled) const { ASSERT_TRUE(save_local_chat_config(enabled)); }

  // A migrated app database of this test's own.
  database::app::AppDatabase own_database() const {
    auto handle = database::DatabaseHandle::open((root_ / "app.sqlite").string());
    EXPECT_TRUE(handle) << handle.error().what();
    database::app::AppDatabase db(std::move(*handle), std::make_shared<database::app::SecretStoreState>());
    auto migrated = db.connection().call_blocking(
        [](database::Connection& c) { return database::run_migrations(c, database::app::APP_MIGRATIONS); });
    EXPECT_TRUE(migrated) << migrated.error().what();
    return db;
  }

  // The provider registry lives in memory, away from the process-wide app database.
  providers::test_support::MemoryProviderStore provider_store_;
  // The test's own: no ChatGPT credential, no maker cloud sender, no probe.
  RouteServices route_services_;
  static std::filesystem::path fresh_root() {
    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("tavrin-policy-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
  }

  std::filesystem::path root_;
  test::ScopedEnv data_home_, config_home_;
  std::string account_;  // whichever test of the executable set the context first
  std::filesystem::path profile_;
  static inline int counter_ = 0;
};

}  // namespace tavrin::models::routing::policy_test
