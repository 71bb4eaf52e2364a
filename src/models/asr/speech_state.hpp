// What speech recognition keeps between the calls of one application: the gate that lets one
// transcription at a time reach the local servers, the count of live dictation sessions and the meeting
// transcription's wish (either keeps the speech server wanted), and the interface's "feature broke"
// alert. The desktop keeps one with the application and hands it to the routing state; a test makes its
// own.
//
//   auto speech = std::make_shared<SpeechState>();
//   auto permit = co_await speech->transcription_gate().lock();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/async_mutex.hpp"

namespace tavrin::platform::framework {
class AppHandle;
}

namespace tavrin::models::asr {

// The throttled "feature broke" alert of the interface; registered by its owner at start-up. Without
// one the alerts are dropped.
struct FeatureAlerts {
  std::function<void(std::string_view key, std::string_view title, std::string_view body)> report;
  std::function<bool(std::string_view key)> clear;
};

class SpeechState {
 public:
  // One transcription at a time: the local servers decode one request at a time.
  AsyncMutex& transcription_gate() { return gate_; }
  // Raised and lowered by each dictation session over its life.
  std::atomic<std::uint32_t>& dictation_sessions() { return dictation_sessions_; }
  // Set by the start of meeting transcription, cleared by its stop.
  std::atomic<bool>& meeting_transcription_wanted() { return meeting_wanted_; }
  // How often meeting transcription was switched off so far: a switch-on that began before the latest
  // switch-off must not take effect after it.
  std::uint64_t meeting_switch_offs() const;
  // Clears the wish and counts the switch-off.
  void switch_meeting_transcription_off();
  // Sets the wish unless meeting transcription was switched off since `switch_offs` was read; whether
  // it was set.
  bool switch_meeting_transcription_on(std::uint64_t switch_offs);

  void set_feature_alerts(FeatureAlerts alerts);
  // Through the alerts set last (called outside the lock); nothing without them.
  void report_feature_broken(std::string_view key, std::string_view title, std::string_view body) const;
  void clear_feature_broken(std::string_view key) const;

 private:
  AsyncMutex gate_;
  std::atomic<std::uint32_t> dictation_sessions_{0};
  std::atomic<bool> meeting_wanted_{false};
  mutable std::mutex meeting_mutex_;  // orders the switch-offs with the switch-ons
  std::uint64_t meeting_switch_offs_ = 0;  // guarded by meeting_mutex_
  mutable std::mutex mutex_;  // guards alerts_
  FeatureAlerts alerts_;

  FeatureAlerts alerts() const;
};

// The one kept with the application; a fresh one when it keeps none.
std::shared_ptr<SpeechState> speech_state_of(const platform::framework::AppHandle& app);

}  // namespace tavrin::models::asr
