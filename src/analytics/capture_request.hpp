// The interface's analytics event as the capture command takes it: {"event", "occurredAtMs"?,
// "onboardingRunId"?, "properties"?}. Unknown keys are ignored; a missing `properties` is an empty
// object, while an explicit null is refused like any other value that is not an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavrin::analytics {

struct CaptureRequest {
  std::string event{};
  std::optional<std::uint64_t> occurred_at_ms{};
  std::optional<std::string> onboarding_run_id{};
  // Keys in ascending byte order, as the allowlist reads them.
  nlohmann::json properties = nlohmann::json::object();
};

// "missing field `event`", or the type found against the type expected.
[[nodiscard]] Result<CaptureRequest> decode_capture_request(const nlohmann::json& value);

}  // namespace tavrin::analytics
