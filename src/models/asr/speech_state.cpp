#include "models/asr/speech_state.hpp"

#include "platform/framework/app.hpp"

namespace tavrin::models::asr {

void SpeechState::set_feature_alerts(FeatureAlerts alerts) {
  std::lock_guard lock(mutex_);
  alerts_ = std::move(alerts);
}

FeatureAlerts SpeechState::feature_alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::shared_ptr<SpeechState> speech_state_of(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<SpeechState>()) return kept;
  return std::make_shared<SpeechState>();
}

}  // namespace tavrin::models::asr
