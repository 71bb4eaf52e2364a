#include "models/startup.hpp"

#include "core/seams.hpp"
#include "platform/framework/app.hpp"
#include "models/routing/local_servers.hpp"

namespace tavrin::models {

namespace {

// The application's record of type T; made and kept here when it has none.
template <class T>
std::shared_ptr<T> kept_by(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<T>()) return kept;
  auto made = std::make_shared<T>();
  app.manage(made);
  return made;
}

}  // namespace

std::vector<std::string> register_models_startup(const platform::framework::AppHandle& app,
                                                 ModelsRegistrations registrations) {
  routing::RouteServices& routing = *kept_by<routing::RouteServices>(app);
  const std::shared_ptr<catalog::ManagedCatalog> catalog = kept_by<catalog::ManagedCatalog>(app);
  // The subsystem's own: a runtime swap must stop and restart the real local servers.
  routing::register_local_server_control(*kept_by<install::InstallState>(app));
  const std::shared_ptr<asr::SpeechState> speech = kept_by<asr::SpeechState>(app);
  kept_by<asr::DictationClips>(app);
  SeamRegistrar seams;
  seams.offer(kCodexTokenSourceSeam, std::move(registrations.codex_token_source),
              [&routing](auto source) { routing.set_codex_token_source(std::move(source)); });
  seams.offer(kMakerCloudSenderSeam, std::move(registrations.maker_cloud_sender),
              [&routing](auto sender) { routing.set_maker_cloud_sender(std::move(sender)); });
  seams.offer(kCatalogTransportSeam, std::move(registrations.catalog_transport),
              [&catalog](std::optional<catalog::CatalogTransport> transport) { catalog->set_transport(*transport); });
  seams.offer(kRequestTrackingSeam, std::move(registrations.request_tracking),
              [&routing](auto tracking) { routing.set_request_tracking(std::move(tracking)); });
  seams.offer(kSpeechAlertsSeam, std::move(registrations.speech_alerts),
              [&speech](std::optional<asr::FeatureAlerts> alerts) { speech->set_feature_alerts(std::move(*alerts)); });
  return std::move(seams).missing();
}

}  // namespace tavrin::models
