// The computer-use overlay windows: a click-through glowing frame around the monitor the agent works on,
// the status banner at the top of that monitor and, while the agent owns the desktop, the agent cursor.
// OverlayController keeps what they show in step with the presentation it is given and with the monitor
// of its target (a 400 ms tick follows the foreground window); an OverlaySurface does the window work.
// Everything but take_pending_overlay_error runs on the thread that owns the windows.
//
//   auto windows = make_x11_overlay_windows({.run_on_main_thread = post_to_main, .app_threads = app_threads});
//   (void)windows->show_computer_use_overlay(presentation);   // on the main thread
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/owned_threads.hpp"
#include "cua/presentation/banner.hpp"
#include "cua/presentation/presentation.hpp"
#include "cua/presentation/x11/overlay_art.hpp"

namespace tavrin::cua::presentation::x11 {

using cua::presentation::OverlayPhase;
using cua::presentation::OverlayPresentation;

enum class OverlayWindow { Frame, Banner };

// The desktop under the overlays, and the two windows on it.
class OverlaySurface {
 public:
  virtual ~OverlaySurface() = default;
  // Primary monitor first; the whole screen when the monitors cannot be read. Never empty.
  virtual std::vector<MonitorArea> monitors() = 0;
  // The foreground window's rectangle; none without one.
  virtual std::optional<PixelRect> foreground_window() = 0;
  virtual int dpi() = 0;
  // A hidden, click-through, topmost window that never takes focus.
  [[nodiscard]] virtual Status create_window(OverlayWindow which, PixelRect rect) = 0;
  virtual void destroy_window(OverlayWindow which) = 0;
  virtual void set_visible(OverlayWindow which, bool visible) = 0;
  virtual std::optional<PixelRect> window_rect(OverlayWindow which) = 0;
  [[nodiscard]] virtual Status set_title(OverlayWindow which, const std::string& title) = 0;
  // Moves the window to `rect` and shows the premultiplied ARGB picture with per-pixel alpha.
  [[nodiscard]] virtual Status display(OverlayWindow which, PixelRect rect, const std::vector<std::uint32_t>& argb) = 0;
  // Puts the shown windows back above everything else.
  virtual void raise_visible() = 0;
  // Replaces the system's arrow and hand pointers with the agent cursor; failures are only logged.
  virtual void swap_in_agent_cursor() = 0;
  // True when the system pointers were reloaded.
  virtual bool restore_system_cursors() = 0;
  // Why nothing can be drawn on the desktop now (its display was lost, say); none while it can.
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
};

struct OverlayOptions {
  // Where the 400 ms ticks run (the thread that owns the windows); none: the owner calls tick() itself.
  std::function<Status(std::function<void()>)> run_on_main_thread;
  std::chrono::milliseconds tick_period{400};
  // One diagnostic line, without its newline (standard error by default).
  std::function<void(const std::string&)> log_line;
  // The application's owner of threads: it joins the ticker when a tick let go of the controller's last
  // holder on the ticker's own thread. Needed with `run_on_main_thread`.
  std::shared_ptr<OwnedThreads> app_threads;
  // Starts the ticker's thread on the controller's owner of threads; none: the owner's own start.
  std::function<Status(OwnedThreads&, std::string, std::function<void(std::stop_token)>)> start_thread;
};

class OverlayController : public cua::presentation::OverlayWindows,
                          public std::enable_shared_from_this<OverlayController> {
 public:
  OverlayController(std::shared_ptr<OverlaySurface> surface, OverlayOptions options);
  ~OverlayController() override;

  [[nodiscard]] Status show_computer_use_overlay(const OverlayPresentation& presentation) override;
  void hide_computer_use_overlay() override;
  std::optional<std::string> take_pending_overlay_error() override;

  // The windows' timers: the frame follows its monitor, the banner its work area; failures are reported
  // through the pending error.
  void tick();

  // What the windows were last given, for the tray and the tests.
  struct View {
    bool exists = false;
    bool cursor_swapped = false;
    bool banner_timer = false;
    int frame_draws = 0;
    int banner_draws = 0;
  };
  View view() const;

 private:
  struct Record {
    OverlayPresentation presentation;
    bool frame = false;
    bool banner = false;
    bool cursor_swapped = false;
  };
  struct FrameCache {
    bool drawn_ok = false;
    PixelRect rect;
  };

  Status create_overlay_windows(const OverlayPresentation& presentation);
  Status present_overlay(Record& record, const OverlayPresentation& presentation, bool force);
  Status present_overlay_steps(Record& record, const OverlayPresentation& presentation, bool force);
  void close_overlay_windows(Record& record);
  Status draw_screen_frame(const PixelRect& rect);
  Status refresh_banner(const OverlayPresentation& presentation);
  Status draw_banner_now(bool stop, OverlayPhase phase, const cua::presentation::BannerMonitor& monitor);
  MonitorArea target_monitor();
  cua::presentation::BannerMonitor banner_monitor();
  void log_line(const std::string& line);
  void report_overlay_error(const std::string& message);
  void clear_pending_error();
  Status start_ticker();

  // Constant after construction.
  const std::shared_ptr<OverlaySurface> surface_;
  const OverlayOptions options_;

  // The window thread's own state.
  std::optional<Record> record_;
  std::optional<OverlayPresentation> current_;
  FrameCache frame_cache_;
  std::optional<cua::presentation::BannerCache> banner_cache_;
  bool frame_timer_ = false;
  bool banner_timer_ = false;
  int frame_draws_ = 0;
  int banner_draws_ = 0;

  // Shared with the thread that takes it.
  mutable std::mutex pending_mutex_;
  std::optional<std::string> pending_error_;  // guarded by pending_mutex_

  // The ticker: posts tick() to the window thread while the windows exist. Last, so that it stops first.
  bool ticking_ = false;
  OwnedThreads ticker_;
};

}  // namespace tavrin::cua::presentation::x11
