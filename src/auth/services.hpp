// What the sign-in flows and the personal cloud take from outside them: the clocks, the waits, the
// user's browser, the device key store and the maker cloud's HTTP client. The program's is made once;
// a test makes its own and hands it to what it calls.
//
//   const AuthServices& services = program_auth_services();
//   std::uint64_t now = sign_in_now_secs(services);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "accounts/legacy_data.hpp"
#include "auth/auth_analytics.hpp"
#include "auth/personal/session.hpp"
#include "auth/sign_in_settings.hpp"
#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "database/app/secret_store.hpp"
#include "models/providers/registry.hpp"

namespace tavrin::accounts {
class CredentialOwner;
}

namespace tavrin::auth {

namespace personal {
class PlatformKeyStore;
}

// The in-memory sign-in state (auth/oauth.hpp) under its lock.
struct SignInState;
using SignInStateCell = AsyncMutexed<SignInState>;
// A new, empty cell.
std::shared_ptr<SignInStateCell> new_sign_in_state_cell();

// The maker cloud's clock less ours, in seconds, as last measured from a proof_clock_skew answer: every
// later proof is dated on the service's clock.
struct CloudClockOffset {
  std::atomic<std::int64_t> seconds{0};
};

// Whether the notice that a configured ChatGPT sign-in origin was ignored has been written: once for the
// copies of one set of services, not at each read of the origin.
struct IgnoredOriginNotice {
  std::atomic<bool> written{false};
};

struct AuthServices {
  std::shared_ptr<const Clock> clock = shared_real_clock();
  SignInTimings timings{};
  // None: the platform's opener, waited for `timings.opener_wait`.
  BrowserOpener open_browser{};
  // Where new device keys go and old ones are deleted; none: the platform's key store.
  std::shared_ptr<personal::PlatformKeyStore> key_store{};
  // The maker cloud's client; none: the process's (personal::cloud_http_client).
  std::optional<HttpClient> cloud_client{};
  // What the process's cloud client trusts of the extra CA file.
  std::shared_ptr<ExtraCaFiles> ca_files{};
  // The app database whose secret store holds the credentials; none: "the app database is not open".
  database::app::AppDatabaseSource app_database{};
  // The provider registry a ChatGPT sign-in adds its provider to: the program's one store.
  std::shared_ptr<models::providers::ProviderStore> providers = models::providers::unopened_provider_store();
  // The maker API's origin; none: the program's (TAVRIN_API_BASE_URL, else the one it was built with); empty:
  // no cloud is configured.
  std::optional<std::string> maker_api_base{};
  // Whose lock on the personal credentials counts: the program's is made with its services; none: nobody's,
  // so this process does not own the credentials.
  std::shared_ptr<const accounts::CredentialOwner> credential_owner{};
  // Where sign-in, device key and first cloud success events go; the program's is filled by the desktop
  // start-up (`register_auth_startup`, `register_personal_startup`).
  std::shared_ptr<AuthAnalytics> analytics = std::make_shared<AuthAnalytics>();
  // Shared by the copies of the services, so that a resync on one request holds for the next.
  std::shared_ptr<CloudClockOffset> cloud_clock = std::make_shared<CloudClockOffset>();
  // Shared by the copies, so that an ignored origin is told of once.
  std::shared_ptr<IgnoredOriginNotice> ignored_origin = std::make_shared<IgnoredOriginNotice>();
  // The credential generation, the renewed session's cache and the credential locks, shared by the copies:
  // every caller of one program's services sees one cache and takes one lock.
  std::shared_ptr<personal::PersonalSessionState> session = std::make_shared<personal::PersonalSessionState>();
  // Held by a ChatGPT token refresh from its second load to its save, and by a ChatGPT sign-in's save, so
  // that a refresh of the credential a sign-in replaces cannot write it back over the new one; shared by the
  // copies.
  std::shared_ptr<AsyncMutex> codex_refresh_lock = std::make_shared<AsyncMutex>();
  // The received and validated sign-in callbacks, shared by the copies.
  std::shared_ptr<SignInStateCell> sign_in = new_sign_in_state_cell();
  // How the first sign-in on a machine of the single-user layout tells a usable agent runtime package from
  // a broken one while moving that layout's data; empty: every package already shared stays.
  accounts::LegacyDataMoveServices legacy_data{};
};

// The program's: the real clocks, the waits, app database and provider store the start-up gave
// (`start_program_auth_services`), the platform's opener and key store, the process's cloud client. Made
// once and never changed.
const AuthServices& program_auth_services();
// Makes the program's services with these waits, on the process's app database and provider store. Called
// once by the process's start-up before anything signs in; after the first `program_auth_services` (or a
// second start) it changes nothing and fails.
[[nodiscard]] Status start_program_auth_services(SignInTimings timings, database::app::AppDatabaseSource app_database,
                                                 std::shared_ptr<models::providers::ProviderStore> providers,
                                                 std::shared_ptr<ExtraCaFiles> ca_files,
                                                 accounts::LegacyDataMoveServices legacy_data = {});
// The program's credential owner record (its services' `credential_owner`), for the start-up to take the
// lock in and hand to the application.
std::shared_ptr<accounts::CredentialOwner> program_credential_owner();

// The secret store of the services' app database, or "could not open the app database: " and why not.
[[nodiscard]] Result<database::app::AppSecretStore> auth_secret_store(const AuthServices& services);

personal::PlatformKeyStore& auth_key_store(const AuthServices& services);
// The services' client, else the process's, or its build failure.
[[nodiscard]] Result<HttpClient> auth_cloud_client(const AuthServices& services);

// The services' wall clock in Unix seconds (0 before 1970).
std::uint64_t sign_in_now_secs(const AuthServices& services = program_auth_services());

}  // namespace tavrin::auth
