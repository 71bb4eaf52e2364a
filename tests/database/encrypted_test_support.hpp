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
  // Events come from the test's own key record and from the process's, which code opened without the
  // test's record uses.
  EncryptedTest() {
    auto record = [this](std::string_view, const nlohmann::json& properties) { outcomes_.push_back(properties); };
    previous_sink_ = storage::user_device_file_key().outcomes()->set_sink(record);
    (void)keys_.outcomes()->set_sink(record);
  }
  ~EncryptedTest() override { (void)storage::user_device_file_key().outcomes()->set_sink(previous_sink_); }

  std::filesystem::path db_path(const std::string& name = "app.sqlite") const {
    return data_root() / "profiles/u1/data" / name;
  }

  Result<DatabaseHandle> open(const std::filesystem::path& path) {
    return run_current_thread(encrypted::open_encrypted_connection(path, keys_));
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
  // The running user's keys, timed (and their migration retries) by `clock_`.
  storage::DeviceFileKey keys_{{}, clock_};

 private:
  encrypted::StorageOutcomeSink previous_sink_;
};

// Runs a closure on the handle's thread and returns its result.
template <class F>
auto on(DatabaseHandle& db, F fn) {
  return db.call_blocking(std::move(fn));
}

}  // namespace tavrin::database::testing
