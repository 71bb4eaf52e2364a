// Who follows an agent run's model requests through the gateway. The run's owner (the agent runtime's run
// diagnostics) gives the tracking to the route services at start-up; the gateway reports each "/v1/responses" request's route,
// upstream response and milestones to the tracker it was given, and reports nothing without one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin {
class HttpHeaders;
}

namespace tavrin::models::routing {

class RoutedRequestTracker {
 public:
  virtual ~RoutedRequestTracker() = default;
  // The backend chosen and the model it serves.
  virtual void route(std::string_view provider, std::optional<std::string_view> model) = 0;
  // The upstream's status and headers arrived.
  virtual void response(std::uint16_t status, const HttpHeaders& headers, std::optional<std::string_view> model) = 0;
  // "routing_error", "transport_error", "response_failed", "completed", "response_incomplete",
  // "stream_timeout", "stream_error", "stream_ended" or "body_received".
  virtual void stage(std::string_view stage) = 0;
};

// `kind` is "approval-review" for the runtime's automatic reviewer, else "chat"; none: not followed.
using RoutedRequestTracking =
    std::function<std::shared_ptr<RoutedRequestTracker>(std::string_view kind, const HttpHeaders& headers)>;

// The stage an upstream event of a Responses body reports, if any.
std::optional<std::string_view> responses_event_stage(const nlohmann::json& event);

}  // namespace tavrin::models::routing
