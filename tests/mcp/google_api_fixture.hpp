// The Google API code of one process over a loopback Google that keeps Google's own hosts: the fake, the
// account and API services pointed at it (a manual clock, an in-memory secret store, a private Discovery
// cache folder), stored grants, and the requests the fake saw.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_google.hpp"
#include "integrations/google/services.hpp"
#include "integrations/google/tokens.hpp"
#include "integrations/google_fixture.hpp"
#include "mcp/google_executor.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp::test_support {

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

}  // namespace tavrin::mcp::test_support
