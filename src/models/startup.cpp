#include "models/startup.hpp"

#include "core/seams.hpp"
#include "models/install/local_servers.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::models {

std::vector<std::string> register_models_startup(ModelsRegistrations registrations) {
  // The subsystem's own: a runtime swap must stop and restart the real local servers.
  routing::register_local_server_control();
  SeamRegistrar seams;
  seams.offer(kCodexTokenSourceSeam, std::move(registrations.codex_token_source), routing::register_codex_token_source);
  seams.offer(kMakerCloudSenderSeam, std::move(registrations.maker_cloud_sender), routing::register_maker_cloud_sender);
  seams.offer(kCatalogTransportSeam, std::move(registrations.catalog_transport),
              [](std::optional<catalog::CatalogTransport> transport) { catalog::register_catalog_transport(*transport); });
  seams.offer(kRequestTrackingSeam, std::move(registrations.request_tracking), routing::set_routed_request_tracking);
  seams.offer(kSpeechAlertsSeam, std::move(registrations.speech_alerts),
              [](std::optional<asr::FeatureAlerts> alerts) { asr::set_feature_alerts(std::move(*alerts)); });
  return std::move(seams).missing();
}

void unregister_models_startup() {
  install::set_local_server_control({});
  routing::register_codex_token_source(std::nullopt);
  routing::register_maker_cloud_sender({});
  catalog::register_catalog_transport({});
  routing::set_routed_request_tracking({});
  asr::set_feature_alerts({});
}

}  // namespace tavrin::models
