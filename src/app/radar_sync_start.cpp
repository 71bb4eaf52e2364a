// The program's Radar sync: the default vault's index, the stored Google accounts, the Google API
// executor for single calls and the Gmail batch endpoint, and the interface's events.
#include "app/radar_sync_start.hpp"

#include "app/google_services.hpp"
#include "integrations/google/gmail_batch.hpp"
#include "integrations/google/executor.hpp"
#include "memory/radar/sync.hpp"
#include "app/radar_workspace_start.hpp"

namespace tavrin::app {

std::shared_ptr<memory::radar::RadarSync> make_program_radar_sync(const platform::framework::AppHandle& app,
                                                                  database::vault::Db db,
                                                                  std::filesystem::path vault_root) {
  auto google = app.try_state<integrations::google::GoogleAccountServices>();
  if (!google) return nullptr;
  // The registry the agent's Google tools of this process use: one set of documents per process.
  auto registry = app.try_state<integrations::google::DiscoveryRegistry>();
  if (!registry) registry = std::make_shared<integrations::google::DiscoveryRegistry>();
  auto call_google_method = integrations::google::google_method_caller(
      make_program_google_api_services(google, app.try_state<ExtraCaFiles>(), std::move(registry)));
  auto batch = std::make_shared<integrations::google::GmailBatchTransport>(*google, call_google_method);
  memory::radar::RadarSyncServices services{
      .db = std::move(db),
      .vault_root = std::move(vault_root),
      .google = google,
      .call_google_method = std::move(call_google_method),
      .fetch_gmail_messages = [batch](std::vector<std::string> ids, std::string format) {
        return batch->fetch_radar_gmail_messages(std::move(ids), std::move(format));
      },
      .sources_enabled = [app]() -> Task<std::array<bool, 2>> {
        auto workspace = program_radar_workspace(app);
        if (!workspace) co_return std::array<bool, 2>{true, true};
        co_return co_await memory::radar::workspace::radar_google_sources_enabled(*workspace);
      },
      .emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
        ignore_error(app.emit(event, payload), "no listener is no fault");
      },
  };
  auto sync = std::make_shared<memory::radar::RadarSync>(std::move(services));
  // Set before the interface can connect or disconnect a Google service: the memory runtime starts
  // during set-up, ahead of the first command.
  google->reconcile_radar_accounts = [weak = std::weak_ptr(sync)](integrations::google::GoogleService service) -> Task<void> {
    if (auto live = weak.lock()) co_await live->reconcile_radar_accounts(service);
  };
  return sync;
}

}  // namespace tavrin::app
