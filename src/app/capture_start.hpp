// Starting Time machine capture from the application's state, as the tray and start_recall_capture do:
// the capture context is built from the memory runtime (its timeline write queue), the account's
// timeline data folder, the capture pause and this desktop's X display.
#pragma once

#include "platform/framework/app.hpp"

namespace tavrin::app {

// Starts capture when the memory runtime is up (nothing starts before it) and answers whether it did;
// a timed pause found set gets its watcher.
bool start_recall_capture_in(const platform::framework::AppHandle& app);
// Clears capture_active and lifts a pause.
void stop_recall_capture_in(const platform::framework::AppHandle& app);

}  // namespace tavrin::app
