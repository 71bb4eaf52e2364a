// How the desktop program tells the user that a background feature stopped working: an interface event
// while they look at the main window, a desktop notification while they do not.
#pragma once

#include <memory>

#include "codex/alerts.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// The main window "main" is looked at when it is visible, not minimised and focused; a state that cannot
// be read counts as not visible, not minimised and not focused.
bool user_is_looking_at(const platform::framework::AppHandle& app);

std::shared_ptr<const codex::FeatureAlertPresenter> feature_alert_presenter(platform::framework::AppHandle app);

}  // namespace tavrin::app
