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
  // Held weakly: the presenter is kept in the application's own state.
  auto presenter = std::make_shared<codex::FeatureAlertPresenter>();
  const std::weak_ptr<platform::framework::detail::AppCore> weak = app.core();
  presenter->user_is_looking = [weak] {
    auto core = weak.lock();
    return core && user_is_looking_at(platform::framework::AppHandle(std::move(core)));
  };
  presenter->emit = [weak](std::string_view event, const nlohmann::ordered_json& payload) {
    auto core = weak.lock();
    if (!core) return;
    ignore_error(platform::framework::AppHandle(std::move(core)).emit(event, payload), "no listener is no fault");
  };
  presenter->notify = [weak](std::string_view title, std::string_view body) {
    auto core = weak.lock();
    if (core) show_desktop_notification(platform::framework::AppHandle(std::move(core)), title, body);
  };
  presenter->translate = [locale = ui_locale_of(app)](std::string_view english) {
    return accounts::translate_for_locale(locale->effective(), english);
  };
  return presenter;
}

}  // namespace tavrin::app
