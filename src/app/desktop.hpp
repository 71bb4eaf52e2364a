// The desktop program: builds the application on the framework layer and runs its event loop on the
// main thread until the program exits.
#pragma once

#include "platform/framework/app.hpp"

namespace tavrin::app {

// Never returns: the event loop ends the process.
[[noreturn]] void run_desktop_app();

}  // namespace tavrin::app
