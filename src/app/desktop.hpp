// The desktop program: builds the application on the framework layer and runs its event loop on the
// main thread until the program exits.
#pragma once

#include <optional>
#include <string>

#include "platform/framework/app.hpp"

namespace tavrin::app {

// The main window's content-security policy; the artifact preview server's origin, when it started, may be
// framed besides the app's own pages.
std::string content_security_policy(const std::optional<std::string>& preview_origin);

// Never returns: the event loop ends the process.
[[noreturn]] void run_desktop_app();

}  // namespace tavrin::app
