// The desktop program: builds the application on the framework layer and runs its event loop on the
// main thread until the program exits.
#pragma once

#include "platform/framework/app.hpp"

namespace tavrin::app {

// Never returns: the event loop ends the process.
[[noreturn]] void run_desktop_app();

// The command handler while only the window commands exist: answers the zoom commands and reports
// every other name as not handled.
bool serve_window_zoom_commands(const platform::framework::AppHandle& app, platform::framework::Invoke& invoke);

}  // namespace tavrin::app
