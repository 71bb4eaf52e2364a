// Tells the user once that a background feature stopped working (the chat runtime, transcription):
// inside the app when they are looking at it, as a desktop notification when not, each way throttled
// per feature so repeated failures do not repeat the alert.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"

namespace tavrin::codex {

inline constexpr std::string_view kChatRuntimeFeature = "chat-runtime";
inline constexpr std::string_view kChatRuntimeTitle = "Tavrin chat is unavailable";
inline constexpr std::string_view kChatRuntimeBody =
    "The Codex runtime is not responding. Open Settings → System Status to check the runtime and reinstall it "
    "if needed.";
inline constexpr std::string_view kFeatureBrokenEvent = "status:feature-broken";

// How the desktop program shows an alert; registered once the application exists.
struct FeatureAlertPresenter {
  // The main window exists, is visible, not minimised and has the focus.
  std::function<bool()> user_is_looking;
  // Sends an interface event to the web interface; failures are dropped.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<void(std::string_view title, std::string_view body)> notify;
  // English in, the interface language out.
  std::function<std::string(std::string_view)> translate;
  // What the repeat limits of reports are counted on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

using SteadyTime = std::chrono::steady_clock::time_point;

class FeatureAlertThrottle {
 public:
  // True (and remembers `now`) unless the key was told fewer than `limit` whole seconds ago.
  bool allowed(std::chrono::seconds limit, const std::string& key, SteadyTime now);
  void clear(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, SteadyTime> told_;  // guarded by mutex_
};

inline bool feature_alert_allowed(FeatureAlertThrottle& throttle, std::chrono::seconds limit, const std::string& key,
                                  SteadyTime now) {
  return throttle.allowed(limit, key, now);
}

// The application's feature alerts: the presenter start-up installs and what each way of telling has told.
class FeatureBrokenAlerts {
 public:
  // Installs (or with null removes) the presenter; until one is installed reports do nothing.
  void set_presenter(std::shared_ptr<const FeatureAlertPresenter> presenter);

  // Texts in English; never fails.
  void report(std::string_view feature, std::string_view title, std::string_view body);
  // As above at a given monotonic time (tests).
  void report_at(std::string_view feature, std::string_view title, std::string_view body, SteadyTime now);
  void clear(std::string_view feature);

 private:
  std::shared_ptr<const FeatureAlertPresenter> presenter() const;

  mutable std::mutex presenter_mutex_;
  std::shared_ptr<const FeatureAlertPresenter> presenter_;  // guarded by presenter_mutex_
  FeatureAlertThrottle events_;
  FeatureAlertThrottle notifications_;
};

}  // namespace tavrin::codex
