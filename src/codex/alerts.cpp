#include "codex/alerts.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::codex {

namespace {

constexpr std::chrono::seconds kEventLimit{600};
constexpr std::chrono::seconds kNotificationLimit{86400};

}  // namespace

void FeatureBrokenAlerts::set_presenter(std::shared_ptr<const FeatureAlertPresenter> presenter) {
  std::lock_guard lock(presenter_mutex_);
  presenter_ = std::move(presenter);
}

std::shared_ptr<const FeatureAlertPresenter> FeatureBrokenAlerts::presenter() const {
  std::lock_guard lock(presenter_mutex_);
  return presenter_;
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

void FeatureBrokenAlerts::report(std::string_view feature, std::string_view title, std::string_view body) {
  const std::shared_ptr<const FeatureAlertPresenter> told = presenter();
  if (!told) return;
  report_at(feature, title, body, told->clock->monotonic_now());
}

void FeatureBrokenAlerts::report_at(std::string_view feature, std::string_view title, std::string_view body,
                                    SteadyTime now) {
  const std::shared_ptr<const FeatureAlertPresenter> presenter = this->presenter();
  if (!presenter) return;
  const std::string key(feature);
  const bool looking = presenter->user_is_looking && presenter->user_is_looking();
  auto translated = [&](std::string_view text) {
    return presenter->translate ? presenter->translate(text) : std::string(text);
  };
  if (looking) {
    if (!events_.allowed(kEventLimit, key, now)) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["feature"] = key;
    payload["title"] = translated(title);
    payload["body"] = translated(body);
    if (presenter->emit) presenter->emit(kFeatureBrokenEvent, payload);
  } else {
    if (!notifications_.allowed(kNotificationLimit, key, now)) return;
    if (presenter->notify) presenter->notify(translated(title), translated(body));
  }
}

void FeatureBrokenAlerts::clear(std::string_view feature) {
  const std::string key(feature);
  events_.clear(key);
  notifications_.clear(key);
}

}  // namespace tavrin::codex
