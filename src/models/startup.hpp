// What the model subsystem takes from owners outside it (the sign-ins, the personal cloud, the agent run's
// diagnostics, the interface's alerts), handed over in one record by the desktop start-up.
//
//   auto missing = models::register_models_startup(app, {.codex_token_source = auth::codex_token_source(), ...});
//   for (const auto& name : missing) ...  // each seam still on its stand-in
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/asr/client.hpp"
#include "models/asr/dictation.hpp"
#include "models/catalog/catalog.hpp"
#include "models/install/install_state.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/maker_cloud.hpp"
#include "models/routing/request_tracking.hpp"
#include "models/routing/route_services.hpp"

namespace tavrin::models {

struct ModelsRegistrations {
  // The ChatGPT sign-in's stored credential and refresh; without it ChatGPT routes answer "not signed in".
  std::optional<routing::CodexTokenSource> codex_token_source;
  // The personal cloud's chat sender; without it the maker cloud answers that a sign-in is required.
  routing::MakerCloudSender maker_cloud_sender;
  // The personal cloud's catalogue transport; without it the managed catalogue fails with the sign-in text.
  std::optional<catalog::CatalogTransport> catalog_transport;
  // The agent run's diagnostics; without it routed requests are not followed.
  routing::RoutedRequestTracking request_tracking;
  // The interface's "feature broke" alert for transcription; without it the alerts are dropped.
  std::optional<asr::FeatureAlerts> speech_alerts;
};

// The names `register_models_startup` gives the members of the record.
inline constexpr std::string_view kCodexTokenSourceSeam = "the ChatGPT credential source";
inline constexpr std::string_view kMakerCloudSenderSeam = "the maker cloud sender";
inline constexpr std::string_view kCatalogTransportSeam = "the managed model catalogue transport";
inline constexpr std::string_view kRequestTrackingSeam = "the routed request tracking";
inline constexpr std::string_view kSpeechAlertsSeam = "the speech transcription alerts";

// Keeps the subsystem's records with `app` (the route services, the install state, the speech record,
// the dictation clips and the managed catalogue; each made here when the application keeps none), installs every member that is given in
// them and answers the names of those left out, so that the start-up can say which seams still run on
// their stand-ins. The local server control is the subsystem's own and is installed here too, before
// anything can install; the network probe starts with the routing server.
std::vector<std::string> register_models_startup(const platform::framework::AppHandle& app,
                                                 ModelsRegistrations registrations);

}  // namespace tavrin::models
