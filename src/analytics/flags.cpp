#include "analytics/flags.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/capture.hpp"

namespace tavrin::analytics {

Task<Result<OnboardingContext>> begin_onboarding_run(std::shared_ptr<AnalyticsState> state) {
  auto consent = co_await state->consent_lock.lock();
  {
    auto flag = co_await state->shutdown_lock.lock();
    if (state->shut_down) co_return fail("analytics is shutting down");
  }
  OnboardingContext context;
  bool evaluate = false;
  {
    std::lock_guard lock(state->mutex);
    auto& run = state->persisted.onboarding;
    if (!run) run = new_onboarding_run(analytics_clock_ms(*state));
    context = onboarding_context_of(*run);
    evaluate = !run->flags_evaluated && state->persisted.analytics_enabled;
  }
  // A new run reaches the file before the query starts.
  persist_analytics_state(*state);
  if (!state->client || !evaluate) co_return context;

  std::string distinct_id;
  {
    std::lock_guard lock(state->mutex);
    const CaptureContext current = current_capture_context(*state);
    distinct_id = current.account_id.value_or(current.device_id);
  }
  std::vector<std::string> keys(std::begin(kOnboardingFlags), std::end(kOnboardingFlags));
  Task<Result<FlagValues>> query = state->client->query_flags(std::move(distinct_id), keys);
  auto answer = co_await std::move(query);
  if (answer) {
    std::vector<std::pair<std::string, std::string>> exposed;
    {
      std::lock_guard lock(state->mutex);
      auto& run = state->persisted.onboarding;
      // Replaced or completed while the query ran: the answer belongs to no run.
      if (!run || run->run_id != context.run_id) co_return context;
      run->flags_evaluated = true;
      for (const auto& key : keys) {
        auto value = answer->find(key);
        if (value == answer->end()) continue;
        std::string text = value->second.is_boolean() ? (value->second.get<bool>() ? "true" : "false")
                                                      : value->second.get<std::string>();
        run->variants[key] = text;
        exposed.emplace_back(key, std::move(text));
      }
    }
    persist_analytics_state(*state);
    for (const auto& [key, variant] : exposed) {
      record_analytics_event(*state, "$feature_flag_called",
                             {{"$feature_flag", key}, {"$feature_flag_response", variant}});
      record_analytics_event(*state, "onboarding_experiment_exposed", {{"experiment_key", key}, {"variant", variant}});
    }
  }
  {
    std::lock_guard lock(state->mutex);
    const auto& run = state->persisted.onboarding;
    if (run && run->run_id == context.run_id) context = onboarding_context_of(*run);
  }
  co_return context;
}

}  // namespace tavrin::analytics
