// The recording's stop pill on an X server: an override-redirect window that takes the pointer (unlike
// the click-through overlays), shaped to the pill where no compositor blends it, on a connection and a
// thread of its own. The pill's placement and its click or drag come from StopOverlay.
//
//   auto pill = open_x11_stop_overlay({}, stop_requested, stopped);  // a click raises stop_requested
//   stopped->store(true);                                             // the window goes within `watch`
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"

namespace tavrin::cua::presentation::x11 {

struct StopOverlayWindowOptions {
  // Empty: $DISPLAY.
  std::string display;
  // How often the pill follows the foreground window's monitor.
  std::chrono::milliseconds tick{400};
  // The longest the window thread sleeps between looks at `stopped` (the recording's click watcher).
  std::chrono::milliseconds watch{150};
  // The ticks are due on it.
  std::shared_ptr<const tavrin::Clock> clock = shared_real_clock();
};

using StopOverlayFlag = std::shared_ptr<std::atomic<bool>>;

// The window and its thread. Shown until `stopped` rises or the object goes (which waits for the thread).
class StopOverlayWindow {
 public:
  StopOverlayWindow(StopOverlayWindowOptions options, StopOverlayFlag stop_requested, StopOverlayFlag stopped);
  ~StopOverlayWindow();
  StopOverlayWindow(const StopOverlayWindow&) = delete;
  StopOverlayWindow& operator=(const StopOverlayWindow&) = delete;

  // True once the window thread has finished (the window is gone, or could not be made).
  bool finished() const { return finished_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// A click on the pill raises `stop_requested`; a failure to make the window is one line on standard error
// (the recording is then stopped by its hotkey only).
std::unique_ptr<StopOverlayWindow> open_x11_stop_overlay(StopOverlayWindowOptions options,
                                                         StopOverlayFlag stop_requested, StopOverlayFlag stopped);

}  // namespace tavrin::cua::presentation::x11
