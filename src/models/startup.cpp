#include "models/startup.hpp"

#include "core/seams.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::models {

std::vector<std::string> register_models_startup(routing::RouteServices& routing, install::InstallState& installs,
                                                 ModelsRegistrations registrations) {
  // The subsystem's own: a runtime swap must stop and restart the real local servers.
  routing::register_local_server_control(installs);
  SeamRegistrar seams;
  seams.offer(kCodexTokenSourceSeam, std::move(registrations.codex_token_source),
              [&routing](auto source) { routing.set_codex_token_source(std::move(source)); });
  seams.offer(kMakerCloudSenderSeam, std::move(registrations.maker_cloud_sender),
              [&routing](auto sender) { routing.set_maker_cloud_sender(std::move(sender)); });
  seams.offer(kCatalogTransportSeam, std::move(registrations.catalog_transport),
              [](std::optional<catalog::CatalogTransport> transport) { catalog::register_catalog_transport(*transport); });
  seams.offer(kRequestTrackingSeam, std::move(registrations.request_tracking),
              [&routing](auto tracking) { routing.set_request_tracking(std::move(tracking)); });
  seams.offer(kSpeechAlertsSeam, std::move(registrations.speech_alerts),
              [](std::optional<asr::FeatureAlerts> alerts) { asr::set_feature_alerts(std::move(*alerts)); });
  return std::move(seams).missing();
}

void unregister_models_startup() {
  catalog::register_catalog_transport({});
  asr::set_feature_alerts({});
}

}  // namespace tavrin::models
