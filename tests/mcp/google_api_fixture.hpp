// The Google API code of one process over a loopback Google that keeps Google's own hosts: the fake, the
// account and API services pointed at it (a manual clock, an in-memory secret store, a private Discovery
// cache folder), stored grants, and the requests the fake saw.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fstream>
#include <map>
#include <optional>

#include "mcp_test_account.hpp"
#include "core/crypto.hpp"
#include "database/app/secret_store.hpp"
#include "database/engine/engine.hpp"
#include "database/storage/device_file_key.hpp"
#include "fakes/fake_google.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"
#include "integrations/google_fixture.hpp"
#include "integrations/google/executor.hpp"
#include "platform/account_context.hpp"
#include "support/account_database.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp::test_support {
using namespace integrations::google;

inline constexpr std::uint64_t kGoogleApiNow = 1'800'000'000;

struct GoogleApiFixture {
  test::FakeGoogle google;
  test::TempDir cache;
  std::shared_ptr<test::ManualClock> clock =
      std::make_shared<test::ManualClock>(test::ManualClock::at_unix_seconds(kGoogleApiNow));
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<integrations::google::GoogleAccountServices> account =
      std::make_shared<integrations::google::GoogleAccountServices>();
  std::shared_ptr<GoogleApiServices> api = std::make_shared<GoogleApiServices>();

  GoogleApiFixture() {
    account->secrets = store;
    account->clock = clock;
    account->client_config = google.client_config();
    account->send_request = integrations::google::test_support::send_and_read;
    api->account = account;
    api->discovery.client_config = google.client_config();
    api->client_config = google.client_config();
    api->cache_dir = [dir = cache.path()]() -> Result<std::filesystem::path> { return dir; };
  }

  void store_token(integrations::google::GoogleService service, std::uint64_t expires_at,
                   std::string access = "ya29.stored") {
    namespace google = integrations::google;
    google::GoogleToken token{.refresh_token = "1//refresh",
                              .access_token = std::move(access),
                              .expires_at = expires_at,
                              .email = "alice@example.com",
                              .client_id = "client.apps.googleusercontent.com",
                              .client_secret = "secret",
                              .granted_scopes = std::string(google::google_bundle_scope(service)) + " openid email"};
    store->values[google::google_token_key(service)] = google::write_google_token_json(token).value();
  }

  std::vector<test::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<test::RecordedRequest> out;
    for (auto& request : google.server().requests())
      if (request.path == path) out.push_back(request);
    return out;
  }
};

// A started program's account (private HOME and XDG folders) with Google grants sealed in its app
// database, and the environment that points it at a loopback Google: its hosts through TAVRIN_RESOLVE,
// its test authority through TAVRIN_EXTRA_CA_FILE.
class ProgramGoogleProfile {
 public:
  // A process has one account: every profile of a test binary uses this one, each in folders of its own.
  static constexpr const char* kAccount = test::kMcpTestAccount;

  ProgramGoogleProfile()
      : account_(kAccount),
        temp_("tavrin-" + account_),
        data_("XDG_DATA_HOME", (temp_.path() / "data").string()),
        config_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {
    (void)random_bytes(1);
    EXPECT_TRUE(database::engine::initialize_engine());
    std::filesystem::create_directories(home());
    (void)platform::set_account_context(account_);  // an earlier profile of this process may have set it
    EXPECT_EQ(platform::current_account_id().value_or(""), account_);
  }

  std::filesystem::path home() const { return temp_.path() / "home"; }

  // Seals each token under its service's key, on a connection of the test's own that is closed again.
  void store_tokens(const std::vector<std::pair<integrations::google::GoogleService, integrations::google::GoogleToken>>& tokens) {
    auto db = test::open_account_database();
    ASSERT_TRUE(db) << db.error().what();
    database::app::AppSecretStore store(*db);
    for (const auto& [service, token] : tokens) {
      ASSERT_TRUE(run_current_thread(store.set_secret(integrations::google::google_token_key(service),
                                                      integrations::google::write_google_token_json(token).value())));
    }
    ASSERT_TRUE(db->connection().close());
  }

  std::map<std::string, std::optional<std::string>> environment(const test::FakeGoogle& google) const {
    const std::filesystem::path ca = temp_.path() / "google-ca.pem";
    std::ofstream(ca) << google.server().certificate_pem();
    return {{"TAVRIN_PROFILE_KEY", account_},
            {"HOME", home().string()},
            {"TAVRIN_RESOLVE", google.resolve_entries()},
            {"TAVRIN_EXTRA_CA_FILE", ca.string()}};
  }

 private:
  std::string account_;
  test::TempDir temp_;
  test::ScopedEnv data_;
  test::ScopedEnv config_;
};

}  // namespace tavrin::mcp::test_support
