#include "app/feature_alerts.hpp"

#include <nlohmann/json.hpp>

#include "app/tray.hpp"
#include "platform/framework/window.hpp"

namespace tavrin::app {

bool user_is_looking_at(const platform::framework::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  if (!window->is_visible().value_or(false)) return false;
  if (window->is_minimized().value_or(false)) return false;
  return window->is_focused().value_or(false);
}

std::shared_ptr<const codex::FeatureAlertPresenter> feature_alert_presenter(platform::framework::AppHandle app) {
  auto presenter = std::make_shared<codex::FeatureAlertPresenter>();
  presenter->user_is_looking = [app] { return user_is_looking_at(app); };
  presenter->emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
    ignore_error(app.emit(event, payload), "no listener is no fault");
  };
  presenter->notify = [app](std::string_view title, std::string_view body) {
    show_desktop_notification(app, title, body);
  };
  presenter->translate = [](std::string_view english) { return translate(english); };
  return presenter;
}

}  // namespace tavrin::app
