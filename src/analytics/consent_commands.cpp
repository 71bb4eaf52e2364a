#include "analytics/consent_commands.hpp"

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/onboarding.hpp"

namespace tavrin::analytics {

bool analytics_get_enabled(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  return state.persisted.analytics_enabled;
}

std::optional<std::uint64_t> analytics_opt_in_epoch(AnalyticsState& state) {
  CaptureContext context;
  {
    std::lock_guard lock(state.mutex);
    context = current_capture_context(state);
  }
  if (context.analytics_enabled && context.full_consent && context.consent_epoch != 0) return context.consent_epoch;
  return std::nullopt;
}

std::optional<std::string> radar_analytics_scope(AnalyticsState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.persisted.analytics_enabled) return std::nullopt;
  return analytics_scope_id(state);
}

nlohmann::ordered_json analytics_get_onboarding_context(AnalyticsState& state) {
  std::optional<OnboardingContext> context;
  {
    std::lock_guard lock(state.mutex);
    if (state.persisted.onboarding) context = onboarding_context_of(*state.persisted.onboarding);
  }
  if (!context) return nullptr;
  return onboarding_context_value(*context);
}

void analytics_complete_onboarding(AnalyticsState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.persisted.onboarding.reset();
  }
  persist_analytics_state(state);
}

}  // namespace tavrin::analytics
