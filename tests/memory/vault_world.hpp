// A memory test's default vault with its index open (without the once-per-process guard), registered as
// the memory store's application, and the interface events the store sends, each in the test's own form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/paths.hpp"
#include "memory_test_support.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::memory::testing {

class VaultWorld : public MemoryWorld {
 protected:
  // Opens the index and the application; each "memory:vault-changed" payload is kept as `describe` writes it.
  void open_vault(std::function<std::string(const nlohmann::json&)> describe) {
    std::filesystem::create_directories(root());
    auto opened = run_current_thread(database::vault::open_vault_index(root(), {}));
    ASSERT_TRUE(opened) << opened.error().what();
    db_.emplace(std::move(*opened));
    Status built = platform::framework::testing::build_without_bridge(builder_, app_);
    ASSERT_TRUE(built) << built.error().what();
    listener_ = app_->handle().listen("memory:vault-changed",
                                      [this, describe = std::move(describe)](const nlohmann::json& payload) {
                                        std::lock_guard lock(mutex_);
                                        events_.push_back(describe(payload));
                                      });
    vault::set_memory_app_handle(app_->handle());
  }
  // The registered application outlives the test; its listener must not.
  void TearDown() override {
    if (app_) app_->handle().unlisten(listener_);
  }

  std::filesystem::path root() const { return memory_root() / "default"; }
  VaultHandle vault() const { return new_vault_handle(*db_, root()); }
  std::string text(std::string sql) {
    auto value = run_current_thread(db_->call([sql](database::Connection& c) { return c.query_text(sql); }));
    return value ? *value : "error: " + value.error().what();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<database::vault::Db> db_;

 private:
  platform::framework::AppBuilder builder_{platform::framework::AppConfig{}};
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
  std::optional<platform::framework::Application> app_;  // last: its listener writes to the members above
  std::uint64_t listener_ = 0;
};

}  // namespace tavrin::memory::testing
