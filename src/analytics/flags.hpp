// The onboarding experiment: the run opened (or continued) for the interface, its flag asked of the
// analytics service once per run while analytics is on, the answer kept with the run and its exposure
// reported.
#pragma once

#include <memory>

#include "analytics/onboarding.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tavrin::analytics {

// The flags evaluated for an onboarding run, in this order.
inline constexpr const char* kOnboardingFlags[] = {"onboarding-flow"};

// Holds the consent lock for the whole call, the flag query included (which the client bounds by its
// consent wait). Fails only with "analytics is shutting down". A failed query leaves the run unevaluated
// so that the next call asks again; an answer that arrives after the run was replaced is dropped.
Task<Result<OnboardingContext>> begin_onboarding_run(std::shared_ptr<AnalyticsState> state);

}  // namespace tavrin::analytics
