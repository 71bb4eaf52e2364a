// Personal sign-out against a loopback maker cloud: local at once, the revocation retried until the
// cloud answers 204, a sign-out interrupted at any step finished by the next pass, and the records
// that can never be sent given up once with the unconfirmed marker.
#include "auth/personal/logout.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/support/fake_key_store.hpp"
#include "auth/support/personal_cloud_fixture.hpp"
#include "core/files.hpp"
#include "database/app/db.hpp"
#include "database/encrypted/encrypted_database_error.hpp"
#include "database/storage/sealed_file.hpp"
#include "fakes/fake_sign_in_cloud.hpp"

namespace tavrin::auth::personal {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using testing::kAccount;
using testing::kSessionId;

class SignOutTest : public testing::MakerApiFixture {
 protected:
  std::string enrolled_record(const std::string& handle = test::kSignInRevocationHandle) {
    const std::string text = record(key_json(key_));
    const std::string from = R"("revocation_handle":"h")";
    return text.substr(0, text.find(from)) + R"("revocation_handle":")" + handle + "\"" +
           text.substr(text.find(from) + from.size());
  }
  fs::path marker() const { return data_root() / "pending-personal-clear" / kAccount; }
  fs::path revocation() const { return data_root() / "pending-personal-logout" / kSessionId; }
  fs::path unconfirmed() const { return data_root() / "unconfirmed-personal-logout"; }
  void pass() { run_current_thread(complete_pending_sign_outs_once(services_)); }
  void put_record(const fs::path& path, const std::string& payload) {
    ASSERT_TRUE(database::storage::write_sealed_file(path, byte_view(payload)));
  }

  test::FakeSignInCloud cloud_{api_};
};

TEST_F(SignOutTest, SigningOutIsLocalAtOnceAndTheRevocationIsRetriedUntilTheCloudConfirms) {
  put_credential(enrolled_record());
  ASSERT_TRUE(run_current_thread(sign_out_local_account(kAccount, services_)));
  EXPECT_EQ(accounts::read_current_user().value_or("x"), std::nullopt);
  EXPECT_EQ(stored_credential(), "absent");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(revocation()));
  EXPECT_TRUE(cloud_.logout_handles().empty());

  cloud_.script_logout({{.status = 200}, {.status = 401}, {.status = 204}});
  pass();
  EXPECT_TRUE(fs::exists(revocation()));
  pass();
  EXPECT_TRUE(fs::exists(revocation()));
  pass();
  EXPECT_FALSE(fs::exists(revocation()));
  EXPECT_EQ(cloud_.logout_handles(), std::vector<std::string>(3, test::kSignInRevocationHandle));
  EXPECT_FALSE(fs::exists(unconfirmed()));
}

TEST_F(SignOutTest, ASignOutInterruptedAfterItsMarkerIsFinishedByTheNextPass) {
  put_credential(enrolled_record());
  // What a process killed right after the first step leaves: the marker, and everything else.
  ASSERT_TRUE(mark_local_sign_out(kAccount, services_));
  EXPECT_EQ(*read_state_file(marker()), "logout");
  EXPECT_EQ(accounts::read_current_user().value_or("x"), std::nullopt);
  EXPECT_NE(stored_credential(), "absent");

  pass();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(stored_credential(), "absent");
  EXPECT_FALSE(fs::exists(revocation()));
  EXPECT_EQ(cloud_.logout_handles().size(), 1u);
  // Running the clearing again changes nothing.
  EXPECT_TRUE(run_current_thread(clear_local_account(kAccount, services_)));
}

TEST_F(SignOutTest, TheSignedOutSessionsKeyIsDeletedFromTheKeyStoreItWasEnrolledIn) {
  auto store = std::make_shared<testing::FakeKeyStore>();
  services_.key_store = store;
  auto key = create_device_key(*store);
  ASSERT_TRUE(key) << key.error().what();
  ASSERT_EQ(key->kind, KeyKind::Platform);
  put_credential(record(key_json(*key)));
  ASSERT_TRUE(run_current_thread(sign_out_local_account(kAccount, services_)));
  EXPECT_EQ(stored_credential(), "absent");
  EXPECT_TRUE(store->keys.empty());
  EXPECT_FALSE(fs::exists(data_root() / "pending-personal-keys" / key->material));
}

// A session whose revocation cannot be written down keeps its credential, and the account stays signed
// out with its marker for the next pass.
TEST_F(SignOutTest, ACredentialWhoseRevocationCannotBeQueuedIsKept) {
  put_credential(enrolled_record());
  std::ofstream(data_root() / "pending-personal-logout") << "in the way";
  EXPECT_FALSE(run_current_thread(sign_out_local_account(kAccount, services_)));
  EXPECT_NE(stored_credential(), "absent");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(accounts::read_current_user().value_or("x"), std::nullopt);

  fs::remove(data_root() / "pending-personal-logout");
  pass();
  EXPECT_EQ(stored_credential(), "absent");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SignOutTest, TheClearingHandlesEveryKindOfStoredCredential) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no database at all
    bool queued;
    bool unconfirmed;
  };
  const std::vector<Case> cases = {
      {"an enrolled credential", enrolled_record(), true, false},
      {"a credential without a cloud session", R"({"user":{"id":"u","email":"","name":""},"verified_at":1})", false,
       false},
      {"a credential that is not JSON", "garbage", false, true},
      {"an object with an unreadable cloud session", R"({"cloud":5})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(revocation(), ec);
    fs::remove(unconfirmed(), ec);
    put_credential(*c.stored);
    ASSERT_TRUE(run_current_thread(sign_out_local_account(kAccount, services_)));
    EXPECT_EQ(stored_credential(), "absent");
    EXPECT_EQ(fs::exists(revocation()), c.queued);
    EXPECT_EQ(fs::exists(unconfirmed()), c.unconfirmed);
    EXPECT_FALSE(fs::exists(marker()));
  }
  // An account that never had a database only loses its marker.
  const std::string other = "another-account";
  ASSERT_TRUE(run_current_thread(sign_out_local_account(other, services_)));
  EXPECT_FALSE(fs::exists(data_root() / "pending-personal-clear" / other));
  EXPECT_FALSE(fs::exists(data_root() / "profiles" / other / "data" / "app.sqlite"));
}

TEST_F(SignOutTest, RecordsThatCanNeverBeSentAreGivenUpOnceAndOthersLeftAlone) {
  const fs::path dir = data_root() / "pending-personal-logout";
  struct Case {
    const char* name;
    std::string payload;
    bool sent;
    bool unconfirmed;
  };
  const std::string good = test::kSignInRevocationHandle;
  const std::vector<Case> cases = {
      {"42 characters", good.substr(0, 42), false, true},
      {"44 characters", good + "A", false, true},
      {"a character outside the alphabet", good.substr(0, 42) + "+", false, true},
      {"a replaced session of an account without a database",
       R"({"account":"no-database","handle":")" + good + R"("})", true, false},
      {"the account's live session", std::string(R"({"account":")") + kAccount + R"(","handle":")" + good + R"("})",
       false, false},
      {"a replacement that is not JSON", "{oops", false, true},
  };
  put_credential(enrolled_record());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(unconfirmed(), ec);
    const std::size_t sent_before = cloud_.logout_handles().size();
    put_record(revocation(), c.payload);
    pass();
    EXPECT_FALSE(fs::exists(revocation()));
    EXPECT_EQ(cloud_.logout_handles().size() - sent_before, c.sent ? 1u : 0u);
    EXPECT_EQ(fs::exists(unconfirmed()), c.unconfirmed);
  }
  // What is not a record is never touched.
  std::ofstream(dir / "notes.txt") << good;
  fs::create_directories(dir / kSessionId);
  pass();
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(dir / kSessionId));
  EXPECT_EQ(cloud_.logout_handles().size(), 1u);
}

// A record the cloud confirmed that cannot then be deleted ends the pass: the others wait for the next.
TEST_F(SignOutTest, AConfirmedRecordThatCannotBeDeletedEndsThePass) {
  const fs::path dir = data_root() / "pending-personal-logout";
  struct Seen {
    std::mutex mutex;
    std::map<std::string, fs::path> records;  // by handle
    std::vector<std::string> sent;
  };
  auto seen = std::make_shared<Seen>();
  seen->records = {{std::string(43, 'A'), dir / "11111111-2222-4333-8444-555555555555"},
                   {std::string(42, 'B') + "A", dir / "66666666-7777-4888-9999-aaaaaaaaaaaa"}};
  for (const auto& [handle, path] : seen->records) put_record(path, handle);
  api_.server().on("POST", "/auth/v2/logout", [seen](const test::RecordedRequest& request) {
    const std::string handle = nlohmann::json::parse(request.body).at("revocation_handle").get<std::string>();
    std::lock_guard lock(seen->mutex);
    if (seen->sent.empty()) {
      // Confirmed, but a folder now stands where the record was, which its deletion cannot take away.
      const fs::path path = seen->records.at(handle);
      fs::remove(path);
      fs::create_directories(path / "in-the-way");
    }
    seen->sent.push_back(handle);
    return FakeReply{.status = 204};
  });
  auto sent = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->sent.size();
  };
  pass();
  EXPECT_EQ(sent(), 1u);
  pass();
  EXPECT_EQ(sent(), 2u);
}

// The storage error nearest the outside decides whether a database that did not open can never give its
// credential back; a kind's text further down the chain (a migration that failed over a missing key, a
// cause that quotes a kind) does not.
TEST(SignOutDatabaseCheck, TheOutermostStorageKindDecides) {
  using database::encrypted::EncryptedDatabaseError;
  using database::encrypted::encrypted_database_error;
  const struct {
    const char* name;
    Error error;
    bool never_readable;
  } cases[] = {
      {"key missing", encrypted_database_error(EncryptedDatabaseError::KeyMissing), true},
      {"key invalid over its cause", encrypted_database_error(EncryptedDatabaseError::KeyInvalid, Error("bad seal")), true},
      {"not a database", encrypted_database_error(EncryptedDatabaseError::UnknownFormat), true},
      {"under a context of its own",
       encrypted_database_error(EncryptedDatabaseError::KeyMissing).add_context("open app database"), true},
      {"key unavailable", encrypted_database_error(EncryptedDatabaseError::KeyUnavailable), false},
      {"a migration that failed over a missing key",
       encrypted_database_error(EncryptedDatabaseError::Migration,
                                encrypted_database_error(EncryptedDatabaseError::KeyMissing)),
       false},
      {"an unavailable key whose cause quotes a kind",
       encrypted_database_error(EncryptedDatabaseError::KeyUnavailable,
                                Error("Database format is unrecognized or damaged; preserve a backup before recovery")),
       false},
      {"no storage error", Error("disk I/O error"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(credential_database_never_readable(c.error), c.never_readable) << c.name;
}

TEST_F(SignOutTest, OnlyTheAcknowledgedNoticeIsCleared) {
  ASSERT_TRUE(mark_sign_out_unconfirmed(services_));
  const std::string first = read_unconfirmed_sign_out()->value();
  ASSERT_TRUE(mark_sign_out_unconfirmed(services_));
  const std::string second = read_unconfirmed_sign_out()->value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(acknowledge_unconfirmed_sign_out(first, services_));
  EXPECT_EQ(read_unconfirmed_sign_out()->value_or(""), second);
  EXPECT_TRUE(acknowledge_unconfirmed_sign_out(second, services_));
  EXPECT_EQ(*read_unconfirmed_sign_out(), std::nullopt);
  EXPECT_TRUE(acknowledge_unconfirmed_sign_out(second, services_));
}

}  // namespace
}  // namespace tavrin::auth::personal
