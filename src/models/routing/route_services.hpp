// What a routing step takes from the program beyond the provider registry: the ChatGPT credential source,
// the maker cloud's sender, the cloud reachability probe and the agent run's request tracking. The desktop
// keeps one with the application, hands it to the routing state and the in-process completion road, and
// its start-up fills it from the owners outside this library; a test makes its own.
//
//   auto services = std::make_shared<RouteServices>();
//   services->set_maker_cloud_sender(fake_sender);
//   auto routed = co_await route_gateway_request(registry, *services, "chat", body, true);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/locked_value.hpp"
#include "models/routing/chatgpt_token.hpp"
#include "models/routing/maker_cloud.hpp"
#include "models/routing/request_tracking.hpp"

namespace tavrin {
class HttpHeaders;
}
namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::models::routing {

// The maker cloud's reachability as the routing server's probe keeps it; `ensure_running` starts a probe
// pass unless one runs. Without a probe the cloud counts as reachable.
struct NetworkProbe {
  std::function<void()> ensure_running;
  std::function<bool()> reachable;
};

// Every member may be read and replaced from any thread; a reader gets a copy.
class RouteServices {
 public:
  // `ca_files`: what the routes' own clients trust of the extra CA file, the process's record.
  explicit RouteServices(std::shared_ptr<ExtraCaFiles> ca_files = nullptr) : ca_files_(std::move(ca_files)) {}
  const std::shared_ptr<ExtraCaFiles>& ca_files() const { return ca_files_; }
  // None: ChatGPT routes answer "not signed in".
  void set_codex_token_source(std::optional<CodexTokenSource> source);
  std::optional<CodexTokenSource> codex_token_source() const;
  // Empty: the maker cloud answers that a sign-in is required.
  void set_maker_cloud_sender(MakerCloudSender sender);
  MakerCloudSender maker_cloud_sender() const;
  // Empty: routed requests are not followed.
  void set_request_tracking(RoutedRequestTracking tracking);
  // The tracker of one request (`kind` as RoutedRequestTracking takes it); none when nothing follows it.
  std::shared_ptr<RoutedRequestTracker> track(std::string_view kind, const HttpHeaders& headers) const;
  void set_network_probe(NetworkProbe probe);
  // Shared rather than copied: a request reads it without copying its two functions. Null: none set.
  std::shared_ptr<const NetworkProbe> network_probe() const;
  // The probe kept, made by `make` (under the lock, so concurrent starts make one) when there is none.
  NetworkProbe keep_network_probe(const std::function<NetworkProbe()>& make);

 private:
  LockedValue<std::optional<CodexTokenSource>> codex_tokens_;
  LockedValue<MakerCloudSender> maker_sender_;
  LockedValue<RoutedRequestTracking> tracking_;
  LockedValue<std::shared_ptr<const NetworkProbe>> probe_;
  const std::shared_ptr<ExtraCaFiles> ca_files_;
};

// The one the start-up kept with the application; a fresh one, with every member empty, when it kept none.
std::shared_ptr<RouteServices> route_services_of(const platform::framework::AppHandle& app);

}  // namespace tavrin::models::routing
