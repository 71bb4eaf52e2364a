// Reading the stored credential for cloud use, replacing it only by compare-and-swap, and retiring
// an enrolled credential on a verdict about its session.
#include "auth/personal/storage.hpp"

#include <gtest/gtest.h>

#include "auth/personal/retirement.hpp"
#include "auth/support/fake_key_store.hpp"
#include "auth/support/personal_cloud_fixture.hpp"

namespace tavrin::auth::personal {
namespace {

using testing::kAccount;
using testing::kSessionId;

constexpr const char* kSoftwareKey = R"({"material":{"Software":"doc"},"public_xy":"xy"})";

class PersonalStorage : public testing::PersonalCloudFixture {
 protected:
  Result<StoredCredential> read() { return run_current_thread(read_personal_credential(secrets(), kAccount)); }

  PersonalSession session_of(const StoredCredential& stored) {
    PersonalSession s;
    s.key = stored.profile.cloud->key;
    s.account_id = kAccount;
    s.access_token = std::make_shared<const WipedString>("a");
    s.session_id = stored.profile.cloud->session_id;
    s.generation = services_.session->generation();
    return s;
  }
};

TEST_F(PersonalStorage, AcceptsOnlyAnEnrolledCredentialOfTheAccount) {
  const std::string sign_in(kSignInRequiredText);
  struct Case {
    std::string stored;  // empty: nothing stored
    std::string error;   // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", sign_in},
      {"{not json", sign_in},
      {record(kSoftwareKey, "r", false, false, "someone-else"), sign_in},
      {R"({"user":{"id":")" + std::string(kAccount) + R"("},"verified_at":1})", sign_in},
      {record(kSoftwareKey, "r", false, true), std::string(kKeyLostText)},
      {record(kSoftwareKey), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    if (c.stored.empty()) {
      ASSERT_TRUE(run_current_thread(secrets().remove_secret("auth.tavrin")));
    } else {
      put_credential(c.stored);
    }
    auto got = read();
    ASSERT_EQ(got.has_value(), c.error.empty());
    if (!got) {
      EXPECT_EQ(got.error().what(), c.error);
      continue;
    }
    EXPECT_EQ(got->stored_text.str(), c.stored);
    EXPECT_EQ(got->profile.cloud->session_id.to_string(), kSessionId);
  }
}

TEST_F(PersonalStorage, StoredTextIsReadOnTheCallersConnectionAndFailuresGiveTheirKind) {
  using database::app::SecretFailureKind;
  using Answer = std::expected<std::optional<std::string>, SecretFailureKind>;
  auto read_text = [&]() -> Answer {
    auto key = secrets().credential_key();
    auto answered = run_current_thread(secrets().database().call([key](database::Connection& conn) -> Result<Answer> {
      auto text = read_stored_credential_text(conn, *key);
      if (!text) return Answer(std::unexpected(text.error()));
      if (!*text) return Answer(std::nullopt);
      return Answer(std::string((*text)->str()));
    }));
    EXPECT_TRUE(answered) << answered.error().what();
    return answered ? *answered : Answer(std::unexpected(SecretFailureKind::other));
  };
  put_credential("any text, even one that is no record");  // also opens the database and loads its key
  EXPECT_EQ(read_text(), Answer(std::string("any text, even one that is no record")));
  // A value that no longer opens under the credential key.
  ASSERT_TRUE(run_current_thread(secrets().database().call([](database::Connection& conn) {
    return conn.exec("UPDATE secrets SET value='tavrin-secret:v1:AAAA' WHERE key='auth.tavrin'");
  })));
  EXPECT_EQ(read_text(), Answer(std::unexpected(SecretFailureKind::unreadable)));
  ASSERT_TRUE(run_current_thread(secrets().remove_secret("auth.tavrin")));
  EXPECT_EQ(read_text(), Answer(std::nullopt));
  EXPECT_EQ(database::app::secret_failure_kind(database::storage::storage_unavailable_error()),
            SecretFailureKind::storage_unavailable);
  EXPECT_EQ(database::app::secret_failure_kind(fail("disk I/O error").error()), SecretFailureKind::other);
}

TEST_F(PersonalStorage, StoresOnlyOverTheTextThatWasReadAndNeverCreatesTheSecret) {
  put_credential(record(kSoftwareKey));
  auto first = read();
  ASSERT_TRUE(first);
  Profile changed = first->profile;
  changed.cloud->refresh_token = "r2";
  auto stored = run_current_thread(store_personal_credential(secrets(), first->stored_text.str(), changed));
  ASSERT_TRUE(stored) << stored.error().what();
  EXPECT_EQ(*stored, record(kSoftwareKey, "r2"));
  EXPECT_EQ(stored_credential(), *stored);

  changed.cloud->refresh_token = "r3";
  auto lost = run_current_thread(store_personal_credential(secrets(), first->stored_text.str(), changed));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().what(), kSignInRequiredText);
  EXPECT_EQ(stored_credential(), record(kSoftwareKey, "r2"));

  ASSERT_TRUE(run_current_thread(secrets().remove_secret("auth.tavrin")));
  auto gone = run_current_thread(store_personal_credential(secrets(), *stored, changed));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), kSignInRequiredText);
  EXPECT_EQ(stored_credential(), "absent");
}

TEST_F(PersonalStorage, LoadStoredCredentialsNamesTheSession) {
  put_credential(record(kSoftwareKey));
  EXPECT_EQ(run_current_thread(load_stored_credentials(services_)).value(), kSessionId);
  services_.credential_owner = std::make_shared<accounts::CredentialOwner>();  // holds no lock
  EXPECT_EQ(run_current_thread(load_stored_credentials(services_)).error().what(),
            "The main Tavrin app must be running for managed cloud access");
}

TEST_F(PersonalStorage, RetirementLandsOnlyOnTheCredentialTheSessionCameFrom) {
  put_credential(record(kSoftwareKey));
  auto stored = read();
  ASSERT_TRUE(stored);
  PersonalSession session = session_of(*stored);

  // A session of another server-side session: nothing to do.
  PersonalSession other = session;
  other.session_id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const std::uint64_t generation = services_.session->generation();
  EXPECT_TRUE(run_current_thread(retire_enrolled_credential(other, false, services_)));
  EXPECT_EQ(services_.session->generation(), generation);
  EXPECT_EQ(stored_credential(), record(kSoftwareKey));

  // A session from before an invalidation is stale.
  services_.session->invalidate_credentials();
  auto stale = run_current_thread(retire_enrolled_credential(session, false, services_));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().what(), kSignInRequiredText);
  EXPECT_EQ(stored_credential(), record(kSoftwareKey));

  // Key lost twice: marked once, then refused by the read.
  session.generation = services_.session->generation();
  ASSERT_TRUE(run_current_thread(retire_enrolled_credential(session, true, services_)));
  EXPECT_EQ(stored_credential(), record(kSoftwareKey, "r1", false, true));
  EXPECT_EQ(services_.session->generation(), session.generation + 1);
  session.generation = services_.session->generation();
  auto again = run_current_thread(retire_enrolled_credential(session, true, services_));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), kKeyLostText);
}

TEST_F(PersonalStorage, ARevokedSessionRemovesTheEnrolment) {
  put_credential(record(kSoftwareKey, "r1", true));
  auto stored = read();
  ASSERT_TRUE(stored);
  const std::uint64_t generation = services_.session->generation();
  ASSERT_TRUE(run_current_thread(retire_enrolled_credential(session_of(*stored), false, services_)));
  EXPECT_EQ(stored_credential(), R"({"user":{"id":")" + std::string(kAccount) + R"(","email":"","name":""},"verified_at":100})");
  EXPECT_EQ(services_.session->generation(), generation + 1);
}

TEST_F(PersonalStorage, ARevokedSessionDeletesItsPlatformKeyFromTheProcesssKeyStore) {
  auto store = std::make_shared<testing::FakeKeyStore>();
  const std::string identifier = "3b241101-e2bb-4255-8caf-4136c566a962";
  store->persist(std::string(kPlatformKeyPrefix) + identifier);
  services_.key_store = store;
  put_credential(record(R"({"material":{"Platform":")" + identifier + R"("},"public_xy":"xy"})"));
  auto stored = read();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(run_current_thread(retire_enrolled_credential(session_of(*stored), false, services_)));
  EXPECT_TRUE(store->keys.empty()) << "the enrolment's key stays in the key store";
  EXPECT_EQ(store->open_handles(), 0u);
}

}  // namespace
}  // namespace tavrin::auth::personal
