#include "app/google_services.hpp"

#include <cstdlib>

#include "app/build_config.hpp"
#include "core/service_request.hpp"
#include "auth/loopback.hpp"
#include "auth/sign_in_settings.hpp"
#include "database/app/secret_store.hpp"
#include "integrations/google/calendar.hpp"
#include "integrations/google/drive.hpp"
#include "integrations/google/gmail.hpp"

namespace tavrin::app {
namespace {

namespace google = integrations::google;

// The secret store on the database the source answers, looked up at every call: the Google code may
// run before the setup sequence has opened it.
class SourcedSecretStore final : public database::app::SecretStore {
 public:
  explicit SourcedSecretStore(database::app::AppDatabaseSource database) : database_(std::move(database)) {}

  Task<Result<std::optional<std::string>>> read_secret(std::string key) const override {
    TAVRIN_CO_ASSIGN_OR_RETURN(auto store, opened());
    co_return co_await store.read_secret(std::move(key));
  }
  Task<Status> set_secret(std::string key, std::string value) const override {
    TAVRIN_CO_ASSIGN_OR_RETURN(auto store, opened());
    co_return co_await store.set_secret(std::move(key), std::move(value));
  }
  Task<Status> remove_secret(std::string key) const override {
    TAVRIN_CO_ASSIGN_OR_RETURN(auto store, opened());
    co_return co_await store.remove_secret(std::move(key));
  }

 private:
  Result<database::app::AppSecretStore> opened() const {
    return database::app::secret_store_on(database::app::database_from(database_));
  }

  database::app::AppDatabaseSource database_;  // constant after construction
};

Result<google::RedirectListener> bind_google_redirect_listener(const Executor& executor) {
  // The redirect names localhost, so both loopbacks are held; a port whose [::1] another program took in
  // the meantime is given up for a new one.
  Result<auth::LoopbackListener> listener = fail("no port tried");
  for (int attempt = 0; attempt < 8; ++attempt) {
    listener = auth::bind_localhost_listener(executor, 0);
    if (listener || listener.error().code() != auth::kLoopbackPortHeldCode) break;
  }
  if (!listener) return fail("Failed to bind loopback port: " + std::string(listener.error().what()));
  return google::RedirectListener{.port = listener->port,
                                  .wait = [listener = *listener](std::string uri, std::string state) {
                                    return auth::serve_loopback_callback(listener, std::move(uri), std::move(state));
                                  }};
}

}  // namespace

std::shared_ptr<google::GoogleAccountServices> make_program_google_account_services(
    database::app::AppDatabaseSource database, std::shared_ptr<ExtraCaFiles> ca_files) {
  auto services = std::make_shared<google::GoogleAccountServices>();
  services->client_config.environment = read_http_environment(std::move(ca_files));
  services->secrets = std::make_shared<SourcedSecretStore>(std::move(database));
  services->send_request = google::send_and_read;
  const char* configured = std::getenv("TAVRIN_GOOGLE_CLIENT_CONFIG");
  services->client_config_text = configured ? configured : build_config::kGoogleClientConfig;
  services->open_in_browser = [](std::string_view url) -> Status {
    auto opened = auth::open_url_in_browser(std::string(url), auth::program_auth_services().timings.opener_wait);
    if (!opened) return fail("Failed to open browser: " + std::string(opened.error().what()));
    return {};
  };
  services->bind_redirect_listener = bind_google_redirect_listener;
  return services;
}

std::shared_ptr<const integrations::google::GoogleApiServices> make_program_google_api_services(
    std::shared_ptr<const google::GoogleAccountServices> account, std::shared_ptr<ExtraCaFiles> ca_files,
    std::shared_ptr<google::DiscoveryRegistry> registry) {
  auto services = std::make_shared<integrations::google::GoogleApiServices>();
  services->registry = std::move(registry);
  services->client_config.environment = read_http_environment(std::move(ca_files));
  services->discovery.client_config.environment = services->client_config.environment;
  services->account = std::move(account);
  services->cache_dir = integrations::google::google_discovery_cache_dir;
  services->gmail_helpers = google::google_helper_runner(google::gmail_helper_operations, {});
  services->calendar_helpers = google::google_helper_runner(google::calendar_helper_operations, {});
  services->drive_helpers = google::google_helper_runner(google::drive_helper_operations, {});
  return services;
}

}  // namespace tavrin::app
