// Shared pieces of the encrypted-database tests: a storage world, captured outcome events, and
// helpers to make and inspect database files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/database_thread.hpp"
#include "database/encrypted/encrypted_open.hpp"
#include "database/encrypted/outcome_events.hpp"
#include "database/encrypted/plaintext_migration.hpp"
#include "database/storage/device_file_key.hpp"
#include "storage_test_support.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::database::testing {

class EncryptedTest : public StorageTest {
 protected:
  EncryptedTest() {
    previous_sink_ = storage::user_device_file_key().outcomes()->set_sink(
        [this](std::string_view, const nlohmann::json& properties) { outcomes_.push_back(properties); });
    encrypted::MigrationRetryTable::global().clear();
    encrypted::MigrationRetryTable::global().set_clock(clock_);
  }
  ~EncryptedTest() override {
    (void)storage::user_device_file_key().outcomes()->set_sink(previous_sink_);
    encrypted::MigrationRetryTable::global().set_clock(shared_real_clock());
    encrypted::MigrationRetryTable::global().clear();
  }

  std::filesystem::path db_path(const std::string& name = "app.sqlite") const {
    return data_root() / "profiles/u1/data" / name;
  }

  Result<DatabaseHandle> open(const std::filesystem::path& path) {
    return run_current_thread(encrypted::open_encrypted_connection(path));
  }

  // "action:outcome" of each reported event, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& o : outcomes_) {
      out.push_back(o.at("action").get<std::string>() + ":" + o.at("outcome").get<std::string>());
    }
    return out;
  }
  void clear_events() { outcomes_.clear(); }

  void advance(std::chrono::seconds by) { clock_->advance(by); }

  static std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<nlohmann::json> outcomes_;  // the properties of each event
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();

 private:
  encrypted::StorageOutcomeSink previous_sink_;
};

// Runs a closure on the handle's thread and returns its result.
template <class F>
auto on(DatabaseHandle& db, F fn) {
  return db.call_blocking(std::move(fn));
}

}  // namespace tavrin::database::testing
