// Where a store or service sends the product-analytics events it raises. The application owns the one
// that reaches the analytics client and hands it to the emitters in their services records; a test hands
// in one that records. An emitter without a sink raises nothing.
//
//   services.analytics->capture("tool_called", {{"tool", name}});
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::database::app {

struct CaptureContext;

class AnalyticsSink {
 public:
  virtual ~AnalyticsSink() = default;

  // One event, stamped with the context current when it is delivered. Never fails and never blocks for long.
  virtual void capture(std::string name, nlohmann::json properties) = 0;
  // The context events are stamped with now; none while analytics is not running.
  virtual std::optional<CaptureContext> capture_context() = 0;
  // An event of an operation that began under `started`: delivered only while that context is still the
  // current one (same device, account and consent); a refusal is logged, never returned.
  virtual void capture_under(std::string name, nlohmann::json properties, const CaptureContext& started) = 0;
};

}  // namespace tavrin::database::app
