#include "status/startup.hpp"

#include "core/seams.hpp"
#include "status/state.hpp"

namespace tavrin::status {

std::vector<std::string> register_status_startup(const platform::framework::AppHandle& app,
                                                 StatusRegistrations registrations, StatusTimings timings) {
  StatusFactSources sources;
  SeamRegistrar seams;
  seams.offer(kMemoryFactsSeam, std::move(registrations.memory), [&](auto got) { sources.memory = std::move(got); });
  seams.offer(kLaunchAtLoginSeam, std::move(registrations.launch_at_login),
              [&](auto got) { sources.launch_at_login = std::move(got); });
  seams.offer(kMcpRegistrationSeam, std::move(registrations.mcp_registration),
              [&](auto got) { sources.mcp_registration = std::move(got); });
  seams.offer(kHarnessSeam, std::move(registrations.harness), [&](auto got) { sources.harness = std::move(got); });
  seams.offer(kMessagingSeam, std::move(registrations.messaging), [&](auto got) { sources.messaging = std::move(got); });
  seams.offer(kGoogleStatusSeam, std::move(registrations.google), [&](auto got) { sources.google = std::move(got); });
  seams.offer(kUpdateEndpointSeam, std::move(registrations.update_endpoint),
              [&](auto got) { sources.update_endpoint = std::move(got); });
  seams.offer(kUiAutomationSeam, std::move(registrations.ui_automation),
              [&](auto got) { sources.ui_automation = std::move(got); });
  seams.offer(kTimelineSeam, std::move(registrations.timeline), [&](auto got) { sources.timeline = std::move(got); });
  seams.offer(kOcrCheckSeam, std::move(registrations.ocr), [&](auto got) { sources.ocr = std::move(got); });
  seams.offer(kBrowserChannelSeam, std::move(registrations.browser_channel),
              [&](auto got) { sources.browser_channel = std::move(got); });
  seams.offer(kWorkflowSidecarSeam, std::move(registrations.workflow_sidecar),
              [&](auto got) { sources.workflow_sidecar = std::move(got); });
  database::app::AppDatabaseSource database = database::app::app_database_source_of(app);
  std::shared_ptr<models::providers::ProviderStore> providers = models::providers::provider_store_of(app);
  PreflightSources preflight = default_preflight_sources(database, providers);
  seams.offer(kEmbeddingSettingsSeam, std::move(registrations.embedding_settings_unreadable),
              [&](auto got) { preflight.embedding_fell_back = std::move(got); });
  if (!app.try_state<StatusState>()) {
    app.manage(std::make_shared<StatusState>(StatusServices{.clock = shared_real_clock(),
                                                            .timings = timings,
                                                            .sources = std::move(sources),
                                                            .cells = shared_status_cells(),
                                                            .preflight = std::move(preflight),
                                                            .executor = app.executor(),
                                                            .database = std::move(database),
                                                            .ca_files = app.try_state<ExtraCaFiles>()}));
  }
  return std::move(seams).missing();
}

}  // namespace tavrin::status
