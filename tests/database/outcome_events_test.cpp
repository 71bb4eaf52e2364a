#include "database/encrypted/outcome_events.hpp"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/encrypted/encrypted_database_error.hpp"

namespace tavrin::database::encrypted {
namespace outcome_events_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Captures what reaches the sink for the life of the test.
class OutcomeEventsTest : public ::testing::Test {
 protected:
  OutcomeEventsTest() {
    (void)outcomes_.set_sink([this](std::string_view name, const nlohmann::json& properties) {
      names_.emplace_back(name);
      events_.push_back(properties);
    });
  }

  StorageOutcomes outcomes_;
  std::vector<std::string> names_;
  std::vector<nlohmann::json> events_;
};

Error sqlite_failure(int code, std::string message) { return Error(std::move(message), "sqlite:" + std::to_string(code)); }

TEST_F(OutcomeEventsTest, SuccessCarriesStoreActionOutcomeAndDurationOnly) {
  record_storage_encryption_result(outcomes_, "/p/u1/data/app.sqlite", "opened", 42ms, nullptr);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(names_[0], "storage_encryption_result");
  const nlohmann::json& e = events_[0];
  EXPECT_EQ(e["store"], "app");
  EXPECT_EQ(e["action"], "opened");
  EXPECT_EQ(e["outcome"], "success");
  EXPECT_FALSE(e.contains("failure_type"));
  ASSERT_TRUE(e["duration_ms"].is_number_unsigned());
  EXPECT_GE(e["duration_ms"].get<std::uint64_t>(), 42u);
  EXPECT_LT(e["duration_ms"].get<std::uint64_t>(), 60'000u);
  EXPECT_EQ(e.size(), 4u);
}

TEST_F(OutcomeEventsTest, FileNamesMapToStoresAndOthersSendNothing) {
  struct Case {
    fs::path path;
    const char* store;  // nullptr: no event
  };
  const std::vector<Case> cases = {
      {"/d/app.sqlite", "app"},           {"/d/memory.sqlite", "vault"},
      {"/d/timeline.sqlite", "timeline"}, {"/d/recall.sqlite", "timeline"},
      {"whatsapp.sqlite", "whatsapp"},    {"/d/notes.sqlite", nullptr},
      {"/d/App.sqlite", nullptr},         {"/d/app.sqlite.key", nullptr},
      {"/d/", nullptr},                   {"", nullptr},
      {"/d/\xff" "app.sqlite", nullptr},
  };
  for (const auto& c : cases) {
    events_.clear();
    Error failure = sqlite_failure(SQLITE_NOTADB, "file is not a database");
    record_storage_encryption_result(outcomes_, c.path, "opened", 0ms, &failure);
    if (c.store == nullptr) {
      EXPECT_TRUE(events_.empty()) << c.path;
    } else {
      ASSERT_EQ(events_.size(), 1u) << c.path;
      EXPECT_EQ(events_[0]["store"], c.store) << c.path;
      EXPECT_EQ(events_[0]["outcome"], "failure");
    }
  }
}

TEST_F(OutcomeEventsTest, ErrorsAreClassifiedByKindThenByCause) {
  const auto kind = [](EncryptedDatabaseError k, Error cause) { return encrypted_database_error(k, std::move(cause)); };
  const auto migration = [&](Error cause) { return kind(EncryptedDatabaseError::Migration, std::move(cause)); };
  struct Case {
    const char* name;
    Error error;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"key missing", encrypted_database_error(EncryptedDatabaseError::KeyMissing), "key_missing"},
      {"key invalid", kind(EncryptedDatabaseError::KeyInvalid, Error("bad header")), "key_invalid"},
      {"key unavailable", kind(EncryptedDatabaseError::KeyUnavailable, Error("locked")), "key_unavailable"},
      {"unsupported", encrypted_database_error(EncryptedDatabaseError::Unsupported), "key_unavailable"},
      {"unknown format", encrypted_database_error(EncryptedDatabaseError::UnknownFormat), "verify_failed"},
      // The outermost kind wins over one deeper in the chain.
      {"outer kind", kind(EncryptedDatabaseError::KeyMissing, kind(EncryptedDatabaseError::KeyInvalid, Error("x"))),
       "key_missing"},
      {"migration busy", migration(sqlite_failure(SQLITE_BUSY, "database is locked")), "busy"},
      {"migration locked table", migration(sqlite_failure(SQLITE_LOCKED | (1 << 8), "locked")), "busy"},
      {"busy inside a check", migration(migration_check_error(MigrationCheckError::Export,
                                                             sqlite_failure(SQLITE_BUSY, "busy"))),
       "busy"},
      {"failed check", migration(migration_check_error(MigrationCheckError::Legacy)), "verify_failed"},
      {"corrupt", migration(sqlite_failure(SQLITE_CORRUPT, "database disk image is malformed")), "verify_failed"},
      {"not a database, no kind", sqlite_failure(SQLITE_NOTADB, "file is not a database"), "verify_failed"},
      {"readers open", migration(Error("Close other database readers before upgrading")), "io"},
      {"full disk", sqlite_failure(SQLITE_FULL, "database or disk is full"), "io"},
      {"plain error", Error("something else"), "io"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage_failure_reason(c.error), c.reason) << c.name << ": " << c.error.what();
  }

  record_storage_encryption_result(outcomes_, "/d/timeline.sqlite", "migrated", 0ms, &cases[6].error);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["action"], "migrated");
  EXPECT_EQ(events_[0]["failure_type"], "busy");
}

TEST_F(OutcomeEventsTest, NeitherAMissingNorAThrowingSinkReachesTheCaller) {
  (void)outcomes_.set_sink({});
  report_storage_encryption_result(outcomes_, "logs", "migrated", 0ms, std::nullopt);
  (void)outcomes_.set_sink([](std::string_view, const nlohmann::json&) { throw std::runtime_error("sink"); });
  EXPECT_NO_THROW(report_storage_encryption_result(outcomes_, "logs", "migrated", 0ms, "io"));
  // A start instant after now (another clock's reading) counts as no time at all.
  (void)outcomes_.set_sink([this](std::string_view, const nlohmann::json& p) { events_.push_back(p); });
  report_storage_encryption_result(outcomes_, "logs", "migrated", -1h, "io");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["duration_ms"], 0u);
  EXPECT_EQ(events_[0]["failure_type"], "io");
}

}  // namespace outcome_events_test
}  // namespace tavrin::database::encrypted
