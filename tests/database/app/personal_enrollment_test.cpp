// The credential transaction of a personal enrollment (new record plus the scrub of the archived
// legacy personal file, all or nothing) and the pending device key removal.
#include "database/app/personal_enrollment.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "database/app/app_records_fixture.hpp"
#include "database/app/legacy_credentials.hpp"

namespace tavrin::database::app {
namespace {

namespace fs = std::filesystem;

std::string base64_of(std::string_view text) { return base64_encode(byte_view(text)); }

class EnrollmentCredentialsTest : public testing::AppRecordsTest {
 protected:
  void SetUp() override { open(); }

  void put(const std::string& key, const std::string& text) {
    auto credential = db().secret_store()->credential_key();
    auto done = db().connection().call_blocking([&](Connection& c) { return put_secret(c, *credential, key, text); });
    ASSERT_TRUE(done) << done.error().what();
  }
  std::string read(const std::string& key) {
    auto credential = db().secret_store()->credential_key();
    auto got = db().connection().call_blocking([&](Connection& c) { return get_secret(c, *credential, key); });
    if (!got) return "error: " + got.error().what();
    return got->value_or("absent");
  }
  Status save(const std::string& text, const std::string& account) {
    auto credential = db().secret_store()->credential_key();
    return db().connection().call_blocking(
        [&](Connection& c) { return save_enrollment_credentials(c, *credential, text, account); });
  }
};

TEST_F(EnrollmentCredentialsTest, TheArchiveIsScrubbedAgainstTheRecordItReplaces) {
  const std::string stored = R"({"user":{"id":"u1"},"verified_at":5,"token":"t1","refresh_token":"r1"})";
  const std::string fresh = R"({"user":{"id":"u1"},"verified_at":9})";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> archive;  // JSON, stored as base64
    std::string archive_after;           // JSON, or "absent"
  };
  const Case cases[] = {
      {"only the equal token: deleted", stored, R"({"token":"t1"})", "absent"},
      {"the refresh token differs: replaced", stored, R"({"token":"t1","refresh_token":"r0"})", R"({"refresh_token":"r0"})"},
      {"another account's archive: kept", stored, R"({"user":{"id":"u2"},"token":"t1"})",
       R"({"user":{"id":"u2"},"token":"t1"})"},
      {"nothing stored before: kept", std::nullopt, R"({"token":"t1"})", R"({"token":"t1"})"},
      {"a stored record that does not read: kept", std::string("{"), R"({"token":"t1"})", R"({"token":"t1"})"},
      {"no archive", stored, std::nullopt, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM secrets");
    if (c.stored) put("auth.tavrin", *c.stored);
    if (c.archive) put("legacy.file.secrets/auth.json", base64_of(*c.archive));
    Status saved = save(fresh, "u1");
    ASSERT_TRUE(saved) << saved.error().what();
    EXPECT_EQ(read("auth.tavrin"), fresh);
    EXPECT_EQ(read("legacy.file.secrets/auth.json"), c.archive_after == "absent" ? "absent" : base64_of(c.archive_after));
  }
}

TEST_F(EnrollmentCredentialsTest, AFailureKeepsTheArchiveAndTheOldRecord) {
  const std::string stored = R"({"user":{"id":"u1"},"verified_at":5,"token":"t1"})";
  put("auth.tavrin", stored);
  put("legacy.file.secrets/auth.json", base64_of(R"({"token":"t1"})"));
  // The archive is deleted inside the transaction, then the write of the new record fails.
  exec("CREATE TRIGGER refuse_new_record BEFORE INSERT ON secrets WHEN NEW.key='auth.tavrin' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  exec("CREATE TRIGGER refuse_new_record_update BEFORE UPDATE ON secrets WHEN NEW.key='auth.tavrin' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(save(R"({"user":{"id":"u1"},"verified_at":9})", "u1"));
  EXPECT_EQ(read("auth.tavrin"), stored);
  EXPECT_EQ(read("legacy.file.secrets/auth.json"), base64_of(R"({"token":"t1"})"));
}

TEST(CanonicalUuid, ReadsTheStandardFormsAndNothingElse) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(canonical_uuid(form), canonical) << form;
  }
  for (const char* bad : {"", "user-1", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
                          "0f8fad5bd9cb469fa16570867728950g", "{0f8fad5b-d9cb-469f-a165-70867728950e",
                          "../8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(canonical_uuid(bad), std::nullopt) << bad;
  }
}

class PendingKeyRemovalTest : public testing::StorageTest {};

TEST_F(PendingKeyRemovalTest, RemovesTheEntryNamedByTheCanonicalUuidOnly) {
  const fs::path folder = data_root() / "pending-personal-keys";
  fs::create_directories(folder);
  std::ofstream(folder / "0f8fad5b-d9cb-469f-a165-70867728950e") << "x";
  std::ofstream(folder / "other") << "x";

  remove_pending_personal_key("not a uuid");
  remove_pending_personal_key("other");
  EXPECT_TRUE(fs::exists(folder / "other"));
  remove_pending_personal_key("{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  EXPECT_FALSE(fs::exists(folder / "0f8fad5b-d9cb-469f-a165-70867728950e"));
  remove_pending_personal_key("0f8fad5b-d9cb-469f-a165-70867728950e");  // already gone: no failure
}

}  // namespace
}  // namespace tavrin::database::app
