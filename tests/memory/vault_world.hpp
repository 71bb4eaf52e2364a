// A memory test's default vault with its index open (without the once-per-process guard), its handles
// sharing one record of own writes and one application, and the interface events the store sends to
// it, each in the test's own form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/folders.hpp"
#include "memory/vault/recent_writes.hpp"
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
    builder_.executor(executor());
    Status built = platform::framework::testing::build_without_bridge(builder_, app_);
    ASSERT_TRUE(built) << built.error().what();
    listener_ = app_->handle().listen("memory:vault-changed",
                                      [this, describe = std::move(describe)](const nlohmann::json& payload) {
                                        std::lock_guard lock(mutex_);
                                        events_.push_back(describe(payload));
                                      });
  }
  // A watcher task may outlive the test by a moment; what it still sends reaches nobody.
  void TearDown() override {
    if (app_) app_->handle().unlisten(listener_);
  }

  std::filesystem::path root() const { return memory_root() / "default"; }
  VaultHandle vault() const {
    VaultHandle handle = new_vault_handle(*db_, root());
    handle.own_writes = own_writes_;
    if (app_) handle.app = app_->handle();
    return handle;
  }
  std::string text(std::string sql) {
    auto value = run_current_thread(db_->call([sql](database::Connection& c) { return c.query_text(sql); }));
    return value ? *value : "error: " + value.error().what();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<database::vault::Db> db_;
  std::shared_ptr<vault::RecentWrites> own_writes_ = std::make_shared<vault::RecentWrites>();

 private:
  platform::framework::AppBuilder builder_{platform::framework::AppConfig{}};
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
  std::optional<platform::framework::Application> app_;  // last: its listener writes to the members above
  std::uint64_t listener_ = 0;
};

}  // namespace tavrin::memory::testing
