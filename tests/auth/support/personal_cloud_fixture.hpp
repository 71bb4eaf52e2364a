// A signed-in, credential-owning process for personal cloud tests: the account context, the
// current-user file and the account's app database in a temporary data root (the test's own, in the
// `services_` the test hands to what it calls), with helpers to put a stored credential in place and read
// it back.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "accounts/account_startup.hpp"
#include "accounts/credential_owner.hpp"
#include "auth/personal/key.hpp"
#include "auth/personal/session.hpp"
#include "auth/personal/transport.hpp"
#include "auth/services.hpp"
#include "core/runtime.hpp"
#include "database/app/secret_store.hpp"
#include "database/storage_test_support.hpp"
#include "fakes/fake_maker_api.hpp"
#include "models/providers/registry.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::auth::personal::testing {

inline constexpr const char* kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kSessionId = "6f9619ff-8b86-4d01-b42d-00cf4fc964ff";

class PersonalCloudFixture : public database::testing::StorageTest {
 protected:
  // For a test that starts signed out: the account's database is made only once the test asks for it.
  struct SignedOut {};

  PersonalCloudFixture() : PersonalCloudFixture(SignedOut{}) { (void)database(); }
  explicit PersonalCloudFixture(SignedOut) {
    static std::once_flag once;
    std::call_once(once, [] { (void)platform::set_account_context(kAccount); });
    // The owner's lock, taken in the test's own data root and handed in the services.
    EXPECT_TRUE(owner_->init(std::chrono::milliseconds(0)));
    services_.credential_owner = owner_;
    EXPECT_TRUE(accounts::write_current_user(std::string(kAccount)));
    // Not open until the test asks for it, as in a process before its start-up's open.
    services_.app_database = [this]() -> Result<database::app::AppDatabase> {
      if (database_) return *database_;
      return database::app::app_database_not_open();
    };
  }
  // The account's database, opened once and in `services_` from then on.
  const database::app::AppDatabase& database() {
    if (!database_) {
      auto opened = run_current_thread(database::app::open_app_database_connection(
          data_root() / "profiles" / kAccount / "data" / "app.sqlite"));
      if (!opened) throw std::runtime_error("the account's database: " + opened.error().what());
      database_ = std::move(*opened);
    }
    return *database_;
  }
  database::app::AppSecretStore secrets() { return database::app::AppSecretStore(database()); }
  void put_credential(const std::string& text) {
    ASSERT_TRUE(run_current_thread(secrets().set_secret("auth.tavrin", text)));
  }
  std::string stored_credential() {
    auto read = run_current_thread(secrets().read_secret("auth.tavrin"));
    if (!read) return "error: " + read.error().what();
    return read->value_or("absent");
  }

  // A stored record with an enrolled credential on `key` (a Key object's JSON).
  static std::string record(const std::string& key_json, const std::string& refresh = "r1", bool pending = false,
                            bool key_lost = false, const std::string& account = kAccount,
                            const std::string& session = kSessionId) {
    return R"({"user":{"id":")" + account + R"(","email":"","name":""},"verified_at":100,"cloud":{"key":)" +
           key_json + R"(,"session_id":")" + session + R"(","refresh_token":")" + refresh +
           R"(","revocation_handle":"h","rotation_pending":)" + (pending ? "true" : "false") +
           R"(,"key_lost":)" + (key_lost ? "true" : "false") + "}}";
  }

  std::optional<database::app::AppDatabase> database_;
  std::shared_ptr<accounts::CredentialOwner> owner_ = std::make_shared<accounts::CredentialOwner>();
  AuthServices services_;
};

// The same with the maker API faked on loopback HTTPS, `services_` holding a client that trusts it, and a
// software device key enrolled as `key_`.
class MakerApiFixture : public PersonalCloudFixture {
 protected:
  MakerApiFixture() : MakerApiFixture(SignedOut{}) { (void)database(); }
  explicit MakerApiFixture(SignedOut signed_out) : PersonalCloudFixture(signed_out) {
    auto client = HttpClient::create({.total_timeout = std::chrono::milliseconds(std::chrono::seconds(10)),
                                      .https_only = true,
                                      .extra_ca_pem = api_.certificate_pem()});
    EXPECT_TRUE(client);
    if (client) services_.cloud_client = std::move(*client);
    services_.maker_api_base = api_.base_url();
    auto key = create_device_key();
    EXPECT_TRUE(key);
    key_ = std::move(*key);
  }

  static std::string key_json(const Key& key) {
    nlohmann::ordered_json out;
    write_key_json(key, out);
    return out.dump();
  }

  test::FakeMakerApi api_;
  Key key_;
};

}  // namespace tavrin::auth::personal::testing
