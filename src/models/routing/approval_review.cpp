#include "models/routing/approval_review.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "models/chat_models.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/local_chat.hpp"

namespace tavrin::models::routing {
namespace {

using providers::ProviderKind;
using providers::ProviderIdSet;

}  // namespace

Result<TargetRef> resolve_approval_review_target(std::string_view target_text, const RouteContext& inputs) {
  TargetRef target;
  auto parsed = parse_routing_target(target_text);
  if (auto* strategy = std::get_if<StrategyTarget>(&parsed)) {
    auto it = std::find_if(inputs.strategies->begin(), inputs.strategies->end(),
                           [&](const auto& s) { return s.id == strategy->id; });
    if (it == inputs.strategies->end()) {
      return fail("The selected approval-review strategy is unavailable. Choose a model or switch to Ask for approval.");
    }
    target = it->strong;
  } else {
    const auto& model = std::get<ModelTarget>(parsed);
    target = TargetRef{model.provider_id, model.model_id};
  }

  if (trim_unicode_space(target.provider_id).empty() || trim_unicode_space(target.model_id).empty()) {
    return fail("The selected approval-review model is incomplete. Choose a model or switch to Ask for approval.");
  }
  auto record = std::find_if(inputs.providers->begin(), inputs.providers->end(),
                             [&](const auto& p) { return p.id == target.provider_id; });
  if (record == inputs.providers->end()) {
    return fail("The selected approval-review provider is unavailable. Restore it or switch to Ask for approval.");
  }
  if (record->kind != ProviderKind::local) {
    if (record->id == kLocalProviderId) {
      return fail("The on-device approval-review provider is misconfigured. Switch to Ask for approval.");
    }
    return target;
  }
  if (record->id != kLocalProviderId || !inputs.local_chat_enabled) {
    return fail(
        "The selected on-device approval reviewer is unavailable. Enable On-device AI or switch to Ask for approval.");
  }
  auto model = builtin_chat_model(target.model_id);
  if (!model) {
    return fail(
        "The selected on-device approval-review model is unknown. Choose an installed model or switch to Ask for "
        "approval.");
  }
  if (model->id != inputs.local_model_id) {
    return fail(
        "The selected on-device approval-review model cannot be served. Activate it or switch to Ask for approval.");
  }
  return target;
}

bool approval_review_settings_restored(std::string_view model_text, const std::vector<ComplexityStrategy>& strategies,
                                       const ProviderIdSet& provider_ids, const StrategyNotice& strategy_notice) {
  auto parsed = parse_routing_target(model_text);
  std::string provider_id;
  if (auto* strategy = std::get_if<StrategyTarget>(&parsed)) {
    if (strategy_notice.kind == StrategyNotice::Kind::config_fallback) return true;
    if (strategy_notice.kind == StrategyNotice::Kind::presets_restored &&
        std::find(strategy_notice.preset_ids.begin(), strategy_notice.preset_ids.end(), strategy->id) !=
            strategy_notice.preset_ids.end()) {
      return true;
    }
    auto it = std::find_if(strategies.begin(), strategies.end(), [&](const auto& s) { return s.id == strategy->id; });
    if (it == strategies.end()) return false;
    provider_id = it->strong.provider_id;
  } else {
    provider_id = std::get<ModelTarget>(parsed).provider_id;
  }
  return provider_ids.names(provider_id);
}

}  // namespace tavrin::models::routing
