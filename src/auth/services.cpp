#include "auth/services.hpp"

#include <mutex>

#include "accounts/credential_owner.hpp"
#include "auth/personal/key.hpp"
#include "auth/personal/transport.hpp"

namespace tavrin::auth {

namespace {

// One per process: every sign-in entry point takes the program's services by default. Made at most once
// and never changed, so a reference handed out stays good.
struct ProgramServices {
  std::mutex mutex;
  std::optional<AuthServices> services;  // guarded by mutex
  // The record `services` names as the owner; its lock is taken by the start-up.
  const std::shared_ptr<accounts::CredentialOwner> owner = std::make_shared<accounts::CredentialOwner>();
};

ProgramServices& program_services() {
  static auto* program = new ProgramServices;  // outlives every caller at exit
  return *program;
}

AuthServices made_with(SignInTimings timings, database::app::AppDatabaseSource app_database,
                       std::shared_ptr<models::providers::ProviderStore> providers,
                       std::shared_ptr<const accounts::CredentialOwner> owner, std::shared_ptr<ExtraCaFiles> ca_files) {
  AuthServices services{.clock = shared_real_clock(),
                        .timings = timings,
                        .open_browser = {},
                        .key_store = {},
                        .cloud_client = std::nullopt,
                        .app_database = std::move(app_database)};
  if (providers) services.providers = std::move(providers);
  services.credential_owner = std::move(owner);
  services.ca_files = std::move(ca_files);
  return services;
}

}  // namespace

const AuthServices& program_auth_services() {
  ProgramServices& program = program_services();
  std::lock_guard lock(program.mutex);
  if (!program.services) program.services = made_with({}, {}, {}, program.owner, nullptr);
  return *program.services;
}

Status start_program_auth_services(SignInTimings timings, database::app::AppDatabaseSource app_database,
                                   std::shared_ptr<models::providers::ProviderStore> providers,
                                   std::shared_ptr<ExtraCaFiles> ca_files,
                                   accounts::LegacyDataMoveServices legacy_data) {
  ProgramServices& program = program_services();
  std::lock_guard lock(program.mutex);
  if (program.services) return fail("the program's sign-in services are already made");
  program.services = made_with(timings, std::move(app_database), std::move(providers), program.owner, std::move(ca_files));
  program.services->legacy_data = std::move(legacy_data);
  return {};
}

std::shared_ptr<accounts::CredentialOwner> program_credential_owner() { return program_services().owner; }

Result<database::app::AppSecretStore> auth_secret_store(const AuthServices& services) {
  return database::app::secret_store_on(database::app::database_from(services.app_database));
}

personal::PlatformKeyStore& auth_key_store(const AuthServices& services) {
  return services.key_store ? *services.key_store : personal::platform_key_store();
}

Result<HttpClient> auth_cloud_client(const AuthServices& services) {
  if (services.cloud_client) return *services.cloud_client;
  return personal::cloud_http_client(services.ca_files);
}

std::uint64_t sign_in_now_secs(const AuthServices& services) { return unix_seconds(services.clock->system_now()); }

}  // namespace tavrin::auth
