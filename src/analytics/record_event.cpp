#include "analytics/record_event.hpp"

#include <mutex>
#include <utility>

#include "analytics/analytics.hpp"
#include "analytics/onboarding.hpp"
#include "core/log.hpp"

namespace tavrin::analytics {

void record_analytics_event(AnalyticsState& state, std::string_view name, nlohmann::json properties,
                            std::optional<std::uint64_t> occurred_at_ms, std::optional<std::string> run_id,
                            std::optional<std::uint64_t> expected_epoch) {
  if (!properties.is_object()) return;
  CaptureContext context;
  std::optional<OnboardingRun> run;
  {
    std::lock_guard lock(state.mutex);
    PersistedAnalytics& record = state.persisted;
    if (run_id && (!record.onboarding || record.onboarding->run_id != *run_id)) return;
    const OnboardingUpdate update =
        update_onboarding_run(record, name, properties, occurred_at_ms, analytics_clock_ms());
    if (update.drop) return;
    if (update.changed) {
      if (auto saved = save_analytics_state(state.path, record); !saved) {
        log_warn("analytics", "failed to persist state: {}", saved.error().what());
      }
    }
    if (!record.analytics_enabled) return;
    context = current_capture_context(state);
    if (expected_epoch && *expected_epoch != context.consent_epoch) return;
    run = record.onboarding;
  }
  properties["consent_state"] = context.full_consent ? "full" : "essential";
  if (name.starts_with("onboarding_") && run) {
    properties["onboarding_run_id"] = run->run_id;
    properties["is_resumed_run"] = run->is_resumed_run;
    for (const auto& [flag, variant] : run->variants) properties["$feature/" + flag] = variant;
  }
  if (auto sent = capture_with_context(state, name, std::move(properties), context); !sent) {
    log_warn("analytics", "dropped event: {}", sent.error().what());
  }
}

}  // namespace tavrin::analytics
