// The overlays' pictures and placement: the frame's glow, the ripple's ring, the agent cursor's size and
// the monitor a point or a window belongs to.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "cua/presentation/x11/overlay_art.hpp"

namespace tavrin::cua::presentation::x11 {
namespace {

TEST(OverlayArt, TheFrameGlowsFromItsBandInwardsAndIsEmptyInside) {
  const std::pair<int, std::uint32_t> alphas[] = {{0, 130}, {1, 130}, {2, 130}, {3, 124}, {10, 87}, {20, 45},
                                                  {30, 17}, {40, 2},  {42, 1},  {43, 0},  {45, 0},  {46, 0}};
  for (auto [d, a] : alphas) EXPECT_EQ(frame_alpha(d), a) << d;
  EXPECT_EQ(accent_pixel(130), (130u << 24) | (112u << 16) | (125u << 8) | 81u);
  EXPECT_EQ(accent_pixel(0), 0u);

  const int w = 200, h = 120;
  const auto pixels = frame_pixels(w, h);
  auto at = [&](int row, int col) { return pixels[static_cast<std::size_t>(row) * w + col]; };
  EXPECT_EQ(at(0, 0), accent_pixel(130));
  EXPECT_EQ(at(h - 1, w - 1), accent_pixel(130));
  EXPECT_EQ(at(60, 3), accent_pixel(124)) << "3 px from the left edge";
  EXPECT_EQ(at(60, w - 11), accent_pixel(87)) << "10 px from the right edge";
  EXPECT_EQ(at(60, 100), 0u);
  EXPECT_EQ(at(46, 46), 0u);
}

TEST(OverlayArt, TheRippleRingGrowsAndFades) {
  EXPECT_EQ(ripple_diameter(96), 88);
  EXPECT_EQ(ripple_diameter(72), 88) << "never smaller than at 96 DPI";
  EXPECT_EQ(ripple_diameter(144), 132);
  struct Case {
    int frame;
    int ring;  // whole pixels from the centre
    std::uint32_t peak_at_least;
  } cases[] = {{0, 8, 190}, {6, 32, 90}};
  for (const Case& c : cases) {
    const auto pixels = ripple_frame(88, c.frame);
    // Along the horizontal line through the centre, the brightest pixel sits on the ring.
    int best = 0;
    std::uint32_t peak = 0;
    for (int j = 44; j < 88; ++j) {
      const std::uint32_t a = pixels[44 * 88 + j] >> 24;
      if (a > peak) {
        peak = a;
        best = j - 44;
      }
    }
    EXPECT_EQ(best, c.ring) << c.frame;
    EXPECT_GE(peak, c.peak_at_least) << c.frame;
  }
  for (std::uint32_t p : ripple_frame(88, 12)) ASSERT_EQ(p, 0u) << "the last frame is fully transparent";
}

TEST(OverlayArt, TheAgentCursorScalesWithTheSystemCursorAndTheDpi) {
  struct Case {
    int system;
    int dpi;
    int size;
    int hotspot;
  } cases[] = {{32, 96, 26, 0}, {16, 96, 26, 0}, {32, 144, 38, 0}, {32, 48, 26, 0}, {64, 96, 51, 1}, {400, 96, 256, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(agent_cursor_size(c.system, c.dpi), c.size) << c.system << "@" << c.dpi;
    EXPECT_EQ(agent_cursor_hotspot(c.size), c.hotspot) << c.size;
  }
  auto pixels = agent_cursor_pixels(64);
  ASSERT_TRUE(pixels) << pixels.error().what();
  ASSERT_EQ(pixels->size(), 64u * 64u);
  EXPECT_NE((*pixels)[1 * 64 + 1] >> 24, 0u) << "the tip is at the top-left";
  EXPECT_EQ((*pixels)[2 * 64 + 60] >> 24, 0u) << "the top-right corner is empty";
  bool lime = false;
  for (std::uint32_t p : *pixels) lime = lime || p == 0xFFBEF264;
  EXPECT_TRUE(lime) << "the body is lime";
}

TEST(OverlayArt, APointOrAWindowFindsItsMonitor) {
  const std::vector<MonitorArea> monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                                             {{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}}};
  EXPECT_EQ(monitor_nearest_point(monitors, 2000, 10).rect.left, 1920);
  EXPECT_EQ(monitor_nearest_point(monitors, -400, 500).rect.left, 0);
  EXPECT_EQ(monitor_nearest_point(monitors, 5000, 2000).rect.left, 1920);
  EXPECT_EQ(monitor_nearest_rect(monitors, {1800, 100, 2500, 400}).rect.left, 1920) << "the larger overlap wins";
  EXPECT_EQ(monitor_nearest_rect(monitors, {-900, 100, -100, 400}).rect.left, 0);
  EXPECT_EQ(round_to_pixel(2.5), 3);
  EXPECT_EQ(round_to_pixel(-2.5), -3);
  EXPECT_EQ(round_to_pixel(1e20), INT_MAX);
  EXPECT_EQ(round_to_pixel(std::nan("")), 0);
}

}  // namespace
}  // namespace tavrin::cua::presentation::x11
