// The pictures of the computer-use overlays, as premultiplied ARGB32 pixels row after row: the glowing
// screen frame, the frames of a click ripple and the agent cursor; and the monitor arithmetic that places
// them. Pure computation, shared by the X windows and their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/presentation/banner.hpp"

namespace tavrin::cua::presentation::x11 {

using cua::presentation::PixelRect;

// #DDF79F at alpha `a`, premultiplied.
std::uint32_t accent_pixel(std::uint32_t a);

// The frame's alpha at `d` pixels from the nearest edge: 130 for the 2 px band, fading to 0 at 46.
std::uint32_t frame_alpha(int d);
// The whole frame picture of a w × h monitor.
std::vector<std::uint32_t> frame_pixels(int w, int h);
// The band the frame is reduced to where the screen has no compositor: 2 px along each edge.
inline constexpr int kFrameBand = 2;

// Screen pixels: rounded half away from zero, saturated to 32 bits, NaN as 0.
int round_to_pixel(double v);

// One monitor: its whole rectangle and its work area.
struct MonitorArea {
  PixelRect rect;
  PixelRect work;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};
// The monitor that holds the point, else the one nearest to it; `monitors` is not empty.
const MonitorArea& monitor_nearest_point(const std::vector<MonitorArea>& monitors, int x, int y);
// The monitor that a window overlaps most, else the one nearest to it.
const MonitorArea& monitor_nearest_rect(const std::vector<MonitorArea>& monitors, const PixelRect& rect);

// The ripple of one click: its window's side at `dpi`, and its 13 frames (0 to 12).
inline constexpr int kRippleFrames = 13;
int ripple_diameter(int dpi);
std::vector<std::uint32_t> ripple_frame(int diameter, int frame);

// The agent cursor: its side for the system's cursor size and DPI, its hotspot, and its picture.
int agent_cursor_size(int system_cursor_size, int dpi);
int agent_cursor_hotspot(int size);
// The arrow artwork (512 × 512 user units) rendered size × size; the renderer's parse error otherwise.
[[nodiscard]] Result<std::vector<std::uint32_t>> agent_cursor_pixels(int size);
std::string_view agent_cursor_svg();

}  // namespace tavrin::cua::presentation::x11
