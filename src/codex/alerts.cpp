#include "codex/alerts.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::codex {

namespace {

constexpr std::chrono::seconds kEventLimit{600};
constexpr std::chrono::seconds kNotificationLimit{86400};

struct AlertState {
  std::mutex presenter_mutex;
  std::shared_ptr<const FeatureAlertPresenter> presenter;  // guarded by presenter_mutex
  FeatureAlertThrottle events;
  FeatureAlertThrottle notifications;
};

AlertState& alert_state() {
  static AlertState state;
  return state;
}

std::shared_ptr<const FeatureAlertPresenter> current_presenter() {
  std::lock_guard lock(alert_state().presenter_mutex);
  return alert_state().presenter;
}

}  // namespace

void set_feature_alert_presenter(std::shared_ptr<const FeatureAlertPresenter> presenter) {
  std::lock_guard lock(alert_state().presenter_mutex);
  alert_state().presenter = std::move(presenter);
}

bool FeatureAlertThrottle::allowed(std::chrono::seconds limit, const std::string& key, SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto it = told_.find(key);
  if (it != told_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < limit) return false;
  told_[key] = now;
  return true;
}

void FeatureAlertThrottle::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  told_.erase(key);
}

void report_feature_broken(std::string_view feature, std::string_view title, std::string_view body) {
  const std::shared_ptr<const FeatureAlertPresenter> presenter = current_presenter();
  if (!presenter) return;
  report_feature_broken_at(feature, title, body, presenter->clock->monotonic_now());
}

void report_feature_broken_at(std::string_view feature, std::string_view title, std::string_view body, SteadyTime now) {
  const std::shared_ptr<const FeatureAlertPresenter> presenter = current_presenter();
  if (!presenter) return;
  const std::string key(feature);
  const bool looking = presenter->user_is_looking && presenter->user_is_looking();
  auto translated = [&](std::string_view text) {
    return presenter->translate ? presenter->translate(text) : std::string(text);
  };
  if (looking) {
    if (!alert_state().events.allowed(kEventLimit, key, now)) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["feature"] = key;
    payload["title"] = translated(title);
    payload["body"] = translated(body);
    if (presenter->emit) presenter->emit(kFeatureBrokenEvent, payload);
  } else {
    if (!alert_state().notifications.allowed(kNotificationLimit, key, now)) return;
    if (presenter->notify) presenter->notify(translated(title), translated(body));
  }
}

void clear_feature_broken(std::string_view feature) {
  const std::string key(feature);
  alert_state().events.clear(key);
  alert_state().notifications.clear(key);
}

}  // namespace tavrin::codex
