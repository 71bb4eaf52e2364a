#include "models/asr/speech_state.hpp"

#include "platform/framework/app.hpp"

namespace tavrin::models::asr {

FeatureAlerts SpeechState::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

void SpeechState::report_feature_broken(std::string_view key, std::string_view title, std::string_view body) const {
  if (const FeatureAlerts held = alerts(); held.report) held.report(key, title, body);
}

void SpeechState::clear_feature_broken(std::string_view key) const {
  if (const FeatureAlerts held = alerts(); held.clear) (void)held.clear(key);
}

void SpeechState::set_feature_alerts(FeatureAlerts alerts) {
  std::lock_guard lock(mutex_);
  alerts_ = std::move(alerts);
}

std::uint64_t SpeechState::meeting_switch_offs() const {
  std::lock_guard lock(meeting_mutex_);
  return meeting_switch_offs_;
}

void SpeechState::switch_meeting_transcription_off() {
  std::lock_guard lock(meeting_mutex_);
  ++meeting_switch_offs_;
  meeting_wanted_.store(false);
}

bool SpeechState::switch_meeting_transcription_on(std::uint64_t switch_offs) {
  std::lock_guard lock(meeting_mutex_);
  if (meeting_switch_offs_ != switch_offs) return false;
  meeting_wanted_.store(true);
  return true;
}

std::shared_ptr<SpeechState> speech_state_of(const platform::framework::AppHandle& app) {
  if (auto kept = app.try_state<SpeechState>()) return kept;
  return std::make_shared<SpeechState>();
}

}  // namespace tavrin::models::asr
