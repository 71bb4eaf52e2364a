#include "models/routing/request_tracking.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/http_server.hpp"

namespace tavrin::models::routing {

namespace {

std::mutex g_tracking_mutex;
RoutedRequestTracking g_tracking;  // guarded by g_tracking_mutex

}  // namespace

void set_routed_request_tracking(RoutedRequestTracking tracking) {
  std::lock_guard lock(g_tracking_mutex);
  g_tracking = std::move(tracking);
}

std::shared_ptr<RoutedRequestTracker> track_routed_request(std::string_view kind, const HttpHeaders& headers) {
  RoutedRequestTracking tracking;
  {
    std::lock_guard lock(g_tracking_mutex);
    tracking = g_tracking;
  }
  return tracking ? tracking(kind, headers) : nullptr;
}

std::optional<std::string_view> responses_event_stage(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("type");
  if (type != event.end() && type->is_string()) {
    const auto& name = type->get_ref<const std::string&>();
    if (name == "error" || name == "response.failed") return "response_failed";
    if (name == "response.completed") return "completed";
    if (name == "response.incomplete") return "response_incomplete";
  }
  auto error = event.find("error");
  if (error != event.end() && !error->is_null()) return "response_failed";
  return std::nullopt;
}

}  // namespace tavrin::models::routing
