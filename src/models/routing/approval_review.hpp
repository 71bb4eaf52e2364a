// Where an automatic approval review goes: exactly the model the user selected for reviews, or a
// refusal that tells the user what to change. Reviews never fall back.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/providers/registry.hpp"
#include "models/routing/strategy.hpp"

namespace tavrin::models::routing {

struct RouteContext;

inline constexpr std::string_view kApprovalReviewSettingsRestored =
    "Approval-review routing settings were restored to defaults. Save the selected provider or strategy "
    "settings to confirm them, or restart Tavrin.";

// A strategy target takes the strategy's strong target; refusals are one of seven sentences.
[[nodiscard]] Result<TargetRef> resolve_approval_review_target(std::string_view target_text,
                                                               const RouteContext& inputs);

// Whether the settings that decide a review of `model_text` are restored defaults not yet confirmed.
bool approval_review_settings_restored(std::string_view model_text,
                                       const std::vector<ComplexityStrategy>& strategies,
                                       const providers::ProviderIdSet& provider_ids,
                                       const StrategyNotice& strategy_notice);

}  // namespace tavrin::models::routing
