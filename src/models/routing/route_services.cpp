#include "models/routing/route_services.hpp"

#include "platform/framework/app.hpp"

namespace tavrin::models::routing {

void RouteServices::set_codex_token_source(std::optional<CodexTokenSource> source) { codex_tokens_.set(std::move(source)); }
std::optional<CodexTokenSource> RouteServices::codex_token_source() const { return codex_tokens_.get(); }

void RouteServices::set_maker_cloud_sender(MakerCloudSender sender) { maker_sender_.set(std::move(sender)); }
MakerCloudSender RouteServices::maker_cloud_sender() const { return maker_sender_.get(); }

void RouteServices::set_request_tracking(RoutedRequestTracking tracking) { tracking_.set(std::move(tracking)); }

std::shared_ptr<RoutedRequestTracker> RouteServices::track(std::string_view kind, const HttpHeaders& headers) const {
  // Called on a copy, outside the lock: the tracking reaches into the agent run's diagnostics.
  const RoutedRequestTracking tracking = tracking_.get();
  return tracking ? tracking(kind, headers) : nullptr;
}

void RouteServices::set_network_probe(NetworkProbe probe) {
  probe_.set(std::make_shared<const NetworkProbe>(std::move(probe)));
}
std::shared_ptr<const NetworkProbe> RouteServices::network_probe() const { return probe_.get(); }

NetworkProbe RouteServices::keep_network_probe(const std::function<NetworkProbe()>& make) {
  return probe_.with([&](std::shared_ptr<const NetworkProbe>& probe) {
    if (!probe || (!probe->ensure_running && !probe->reachable)) probe = std::make_shared<const NetworkProbe>(make());
    return *probe;
  });
}

std::shared_ptr<RouteServices> route_services_of(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<RouteServices>()) return kept;
  return std::make_shared<RouteServices>();
}

}  // namespace tavrin::models::routing
