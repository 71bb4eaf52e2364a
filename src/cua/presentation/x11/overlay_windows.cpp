#include "cua/presentation/x11/overlay_windows.hpp"

#include <cstdio>

#include "core/log.hpp"

namespace tavrin::cua::presentation::x11 {

namespace {

bool differ_in_point(const OverlayPresentation& before, const OverlayPresentation& after) {
  if (before.point.has_value() != after.point.has_value()) return true;
  return before.point && (before.point->x != after.point->x || before.point->y != after.point->y);
}

bool frame_visible(const OverlayPresentation& p) {
  if (p.phase == OverlayPhase::Hidden) return false;
  return p.phase != OverlayPhase::ActionPending || p.desktop_owned;
}

}  // namespace

OverlayController::OverlayController(std::shared_ptr<OverlaySurface> surface, OverlayOptions options)
    : surface_(std::move(surface)), options_(std::move(options)), ticker_(options_.app_threads) {}

// The ticker is stopped and joined by its owner, a member; one whose tick let go of the last holder on
// the ticker's own thread goes to the application's owner.
OverlayController::~OverlayController() = default;

Status OverlayController::show_computer_use_overlay(const OverlayPresentation& presentation) {
  if (!record_) return create_overlay_windows(presentation);
  return present_overlay(*record_, presentation, false);
}

void OverlayController::hide_computer_use_overlay() {
  if (!record_) return;
  Record record = std::move(*record_);
  record_.reset();
  close_overlay_windows(record);
  // Nothing is left to follow: the ticker stops, and the quit, which hides the windows, finds none.
  ticking_ = false;
  ticker_.stop_all();
}

std::optional<std::string> OverlayController::take_pending_overlay_error() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_error_, std::nullopt);
}

void OverlayController::log_line(const std::string& line) {
  if (options_.log_line) {
    options_.log_line(line);
  } else {
    print_stderr_line(line);
  }
}

void OverlayController::report_overlay_error(const std::string& message) {
  log_line("[cua] " + message);
  std::lock_guard lock(pending_mutex_);
  pending_error_ = message;
}

void OverlayController::clear_pending_error() {
  std::lock_guard lock(pending_mutex_);
  pending_error_.reset();
}

MonitorArea OverlayController::target_monitor() {
  const std::vector<MonitorArea> monitors = surface_->monitors();
  if (current_ && current_->point) {
    return monitor_nearest_point(monitors, round_to_pixel(current_->point->x), round_to_pixel(current_->point->y));
  }
  if (auto foreground = surface_->foreground_window()) return monitor_nearest_rect(monitors, *foreground);
  return monitors.front();
}

cua::presentation::BannerMonitor OverlayController::banner_monitor() {
  const int dpi = surface_->dpi();
  return {target_monitor().work, dpi > 0 ? dpi : 96};
}

Status OverlayController::create_overlay_windows(const OverlayPresentation& presentation) {
  clear_pending_error();
  current_ = presentation;
  Record record{presentation};
  auto created = [&]() -> Status {
    const PixelRect rect = target_monitor().rect;
    if (Status made = surface_->create_window(OverlayWindow::Frame, rect); !made) {
      return fail("Computer-use frame creation failed: " + made.error().what());
    }
    record.frame = true;
    TAVRIN_RETURN_IF_ERROR(draw_screen_frame(rect));
    frame_timer_ = true;
    const cua::presentation::BannerMonitor banner_at = banner_monitor();
    const PixelRect& work = banner_at.work;
    const int x = work.left + (work.width() - 1) / 2;
    const int y = work.top + cua::presentation::banner_px(banner_at.dpi, 12);
    if (Status made = surface_->create_window(OverlayWindow::Banner, {x, y, x + 1, y + 1}); !made) {
      return fail("Computer-use banner creation failed: " + made.error().what());
    }
    record.banner = true;
    return present_overlay(record, presentation, true);
  }();
  if (!created) {
    close_overlay_windows(record);
    return created;
  }
  record_ = std::move(record);
  // Windows that cannot follow their monitor are not shown at all.
  if (Status ticking = start_ticker(); !ticking) {
    Record failed = std::move(*record_);
    record_.reset();
    close_overlay_windows(failed);
    log_line("[cua] overlay timers: " + ticking.error().what());
    return fail("Computer-use frame monitor timer could not start");
  }
  return {};
}

// A display that went away fails whichever step touches it first, in that step's words ("the window is
// gone", or a banner with no room on a screen of no size): the failure then names the display instead.
Status OverlayController::present_overlay(Record& record, const OverlayPresentation& presentation, bool force) {
  Status presented = present_overlay_steps(record, presentation, force);
  if (presented) return presented;
  if (auto gone = surface_->unavailable()) return fail(*gone);
  return presented;
}

Status OverlayController::present_overlay_steps(Record& record, const OverlayPresentation& presentation, bool force) {
  if (record.cursor_swapped && !presentation.desktop_owned) {
    record.cursor_swapped = !surface_->restore_system_cursors();
  }
  current_ = presentation;

  if (!frame_visible(presentation)) {
    surface_->set_visible(OverlayWindow::Frame, false);
  } else {
    surface_->set_visible(OverlayWindow::Frame, true);
    const PixelRect monitor = target_monitor().rect;
    const PixelRect window = surface_->window_rect(OverlayWindow::Frame).value_or(PixelRect{});
    if (force || !(monitor == window)) {
      Status drawn = draw_screen_frame(monitor);
      frame_cache_ = {drawn.has_value(), monitor};
      if (!drawn) return drawn;
    }
  }

  const OverlayPresentation& before = record.presentation;
  if (force || presentation.phase != before.phase || presentation.stop_shortcut_wanted != before.stop_shortcut_wanted) {
    TAVRIN_RETURN_IF_ERROR(refresh_banner(presentation));
  } else if (presentation.phase != OverlayPhase::Hidden && differ_in_point(before, presentation)) {
    const cua::presentation::BannerMonitor monitor = banner_monitor();
    if (cua::presentation::banner_needs_redraw(banner_cache_, monitor, surface_->window_rect(OverlayWindow::Banner))) {
      TAVRIN_RETURN_IF_ERROR(draw_banner_now(presentation.stop_shortcut_wanted, presentation.phase, monitor));
    }
  }

  record.presentation = presentation;
  if (presentation.desktop_owned && !record.cursor_swapped) {
    surface_->swap_in_agent_cursor();
    // A swap that failed is not tried again until the desktop is owned anew.
    record.cursor_swapped = true;
  }
  return {};
}

void OverlayController::close_overlay_windows(Record& record) {
  if (record.cursor_swapped) record.cursor_swapped = !surface_->restore_system_cursors();
  frame_timer_ = false;
  banner_timer_ = false;
  if (record.frame) surface_->destroy_window(OverlayWindow::Frame);
  if (record.banner) surface_->destroy_window(OverlayWindow::Banner);
  record.frame = record.banner = false;
  current_.reset();
  banner_cache_.reset();
  frame_cache_.drawn_ok = false;
  clear_pending_error();
}

Status OverlayController::draw_screen_frame(const PixelRect& rect) {
  if (rect.width() <= 0 || rect.height() <= 0) return fail("Computer-use frame has no drawable display");
  ++frame_draws_;
  if (Status shown = surface_->display(OverlayWindow::Frame, rect, frame_pixels(rect.width(), rect.height())); !shown) {
    return fail("Computer-use frame could not be displayed: " + shown.error().what());
  }
  return {};
}

Status OverlayController::refresh_banner(const OverlayPresentation& presentation) {
  banner_timer_ = false;
  if (presentation.phase == OverlayPhase::Hidden) {
    surface_->set_visible(OverlayWindow::Banner, false);
    return {};
  }
  const auto texts = cua::presentation::banner_texts(presentation.phase, presentation.stop_shortcut_wanted);
  if (Status titled = surface_->set_title(OverlayWindow::Banner, texts.title); !titled) {
    return fail("Computer-use banner label could not update: " + titled.error().what());
  }
  TAVRIN_RETURN_IF_ERROR(draw_banner_now(presentation.stop_shortcut_wanted, presentation.phase, banner_monitor()));
  surface_->set_visible(OverlayWindow::Banner, true);
  banner_timer_ = true;
  return {};
}

Status OverlayController::draw_banner_now(bool stop, OverlayPhase phase, const cua::presentation::BannerMonitor& monitor) {
  ++banner_draws_;
  auto picture = cua::presentation::draw_banner(stop, phase, monitor, banner_cache_);
  if (!picture) return fail(picture.error());
  if (Status shown = surface_->display(OverlayWindow::Banner, picture->rect, picture->argb); !shown) {
    // A draw that never reached the screen is not retried on the same monitor.
    banner_cache_->drawn_ok = false;
    return fail("Computer-use banner could not be displayed: " + shown.error().what());
  }
  return {};
}

void OverlayController::tick() {
  if (!record_) return;
  // Whatever shows stays on top, the banner too where it shows alone (an action pending the user's desktop).
  if (current_ && current_->phase != OverlayPhase::Hidden) {
    surface_->raise_visible();
  }
  if (frame_timer_ && current_ && frame_visible(*current_)) {
    const PixelRect monitor = target_monitor().rect;
    const auto window = surface_->window_rect(OverlayWindow::Frame);
    const bool covers = window && *window == monitor;
    const bool drawn_for_it = frame_cache_.drawn_ok && frame_cache_.rect == monitor;
    if (!covers && !drawn_for_it) {
      Status drawn = draw_screen_frame(monitor);
      frame_cache_ = {drawn.has_value(), monitor};
      if (!drawn) report_overlay_error(drawn.error().what());
    }
  }
  if (banner_timer_ && current_ && current_->phase != OverlayPhase::Hidden) {
    const cua::presentation::BannerMonitor monitor = banner_monitor();
    if (cua::presentation::banner_needs_redraw(banner_cache_, monitor, surface_->window_rect(OverlayWindow::Banner))) {
      if (Status drawn = draw_banner_now(current_->stop_shortcut_wanted, current_->phase, monitor); !drawn) {
        report_overlay_error(drawn.error().what());
      }
    }
  }
}

OverlayController::View OverlayController::view() const {
  View v;
  v.exists = record_.has_value();
  v.cursor_swapped = record_ && record_->cursor_swapped;
  v.banner_timer = banner_timer_;
  v.frame_draws = frame_draws_;
  v.banner_draws = banner_draws_;
  return v;
}

Status OverlayController::start_ticker() {
  if (!options_.run_on_main_thread || ticking_) return {};
  // The ticker holds nothing of the controller but a weak handle: it may outlive it by a tick.
  std::weak_ptr<OverlayController> weak = weak_from_this();
  auto body = [run = options_.run_on_main_thread, period = options_.tick_period, weak](std::stop_token stop) {
    while (stop_wait(stop, period)) {
      ignore_error(run([weak] {
                     if (auto self = weak.lock()) self->tick();
                   }),
                   "a window thread that has ended has no windows left to follow");
    }
  };
  Status started = options_.start_thread ? options_.start_thread(ticker_, "overlay-ticker", std::move(body))
                                         : ticker_.start("overlay-ticker", std::move(body));
  TAVRIN_RETURN_IF_ERROR(started);
  ticking_ = true;
  return {};
}

}  // namespace tavrin::cua::presentation::x11
