// Storing a completed personal sign-in: the record lands in the account's own database, the device
// key bookkeeping follows the previous and the new key, legacy credential files are imported on the
// way, and a failure ends the sequence with the failing step's text.
#include "auth/personal_enrollment.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "auth/support/fake_key_store.hpp"
#include "core/encoding.hpp"
#include "database/app/db.hpp"
#include "database/app/legacy_credentials.hpp"
#include "database/app/secret_store.hpp"
#include "database/connection.hpp"
#include "database/storage/sealed_file.hpp"
#include "database/storage_test_support.hpp"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOldKey = "11111111-2222-4333-8444-555555555555";
constexpr const char* kNewKey = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string record(const std::string& account, const std::optional<std::string>& platform_key,
                   const std::string& extra = "") {
  std::string text = R"({"user":{"id":")" + account + R"(","email":"","name":""},"verified_at":100)" + extra;
  if (platform_key) {
    text += R"(,"cloud":{"key":{"material":{"Platform":")" + *platform_key +
            R"("},"public_xy":"xy"},"session_id":"99999999-8888-4777-8666-555555555555","refresh_token":"r",)"
            R"("revocation_handle":"handle-1","rotation_pending":false,"key_lost":false})";
  }
  return text + "}";
}

personal::Profile credential(const std::string& text) {
  auto parsed = personal::parse_stored_credential(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(personal::Profile{});
}

class PersonalEnrollmentTest : public database::testing::StorageTest {
 protected:
  fs::path profile(const std::string& account = kAccount) const { return data_root() / "profiles" / account; }
  fs::path pending_key(const std::string& key) const { return data_root() / "pending-personal-keys" / key; }
  fs::path pending_sign_out() const {
    return data_root() / "pending-personal-logout" / "99999999-8888-4777-8666-555555555555";
  }

  // Runs the enrollment and answers its error text ("ok" on success) and what it logged.
  std::string enroll(const std::string& text, std::string* logged = nullptr) {
    ::testing::internal::CaptureStderr();
    Status saved = run_current_thread(save_personal_enrollment(credential(text)));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (logged) *logged = err;
    return saved ? "ok" : saved.error().what();
  }

  // A secret of the account's database, read on a connection of the test's own.
  std::string secret(const std::string& key, const std::string& account = kAccount) {
    auto db = run_current_thread(database::app::open_app_database_connection(profile(account) / "data" / "app.sqlite"));
    if (!db) return "error: " + db.error().what();
    auto read = run_current_thread(database::app::AppSecretStore(*db).read_secret(key));
    (void)db->connection().close();
    if (!read) return "error: " + read.error().what();
    return read->value_or("absent");
  }
  void store(const std::string& key, const std::string& value) {
    auto db = run_current_thread(database::app::open_app_database_connection(profile() / "data" / "app.sqlite"));
    ASSERT_TRUE(db) << db.error().what();
    ASSERT_TRUE(run_current_thread(database::app::AppSecretStore(*db).set_secret(key, value)));
    (void)db->connection().close();
  }
};

TEST_F(PersonalEnrollmentTest, AFirstEnrollmentStoresTheRecordAndUntracksTheKeyInUse) {
  const std::string text = record(kAccount, kNewKey);
  EXPECT_EQ(enroll(text), "ok");
  EXPECT_EQ(secret("auth.tavrin"), text);
  EXPECT_TRUE(fs::is_directory(data_root() / "pending-personal-keys"));
  EXPECT_FALSE(fs::exists(pending_key(kNewKey)));
  EXPECT_FALSE(fs::exists(pending_sign_out()));
}

TEST_F(PersonalEnrollmentTest, ReEnrollmentOnTheSameKeyLeavesNothingToRetire) {
  ASSERT_EQ(enroll(record(kAccount, kOldKey)), "ok");
  const std::string again = record(kAccount, kOldKey, R"(,"note":2)");
  EXPECT_EQ(enroll(again), "ok");
  // Members the record does not know are not kept.
  EXPECT_EQ(secret("auth.tavrin"), record(kAccount, kOldKey));
  EXPECT_FALSE(fs::exists(pending_sign_out()));
  EXPECT_FALSE(fs::exists(pending_key(kOldKey)));
}

TEST_F(PersonalEnrollmentTest, ANewKeyQueuesThePreviousSessionAndKeyForRetirement) {
  ASSERT_EQ(enroll(record(kAccount, kOldKey)), "ok");
  EXPECT_EQ(enroll(record(kAccount, kNewKey)), "ok");
  EXPECT_EQ(secret("auth.tavrin"), record(kAccount, kNewKey));
  EXPECT_FALSE(fs::exists(pending_key(kNewKey)));

  auto revocation = database::storage::read_sealed_file_if_present(pending_sign_out());
  ASSERT_TRUE(revocation && *revocation);
  EXPECT_EQ((*revocation)->as_string_view(), std::string(R"({"account":")") + kAccount + R"(","handle":"handle-1"})");
  // This machine has no platform key store to delete the old key from: it stays listed, now as a key
  // that no stored credential refers to.
  auto entry = database::storage::read_sealed_file_if_present(pending_key(kOldKey));
  ASSERT_TRUE(entry && *entry);
  EXPECT_NE((*entry)->as_string_view().find(R"("account":null)"), std::string::npos);
}

TEST_F(PersonalEnrollmentTest, TheReplacedKeyIsDeletedFromTheServicesKeyStore) {
  auto keys = std::make_shared<personal::testing::FakeKeyStore>();
  keys->persist(std::string(personal::kPlatformKeyPrefix) + kOldKey);
  AuthServices services;
  services.key_store = keys;
  ASSERT_TRUE(run_current_thread(save_personal_enrollment(credential(record(kAccount, kOldKey)), services)));
  ASSERT_TRUE(run_current_thread(save_personal_enrollment(credential(record(kAccount, kNewKey)), services)));
  EXPECT_EQ(secret("auth.tavrin"), record(kAccount, kNewKey));
  EXPECT_TRUE(keys->keys.empty()) << "the replaced key stays in the services' key store";
  EXPECT_EQ(keys->open_handles(), 0u);
}

TEST_F(PersonalEnrollmentTest, AStoredRecordThatDoesNotReadIsOverwritten) {
  ASSERT_EQ(enroll(record(kAccount, std::nullopt)), "ok");
  store("auth.tavrin", "{not json");
  EXPECT_EQ(enroll(record(kAccount, kNewKey)), "ok");
  EXPECT_EQ(secret("auth.tavrin"), record(kAccount, kNewKey));
  EXPECT_FALSE(fs::exists(pending_sign_out()));
}

TEST_F(PersonalEnrollmentTest, LegacyFilesAreImportedAndTheArchivedTokenScrubbedInTheSameSave) {
  ASSERT_EQ(enroll(record(kAccount, std::nullopt)), "ok");
  // A record written by an earlier version, with the token its legacy file also holds.
  store("auth.tavrin", record(kAccount, std::nullopt, R"(,"token":"t1")"));
  fs::create_directories(profile() / "secrets");
  std::ofstream(profile() / "secrets" / "auth.json") << R"({"token":"t1"})";
  std::ofstream(profile() / "secrets" / "providers.json") << R"({"keys":[]})";

  EXPECT_EQ(enroll(record(kAccount, std::nullopt)), "ok");
  EXPECT_FALSE(fs::exists(profile() / "secrets" / "auth.json"));
  EXPECT_FALSE(fs::exists(profile() / "secrets" / "providers.json"));
  EXPECT_EQ(secret("legacy.file.secrets/auth.json"), "absent");
  EXPECT_EQ(secret("legacy.file.secrets/providers.json"), base64_encode(byte_view(R"({"keys":[]})")));
}

TEST_F(PersonalEnrollmentTest, FailuresEndTheSequenceWithTheirStepsText) {
  struct Case {
    const char* name;
    std::string account;
    std::optional<std::string> key;
    std::string expected;
  };
  const Case cases[] = {
      {"a space in the account id", "user 1", std::nullopt, "The account service returned an invalid user ID"},
      {"an empty account id", "", std::nullopt, "The account service returned an invalid user ID"},
      {"a platform key for an account that is no UUID", "user-1", std::string(kNewKey), "Invalid enrollment account"},
      {"a platform key that is no UUID", kAccount, std::string("key-1"), "Invalid signing key reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enroll(record(c.account, c.key)), c.expected);
  }
  EXPECT_FALSE(fs::exists(data_root() / "profiles" / "user 1"));
  EXPECT_EQ(secret("auth.tavrin", "user-1"), "absent");
  EXPECT_EQ(secret("auth.tavrin"), "absent");
}

TEST_F(PersonalEnrollmentTest, AnUnfinishedSignOutClearingIsFinishedBeforeTheEnrollment) {
  fs::create_directories(data_root() / "pending-personal-clear");
  std::ofstream(data_root() / "pending-personal-clear" / kAccount) << "logout";
  EXPECT_EQ(enroll(record(kAccount, kNewKey)), "ok");
  EXPECT_FALSE(fs::exists(data_root() / "pending-personal-clear" / kAccount));
  EXPECT_EQ(secret("auth.tavrin"), record(kAccount, kNewKey));
}

TEST_F(PersonalEnrollmentTest, TheFirstSignInSetsABrokenSharedRuntimeAsideForTheSingleUserLayoutsOwn) {
  const database::testing::ScopedEnv home("HOME", (temp() / "home").string());
  const fs::path old_package = temp() / "home" / ".tavrin" / "codex" / "runtime" / "0.165.0";
  const fs::path shared_package = data_root() / "codex" / "runtime" / "0.165.0";
  fs::create_directories(old_package);
  fs::create_directories(shared_package);
  std::ofstream(old_package / "manifest") << "0.165.0";
  AuthServices services = program_auth_services();
  services.legacy_data.is_valid_runtime_package = [](const fs::path& folder) {
    return fs::exists(folder / "manifest");
  };
  ASSERT_TRUE(run_current_thread(save_personal_enrollment(credential(record(kAccount, kNewKey)), services)));
  EXPECT_TRUE(fs::exists(shared_package / "manifest")) << "the usable package takes the broken one's place";
  EXPECT_FALSE(fs::exists(old_package));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(shared_package.parent_path())) {
    if (entry.path().filename().string().starts_with(".incomplete-")) set_aside += fs::exists(entry.path() / "0.165.0");
  }
  EXPECT_EQ(set_aside, 1);
}

// The user whose saved session a profile holds, as the account start-up asks it: the user id, "none", or
// the error text.
std::string loaded_user(std::optional<std::string> expected, const fs::path& folder) {
  auto loaded = run_current_thread(load_account_session(std::move(expected), folder));
  if (!loaded) return "error: " + loaded.error().what();
  return loaded->value_or("none");
}

TEST_F(PersonalEnrollmentTest, TheSavedSessionOfAProfileNamesItsUser) {
  const std::string user = R"("user":{"id":")" + std::string(kAccount) + R"(","email":"","name":""})";
  const std::string long_id(129, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, "none"},
      {"a verified session, cloud or not", record(kAccount, kOldKey), kAccount},
      {"an unenrolled verified session", "{" + user + R"(,"verified_at":7,"other":1})", kAccount},
      {"another user's session", record("someone-else", std::nullopt), "someone-else"},
      {"no verification time", "{" + user + "}", "none"},
      {"a null verification time", "{" + user + R"(,"verified_at":null})", "none"},
      {"an invalid user id", R"({"user":{"id":")" + long_id + R"(","email":"","name":""},"verified_at":1})", "none"},
      {"not JSON", "{", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_NO_FATAL_FAILURE(store("auth.tavrin", *c.stored));
    } else {
      fs::create_directories(profile());
    }
    EXPECT_EQ(loaded_user(std::string(kAccount), profile()), c.expected);
    fs::remove_all(profile());
  }
}

TEST_F(PersonalEnrollmentTest, LoadingASessionProtectsLegacyFilesFirstExceptInAHelper) {
  ASSERT_NO_FATAL_FAILURE(store("auth.tavrin", record(kAccount, kOldKey)));
  fs::create_directories(profile() / "codex");
  std::ofstream(profile() / "codex" / "auth.json") << "legacy";

  // A helper is kept away from the session's secrets altogether: its store leaves old files alone.
  {
    auto helper = run_current_thread(database::app::open_app_database_connection(
        profile() / "data" / "app.sqlite", database::storage::user_device_file_key(), /*helper=*/true));
    ASSERT_TRUE(helper) << helper.error().what();
    run_current_thread(database::app::protect_legacy_credentials(profile(), database::app::AppSecretStore(*helper)));
    ASSERT_TRUE(helper->connection().close());
  }
  EXPECT_TRUE(fs::exists(profile() / "codex" / "auth.json"));

  EXPECT_EQ(loaded_user(std::nullopt, profile()), kAccount);
  EXPECT_FALSE(fs::exists(profile() / "codex" / "auth.json"));
  EXPECT_EQ(secret("legacy.file.codex/auth.json"), base64_encode(byte_view("legacy")));
}

TEST_F(PersonalEnrollmentTest, LockedSavedCredentialsKeepTheExpectedUserWithoutBeingRead) {
  ASSERT_NO_FATAL_FAILURE(store("auth.tavrin", record("someone-else", kOldKey)));
  {
    auto db = run_current_thread(database::app::open_app_database_connection(profile() / "data" / "app.sqlite"));
    ASSERT_TRUE(db) << db.error().what();
    auto dropped = run_current_thread(db->call([](database::Connection& c) { return c.exec("DELETE FROM secret_encryption"); }));
    ASSERT_TRUE(dropped) << dropped.error().what();
    (void)db->connection().close();
  }
  EXPECT_EQ(loaded_user(std::string("abc"), profile()), "abc");
  EXPECT_EQ(loaded_user(std::nullopt, profile()), "none");
}

TEST_F(PersonalEnrollmentTest, AProfileDatabaseThatDoesNotOpenGivesTheAccountContextsFailure) {
  // Neither a database nor its key: damaged, or (once it was known encrypted) a key gone missing.
  const struct {
    bool marked_encrypted;
    std::string expected;
  } cases[] = {
      {false, "error: Database format is unrecognized or damaged; preserve a backup before recovery"},
      {true, "error: Encrypted profile cannot be unlocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marked_encrypted);
    fs::remove_all(profile());
    fs::create_directories(profile() / "data");
    std::ofstream(profile() / "data" / "app.sqlite") << std::string(4096, 'x');
    if (c.marked_encrypted) std::ofstream(profile() / "data" / "app.sqlite.encrypted") << "1";
    EXPECT_EQ(loaded_user(std::string(kAccount), profile()), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::auth
