#include "cua/presentation/x11/overlay_art.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace tavrin::cua::presentation::x11 {

namespace {

// An arrow pointer with its tip at the top-left corner, 6 units in: a lime body in near-black outlines.
constexpr std::string_view kAgentCursorSvg =
    "\xEF\xBB\xBF"
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">)"
    R"(<path d="M6 6L6 436L118 330L186 494L268 460L200 300L352 300Z" fill="#BEF264" stroke="#010101" )"
    R"(stroke-width="28" stroke-linejoin="round"/>)"
    R"(<path d="M6 6L6 436L118 330L186 494L268 460L200 300L352 300Z" fill="none" stroke="#020302" )"
    R"(stroke-width="10" stroke-linejoin="round"/></svg>)";

int saturate(double v) {
  if (!(v == v)) return 0;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

int saturate_float(float v) { return saturate(static_cast<double>(v)); }

// Distance from a point to a rectangle, squared; 0 inside it.
long long distance_squared(const PixelRect& r, long long x, long long y) {
  const long long dx = x < r.left ? r.left - x : (x >= r.right ? x - (r.right - 1) : 0);
  const long long dy = y < r.top ? r.top - y : (y >= r.bottom ? y - (r.bottom - 1) : 0);
  return dx * dx + dy * dy;
}

long long rect_gap_squared(const PixelRect& a, const PixelRect& b) {
  const long long dx = std::max<long long>({0, static_cast<long long>(b.left) - a.right, static_cast<long long>(a.left) - b.right});
  const long long dy = std::max<long long>({0, static_cast<long long>(b.top) - a.bottom, static_cast<long long>(a.top) - b.bottom});
  return dx * dx + dy * dy;
}

long long overlap_area(const PixelRect& a, const PixelRect& b) {
  const long long w = std::min(a.right, b.right) - static_cast<long long>(std::max(a.left, b.left));
  const long long h = std::min(a.bottom, b.bottom) - static_cast<long long>(std::max(a.top, b.top));
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::uint32_t accent_pixel(std::uint32_t a) {
  if (a == 0) return 0;
  return (a << 24) | ((221 * a / 255) << 16) | ((247 * a / 255) << 8) | (159 * a / 255);
}

std::uint32_t frame_alpha(int d) {
  if (d < 2) return 130;
  if (d > 45) return 0;
  const float t = 1.0f - static_cast<float>(d - 2) / 44.0f;
  return static_cast<std::uint32_t>((t * 130.0f) * t);
}

std::vector<std::uint32_t> frame_pixels(int w, int h) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0), 0);
  std::uint32_t by_distance[46];
  for (int d = 0; d < 46; ++d) by_distance[d] = accent_pixel(frame_alpha(d));
  for (int i = 0; i < h; ++i) {
    const int row_d = std::min(i, h - 1 - i);
    std::uint32_t* row = pixels.data() + static_cast<std::size_t>(i) * w;
    // Only the glow along the edges has colour; the inside stays transparent.
    auto paint = [&](int j) {
      const int d = std::min({j, w - 1 - j, row_d});
      if (d < 46) row[j] = by_distance[d];
    };
    if (row_d < 46) {
      for (int j = 0; j < w; ++j) paint(j);
    } else {
      for (int j = 0; j < std::min(46, w); ++j) paint(j);
      for (int j = std::max(46, w - 46); j < w; ++j) paint(j);
    }
  }
  return pixels;
}

int round_to_pixel(double v) { return saturate(std::round(v)); }

const MonitorArea& monitor_nearest_point(const std::vector<MonitorArea>& monitors, int x, int y) {
  const MonitorArea* best = &monitors.front();
  long long best_distance = std::numeric_limits<long long>::max();
  for (const MonitorArea& m : monitors) {
    const long long d = distance_squared(m.rect, x, y);
    if (d < best_distance) {
      best = &m;
      best_distance = d;
    }
  }
  return *best;
}

const MonitorArea& monitor_nearest_rect(const std::vector<MonitorArea>& monitors, const PixelRect& rect) {
  const MonitorArea* best = nullptr;
  long long best_area = 0;
  for (const MonitorArea& m : monitors) {
    const long long area = overlap_area(m.rect, rect);
    if (area > best_area) {
      best = &m;
      best_area = area;
    }
  }
  if (best) return *best;
  best = &monitors.front();
  long long best_gap = std::numeric_limits<long long>::max();
  for (const MonitorArea& m : monitors) {
    const long long gap = rect_gap_squared(m.rect, rect);
    if (gap < best_gap) {
      best = &m;
      best_gap = gap;
    }
  }
  return *best;
}

int ripple_diameter(int dpi) { return saturate_float(std::round(std::max(static_cast<float>(dpi) / 96.0f, 1.0f) * 88.0f)); }

std::vector<std::uint32_t> ripple_frame(int d, int m) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(std::max(d, 0)) * std::max(d, 0), 0);
  const float r = static_cast<float>(d) * 0.5f;
  const float w = std::max(0.16f * r, 2.0f);
  const float u = 1.0f - static_cast<float>(m) / 12.0f;
  const float ring = ((1.0f - u * u) * 0.72f + 0.18f) * r;
  const float amplitude = 200.0f * u;
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) {
      const float dist = std::hypot(static_cast<float>(j) - r, static_cast<float>(i) - r);
      const float v = std::max(1.0f - std::fabs(dist - ring) / w, 0.0f);
      const int alpha = saturate_float(std::trunc(amplitude * v * v));
      pixels[static_cast<std::size_t>(i) * d + j] = accent_pixel(static_cast<std::uint32_t>(std::clamp(alpha, 0, 255)));
    }
  }
  return pixels;
}

int agent_cursor_size(int system_cursor_size, int dpi) {
  const int base = std::max(system_cursor_size, 32);
  const float scale = std::max(static_cast<float>(dpi) / 96.0f, 1.0f);
  const int size = saturate_float(std::round(static_cast<float>(base) * scale * 0.8f));
  return std::clamp(size, 24, 256);
}

int agent_cursor_hotspot(int size) {
  const float scale = static_cast<float>(size) / 512.0f;
  return std::max(saturate_float(std::round(scale * 6.0f)), 0);
}

Result<std::vector<std::uint32_t>> agent_cursor_pixels(int size) {
  return cua::presentation::render_svg_pixels(kAgentCursorSvg, size, size, static_cast<double>(size) / 512.0);
}

std::string_view agent_cursor_svg() { return kAgentCursorSvg; }

}  // namespace tavrin::cua::presentation::x11
