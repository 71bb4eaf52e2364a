// Starting Time machine capture from the application's state, as the tray and start_recall_capture do:
// the capture context is built from the memory runtime (its timeline write queue), the account's
// timeline data folder, the capture pause and this desktop's X display.
#pragma once

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// Starts capture when the memory runtime is up (nothing starts before it) and the desktop has something to
// capture (an X display or a sound server); otherwise fails with the reason, said for the user, and
// capture stays off. A timed pause found set gets its watcher.
[[nodiscard]] Status start_recall_capture_in(const platform::framework::AppHandle& app);
// Clears capture_active and lifts a pause.
void stop_recall_capture_in(const platform::framework::AppHandle& app);

}  // namespace tavrin::app
