// The computer-use overlays on an X server: override-redirect windows of the 32-bit ARGB visual with an
// empty input shape, so every click reaches the window below; where no compositor blends them, the frame
// is reduced to its 2 px band and the banner to its pill's shape. The agent cursor replaces the named
// arrow and hand pointers of every client (XFixes) and the root window's pointer.
//
//   auto windows = make_x11_overlay_windows({}, {.run_on_main_thread = post}, cursor_swap_marker_path);
//   ClickRipples ripples({});  ripples.show(x, y);   // after a click, from any thread
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "cua/presentation/x11/overlay_windows.hpp"

namespace tavrin::cua::presentation::x11 {

using CursorMarker = std::function<std::optional<std::filesystem::path>()>;

// `display` empty: $DISPLAY. The connection opens at the first window, on the thread that owns them.
std::shared_ptr<OverlayController> make_x11_overlay_windows(std::string display, OverlayOptions options,
                                                            CursorMarker cursor_marker);
// The X side alone, for tests that drive the controller by hand.
std::shared_ptr<OverlaySurface> x11_overlay_surface(std::string display, CursorMarker cursor_marker,
                                                    std::function<void(const std::string&)> log_line = {});

// Start-up repair: when the marker says a run ended with the agent cursor installed, the system pointers
// are reloaded (and the marker removed). True when nothing was left to repair or the repair worked.
bool repair_agent_cursor(const std::string& display, const CursorMarker& cursor_marker);

// Expanding rings at the screen points of clicks. One thread of its own draws them all on one
// connection, opened at the first ring and kept until the object goes, which takes the rings still
// showing down with it.
class ClickRipples {
 public:
  // `display` empty: $DISPLAY. Each frame of a ring shows for `frame_time` (tests slow it down), measured
  // on `clock`.
  explicit ClickRipples(std::string display, std::chrono::milliseconds frame_time = std::chrono::milliseconds(26),
                        std::shared_ptr<const tavrin::Clock> clock = shared_real_clock());
  ~ClickRipples();
  ClickRipples(const ClickRipples&) = delete;
  ClickRipples& operator=(const ClickRipples&) = delete;

  // Returns at once; from any thread.
  void show(int x, int y);

 private:
  struct Rings;
  std::unique_ptr<Rings> rings_;
};

}  // namespace tavrin::cua::presentation::x11
