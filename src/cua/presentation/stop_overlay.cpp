#include "cua/presentation/stop_overlay.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "cua/presentation/cairo_pixels.hpp"

namespace tavrin::cua::presentation {

namespace {

using cairo_pixels::set_rgb;

void rounded_rect(cairo_t* cr, double left, double top, double right, double bottom, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - radius, top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, left + radius, bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, left + radius, top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

constexpr const char* kStopLabel = "Stop Workflow Recording";
constexpr int kLabelLeft = 56;
constexpr int kLabelRoom = kStopOverlayWidth - 16 - kLabelLeft;

PangoLayout* label_layout(cairo_t* cr, int pixels) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "Sans");
  pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, kStopLabel, -1);
  return layout;
}

// The label at 20 px, or smaller where the desktop's sans face is too wide for the pill: the whole
// label matters more than its size.
PangoLayout* fitted_label(cairo_t* cr, StopOverlayLabel& label) {
  for (label.pixels = 20;; --label.pixels) {
    PangoLayout* layout = label_layout(cr, label.pixels);
    int height = 0;
    pango_layout_get_pixel_size(layout, &label.width, &height);
    if (label.width <= kLabelRoom || label.pixels <= 12) {
      pango_layout_set_width(layout, kLabelRoom * PANGO_SCALE);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      return layout;
    }
    g_object_unref(layout);
  }
}

}  // namespace

StopOverlayLabel stop_overlay_label() {
  StopOverlayLabel label;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  g_object_unref(fitted_label(cr, label));
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return label;
}

Result<std::vector<std::uint32_t>> render_stop_overlay() {
  const int w = kStopOverlayWidth;
  const int h = kStopOverlayHeight;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return fail("the stop overlay could not allocate its picture");
  }
  cairo_t* cr = cairo_create(surface);
  // The window's shape: both ends fully round.
  rounded_rect(cr, 0, 0, w, h, h / 2.0);
  cairo_clip(cr);
  set_rgb(cr, 0x991B1B);
  cairo_paint(cr);
  set_rgb(cr, 0xEF4444);
  cairo_set_line_width(cr, 2);
  rounded_rect(cr, 1, 1, w - 1, h - 1, (h - 2) / 2.0);
  cairo_stroke(cr);
  const int t = (h - 22) / 2;
  set_rgb(cr, 0xFFFFFF);
  rounded_rect(cr, 20, t, 42, t + 22, 3);
  cairo_fill(cr);
  StopOverlayLabel label;
  PangoLayout* layout = fitted_label(cr, label);
  int text_w = 0, text_h = 0;
  pango_layout_get_pixel_size(layout, &text_w, &text_h);
  cairo_move_to(cr, kLabelLeft, (h - text_h) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  std::vector<std::uint32_t> pixels = cairo_pixels::surface_pixels(surface);
  cairo_surface_destroy(surface);
  return pixels;
}

PixelPoint stop_overlay_default_position(const std::optional<HostMonitor>& monitor, const PixelRect& screen) {
  if (!monitor) return {screen.width() - 356, 16};
  return {monitor->work.right - 356, monitor->work.top + 16};
}

void StopOverlay::button_down() {
  host_.capture_pointer(true);
  press_point_ = host_.cursor_position();
  PixelPoint top_left{};
  if (auto rect = host_.window_rect()) top_left = {rect->left, rect->top};
  grab_offset_ = {press_point_.x - top_left.x, press_point_.y - top_left.y};
  pressed_ = true;
  dragging_ = false;
}

void StopOverlay::mouse_move() {
  if (!pressed_) return;
  PixelPoint cursor = host_.cursor_position();
  if (!dragging_) {
    PixelPoint threshold = host_.drag_threshold();
    if (std::abs(cursor.x - press_point_.x) <= threshold.x && std::abs(cursor.y - press_point_.y) <= threshold.y) return;
    dragging_ = true;
  }
  host_.set_pointer(PointerShape::Move);
  host_.move_window({cursor.x - grab_offset_.x, cursor.y - grab_offset_.y});
}

void StopOverlay::button_up() {
  host_.capture_pointer(false);
  if (dragging_) {
    // The window keeps the pointer it was last given: back to the hand once the drag is over.
    host_.set_pointer(PointerShape::Hand);
    if (auto rect = host_.window_rect()) {
      if (auto monitor = host_.monitor_nearest(*rect)) {
        remembered_[monitor->id] = {rect->left, rect->top};
        current_monitor_ = monitor->id;
      }
    }
  } else {
    // Also a release whose press happened elsewhere: the pill only sees the release.
    stop_overlay_clicked_->store(true);
  }
  pressed_ = false;
  dragging_ = false;
}

void StopOverlay::timer_tick() {
  if (dragging_) return;
  auto monitor = host_.foreground_monitor();
  MonitorId id = monitor ? monitor->id : 0;
  if (id == current_monitor_) return;
  current_monitor_ = id;
  auto remembered = remembered_.find(id);
  host_.move_window(remembered != remembered_.end() ? remembered->second
                                                    : stop_overlay_default_position(monitor, host_.screen()));
}

std::unique_ptr<StopOverlay> create_stop_overlay(StopOverlayHost& host, StopOverlayClicked stop_overlay_clicked) {
  stop_overlay_clicked->store(false);
  auto monitor = host.foreground_monitor();
  PixelPoint at = stop_overlay_default_position(monitor, host.screen());
  auto picture = render_stop_overlay();
  if (!picture) {
    print_stderr_line("[cua] stop overlay: drawing the pill failed (" + picture.error().what() + "); stop via hotkey only");
    return nullptr;
  }
  // The line names the X call that makes the window (the host's XCreateWindow and its setup requests).
  Status created = host.create_window({at.x, at.y, at.x + kStopOverlayWidth, at.y + kStopOverlayHeight}, *picture);
  if (!created) {
    print_stderr_line("[cua] stop overlay: XCreateWindow failed (" + created.error().what() + "); stop via hotkey only");
    return nullptr;
  }
  return std::make_unique<StopOverlay>(host, monitor ? monitor->id : 0, std::move(stop_overlay_clicked));
}

}  // namespace tavrin::cua::presentation
