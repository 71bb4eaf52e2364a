// Constants the program is built with: its version, analytics environment and the pinned agent runtime.
#pragma once

#include <string>

#include "core/version.hpp"

namespace tavrin::app {

inline constexpr const char* kProductName = "Tavrin";
using ::tavrin::kAppVersion;
inline constexpr const char* kAppIdentifier = "com.tavrin.desktop";
inline constexpr const char* kAnalyticsEnvironment = "production";

// The pinned agent runtime record as JSON text: `version` and `packages` (target → SHA-256 hex), targets
// in their stored order.
std::string pinned_agent_runtime_record();

}  // namespace tavrin::app
