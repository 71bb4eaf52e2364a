// The onboarding run's bookkeeping: what each recorded onboarding event changes in the run kept in
// analytics.json (setup attempts and their numbers, screens seen, persona, permissions, extension), the
// once-per-stretch abandonment report at quit, and the run's context as the interface reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "analytics/analytics.hpp"

namespace tavrin::analytics {

// The state's clock in epoch milliseconds; 0 before 1970.
std::uint64_t analytics_clock_ms(const AnalyticsState& state);

// A run made now: a new random id, nothing seen yet.
OnboardingRun new_onboarding_run(std::uint64_t now_ms);

struct OnboardingUpdate {
  bool drop = false;     // the event is not sent (a setup event outside its attempt)
  bool changed = false;  // the record must be saved
};
// What `event` with `properties` does to the record's run, with the state's lock held: setup events get
// their `attempt_number` (and `trigger`, `total_duration_ms`) written into `properties`, replacing the
// caller's; `onboarding_complete` gets the run's totals. `occurred_at_ms` times the setup events (else
// `now_ms`).
OnboardingUpdate update_onboarding_run(PersistedAnalytics& record, std::string_view event, nlohmann::json& properties,
                                       std::optional<std::uint64_t> occurred_at_ms, std::uint64_t now_ms);

// At quit: "onboarding_abandoned" for an open run, once until the next onboarding event; the lock not held.
void capture_onboarding_abandoned(AnalyticsState& state);

struct OnboardingContext {
  std::string run_id{};
  std::uint64_t started_at_ms = 0;
  bool is_resumed_run = false;
  std::map<std::string, std::string> variants{};

  friend bool operator==(const OnboardingContext&, const OnboardingContext&) = default;
};
OnboardingContext onboarding_context_of(const OnboardingRun& run);
// {"runId", "startedAtMs", "isResumedRun", "variants"}.
nlohmann::ordered_json onboarding_context_value(const OnboardingContext& context);

}  // namespace tavrin::analytics
