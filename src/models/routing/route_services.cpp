#include "models/routing/route_services.hpp"

#include "platform/framework/app.hpp"

namespace tavrin::models::routing {

void RouteServices::set_codex_token_source(std::optional<CodexTokenSource> source) {
  std::lock_guard lock(mutex_);
  codex_tokens_ = std::move(source);
}

std::optional<CodexTokenSource> RouteServices::codex_token_source() const {
  std::lock_guard lock(mutex_);
  return codex_tokens_;
}

void RouteServices::set_maker_cloud_sender(MakerCloudSender sender) {
  std::lock_guard lock(mutex_);
  maker_sender_ = std::move(sender);
}

MakerCloudSender RouteServices::maker_cloud_sender() const {
  std::lock_guard lock(mutex_);
  return maker_sender_;
}

void RouteServices::set_request_tracking(RoutedRequestTracking tracking) {
  std::lock_guard lock(mutex_);
  tracking_ = std::move(tracking);
}

std::shared_ptr<RoutedRequestTracker> RouteServices::track(std::string_view kind, const HttpHeaders& headers) const {
  RoutedRequestTracking tracking;
  {
    std::lock_guard lock(mutex_);
    tracking = tracking_;
  }
  // Called outside the lock: the tracking reaches into the agent run's diagnostics.
  return tracking ? tracking(kind, headers) : nullptr;
}

void RouteServices::set_network_probe(NetworkProbe probe) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
}

NetworkProbe RouteServices::network_probe() const {
  std::lock_guard lock(mutex_);
  return probe_;
}

NetworkProbe RouteServices::keep_network_probe(const std::function<NetworkProbe()>& make) {
  std::lock_guard lock(mutex_);
  if (!probe_.ensure_running && !probe_.reachable) probe_ = make();
  return probe_;
}

std::shared_ptr<RouteServices> route_services_of(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<RouteServices>()) return kept;
  return std::make_shared<RouteServices>();
}

}  // namespace tavrin::models::routing
