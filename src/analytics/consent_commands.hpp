// What the interface may read of the analytics client's consent and onboarding state, and the closing
// of the onboarding run. Each takes the state's lock only to copy values; no input or output under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::analytics {

struct AnalyticsState;

bool analytics_get_enabled(AnalyticsState& state);
// The consent epoch while analytics is on with full consent and the epoch is not 0.
std::optional<std::uint64_t> analytics_opt_in_epoch(AnalyticsState& state);
// The Radar scope id while analytics is on, with or without full consent.
std::optional<std::string> radar_analytics_scope(AnalyticsState& state);
// Null, or {runId, startedAtMs, isResumedRun, variants} of the stored onboarding run.
nlohmann::ordered_json analytics_get_onboarding_context(AnalyticsState& state);
// Clears the stored run, then saves the record (a failed save is logged; the run stays cleared).
void analytics_complete_onboarding(AnalyticsState& state);

}  // namespace tavrin::analytics
