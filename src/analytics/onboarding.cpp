#include "analytics/onboarding.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/capture.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;

std::uint64_t elapsed(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

// The setup-attempt bookkeeping of the three setup events; none for any other event.
std::optional<OnboardingUpdate> update_setup_attempt(OnboardingRun& run, std::string_view event, json& properties,
                                                     std::uint64_t at) {
  const bool started = event == "onboarding_setup_started";
  const bool completed = event == "onboarding_setup_completed";
  if (!started && !completed && event != "onboarding_setup_step_completed") return std::nullopt;
  OnboardingUpdate update;
  auto& attempt = run.setup_attempt;
  if (started) {
    if (attempt && !attempt->finished) return OnboardingUpdate{.drop = true};
    std::uint32_t number = 1;
    if (!attempt) {
      properties["trigger"] = run.is_resumed_run ? "resume" : "initial";
    } else {
      number = attempt->attempt_number == std::numeric_limits<std::uint32_t>::max() ? attempt->attempt_number
                                                                                      : attempt->attempt_number + 1;
      properties["trigger"] = "retry";
    }
    attempt = SetupAttempt{.attempt_number = number, .started_at_ms = at, .finished = false};
    update.changed = true;
  } else if (!attempt || attempt->finished) {
    return OnboardingUpdate{.drop = true};
  }
  properties["attempt_number"] = attempt->attempt_number;
  if (completed) {
    properties["total_duration_ms"] = elapsed(attempt->started_at_ms, at);
    attempt->finished = true;
    update.changed = true;
  }
  return update;
}

template <class T>
bool assign(T& member, T value) {
  if (member == value) return false;
  member = std::move(value);
  return true;
}

}  // namespace

std::uint64_t analytics_clock_ms(const AnalyticsState& state) { return unix_millis(state.clock->system_now()); }

OnboardingRun new_onboarding_run(std::uint64_t now_ms) {
  return OnboardingRun{.run_id = new_uuid_v4(), .started_at_ms = now_ms};
}

OnboardingUpdate update_onboarding_run(PersistedAnalytics& record, std::string_view event, json& properties,
                                       std::optional<std::uint64_t> occurred_at_ms, std::uint64_t now_ms) {
  auto& run = record.onboarding;
  const bool setup = event == "onboarding_setup_started" || event == "onboarding_setup_completed" ||
                     event == "onboarding_setup_step_completed";
  if (!run) return OnboardingUpdate{.drop = setup};
  if (!properties.is_object()) properties = json::object();
  OnboardingUpdate update;
  if (auto attempt = update_setup_attempt(*run, event, properties, occurred_at_ms.value_or(now_ms))) {
    if (attempt->drop) return *attempt;
    update = *attempt;
  }
  // Any later onboarding step reopens the stretch, so that a later quit reports again.
  if (event.starts_with("onboarding_") && event != "onboarding_abandoned" && run->abandoned_sent) {
    run->abandoned_sent = false;
    update.changed = true;
  }
  if (event == "onboarding_complete") {
    properties["total_duration_ms"] = elapsed(run->started_at_ms, now_ms);
    properties["screens_seen_count"] = run->screens_seen.size();
    properties["permissions_granted_count"] = run->permissions_granted_count;
    properties["extension_added"] = run->extension_added;
    if (run->persona) properties["persona"] = *run->persona;
  } else if (event == "onboarding_screen_viewed") {
    if (auto screen = properties.find("screen_id"); screen != properties.end() && screen->is_string()) {
      const std::string id = screen->get<std::string>();
      if (std::ranges::find(run->screens_seen, id) == run->screens_seen.end()) {
        run->screens_seen.push_back(id);
        update.changed = true;
      }
      update.changed |= assign(run->last_screen_id, std::optional<std::string>(id));
    }
  } else if (event == "onboarding_persona_selected") {
    if (auto persona = properties.find("persona"); persona != properties.end() && persona->is_string()) {
      update.changed |= assign(run->persona, std::optional<std::string>(persona->get<std::string>()));
    }
  } else if (event == "onboarding_extension_result") {
    const auto outcome = properties.find("outcome");
    const bool added = outcome != properties.end() && outcome->is_string() && *outcome == "added";
    update.changed |= assign(run->extension_added, added);
  } else if (event == "onboarding_permissions_continued") {
    auto grants = properties.find("grants_count");
    if (grants != properties.end() && grants->is_number_integer() &&
        (grants->is_number_unsigned() || grants->get<std::int64_t>() >= 0)) {
      const std::uint64_t count = grants->get<std::uint64_t>();
      update.changed |= assign(run->permissions_granted_count, static_cast<std::uint8_t>(std::min<std::uint64_t>(count, 2)));
    }
  }
  return update;
}

void capture_onboarding_abandoned(AnalyticsState& state) {
  json properties;
  {
    std::lock_guard lock(state.mutex);
    auto& run = state.persisted.onboarding;
    if (!run || run->abandoned_sent) return;
    run->abandoned_sent = true;
    properties = {{"last_screen_id", run->last_screen_id.value_or("unknown")},
                  {"reason", "app_quit"},
                  {"ms_since_started", elapsed(run->started_at_ms, analytics_clock_ms(state))},
                  {"screens_seen_count", run->screens_seen.size()}};
  }
  persist_analytics_state(state);
  record_analytics_event(state, "onboarding_abandoned", std::move(properties));
}

OnboardingContext onboarding_context_of(const OnboardingRun& run) {
  return {.run_id = run.run_id, .started_at_ms = run.started_at_ms, .is_resumed_run = run.is_resumed_run,
          .variants = run.variants};
}

nlohmann::ordered_json onboarding_context_value(const OnboardingContext& context) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["runId"] = context.run_id;
  value["startedAtMs"] = context.started_at_ms;
  value["isResumedRun"] = context.is_resumed_run;
  value["variants"] = nlohmann::ordered_json::object();
  for (const auto& [flag, variant] : context.variants) value["variants"][flag] = variant;
  return value;
}

}  // namespace tavrin::analytics
