// The presentation's ties to the desktop framework: its main thread, its global-shortcut facility (the
// Escape key) and its notifications. The desktop shell builds the host with these, adds the broker and
// the overlay windows, and registers the state as managed state before any command or shortcut can
// reach it.
#pragma once

#include <functional>
#include <memory>

#include "cua/presentation/presentation.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::cua::presentation {

// Queues work for the framework's main thread while the application lives.
std::function<Status(std::function<void()>)> main_thread_runner(const platform::framework::AppHandle& app);

// "Escape" through the framework's GlobalShortcuts, looked up at each use: the global-shortcut plugin
// registers them while the application is built, which may be after this is made.
std::shared_ptr<StopShortcutFacility> framework_escape_shortcut(const platform::framework::AppHandle& app);

// The host's framework parts; broker and windows are the caller's.
PresentationHost framework_presentation_host(const platform::framework::AppHandle& app,
                                             std::shared_ptr<PresentationBroker> broker,
                                             std::shared_ptr<OverlayWindows> windows);

// The handler given to the global-shortcut plugin: Escape without modifiers, pressed, stops computer use.
void on_global_shortcut(const platform::framework::AppHandle& app, const platform::framework::Shortcut& shortcut,
                        platform::framework::ShortcutState state);

}  // namespace tavrin::cua::presentation
