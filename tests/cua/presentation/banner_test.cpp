#include <gtest/gtest.h>

#include "cua/presentation/banner.hpp"
#include "support/fontconfig_leak_suppression.hpp"

namespace tavrin::cua::presentation {
namespace {

// Text as wide as 7 pixels per byte at 96 DPI and 16 pixels high per line, wrapping at spaces.
struct FixedMeasure : BannerTextMeasure {
  Result<std::pair<int, int>> measure(std::string_view text, bool, int dpi, std::optional<int> wrap) override {
    if (text.empty()) return std::pair{0, 0};
    const int per_byte = banner_px(dpi, 7);
    const int line_height = banner_px(dpi, 16);
    if (!wrap) return std::pair{static_cast<int>(text.size()) * per_byte, line_height};
    int lines = 1, widest = 0, current = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      int word = static_cast<int>(end - start) * per_byte;
      int with_space = current == 0 ? word : current + per_byte + word;
      if (current > 0 && with_space > *wrap) {
        ++lines;
        current = word;
      } else {
        current = with_space;
      }
      widest = std::max(widest, current);
      start = end + 1;
    }
    return std::pair{widest, lines * line_height};
  }
};

BannerMonitor monitor(int width, int height, int dpi = 96) { return {{0, 0, width, height}, dpi}; }

TEST(BannerTexts, FollowThePhaseAndTheStopHint) {
  struct Case {
    OverlayPhase phase;
    bool stop;
    std::string head, secondary, title;
  };
  for (const auto& c : std::vector<Case>{
           {OverlayPhase::GettingReady, true, "Getting ready", "Stop", "Getting ready · Esc to stop"},
           {OverlayPhase::InControl, false, "Tavrin in control", "", "Tavrin in control"},
           {OverlayPhase::Stopping, false, "Stopping", "", "Stopping"},
           {OverlayPhase::Interrupted, false, "Interrupted", "Action pending", "Interrupted · Action pending"},
           {OverlayPhase::ActionPending, false, "Action pending", "Restart Tavrin if stuck",
            "Action pending · Restart Tavrin if stuck"},
           {OverlayPhase::ActionPending, true, "Action pending", "Stop", "Action pending · Esc to stop"},
       }) {
    BannerTexts t = banner_texts(c.phase, c.stop);
    EXPECT_EQ(t.head, c.head);
    EXPECT_EQ(t.secondary, c.secondary) << c.head;
    EXPECT_EQ(t.title, c.title);
  }
}

TEST(BannerLayout, PlacesTheHeadSeparatorAndKeyCap) {
  FixedMeasure measure;
  auto l = layout_banner(OverlayPhase::GettingReady, true, monitor(1920, 1040), measure);
  ASSERT_TRUE(l) << l.error().what();
  // head 13 × 7 = 91, "Stop" 28, "Esc" 21; fixed = 22 + 20 + 10 + (22 + 28 + 21 + 10 + 6).
  EXPECT_EQ(l->width, 91 + 139);
  EXPECT_EQ(l->height, 42);
  EXPECT_EQ(l->x_text, 41);
  EXPECT_EQ(l->text_end, 132);
  EXPECT_EQ(l->sep_x, 144);
  EXPECT_EQ(l->x_trail, 154);
  EXPECT_EQ(l->esc_x, 159);
  EXPECT_EQ(l->secondary_x, 154 + 21 + 16);
  EXPECT_TRUE(l->separator);
  EXPECT_EQ(l->window, (PixelRect{(1920 - 230) / 2, 12, (1920 - 230) / 2 + 230, 54}));
  EXPECT_EQ(l->fill, 0x10413Bu);

  auto plain = layout_banner(OverlayPhase::InControl, false, monitor(1920, 1040), measure);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->separator);
  EXPECT_EQ(plain->width, 17 * 7 + 52);
  EXPECT_EQ(layout_banner(OverlayPhase::ActionPending, false, monitor(1920, 1040), measure)->fill, 0x292B2Eu);
}

TEST(BannerLayout, ScalesWithDpiAndWrapsOnANarrowMonitor) {
  FixedMeasure measure;
  auto big = layout_banner(OverlayPhase::InControl, false, monitor(2880, 1600, 144), measure);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->height, 63);
  EXPECT_EQ(big->x_text, 17 + 30 + 15);
  std::string svg = banner_svg(*big, 144);
  EXPECT_NE(svg.find("x=\"0.75\" y=\"0.75\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("rx=\"18.75\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("stroke-width=\"1.5\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("fill-opacity=\".15\""), std::string::npos);  // no separator

  // 17 × 7 = 119 wide; the room left is 150 − 24 − 52 = 74: "Tavrin in" / "control" on two lines.
  auto narrow = layout_banner(OverlayPhase::InControl, false, monitor(150, 600), measure);
  ASSERT_TRUE(narrow) << narrow.error().what();
  EXPECT_EQ(narrow->text_width, 74);
  EXPECT_EQ(narrow->height, 32 + 20);
}

TEST(BannerLayout, RefusesADisplayWithoutRoom) {
  FixedMeasure measure;
  for (auto m : {monitor(24 + 52, 600), monitor(120, 600), monitor(1920, 65)}) {
    auto l = layout_banner(OverlayPhase::InControl, false, m, measure);
    ASSERT_FALSE(l) << m.work.width() << "x" << m.work.height();
    EXPECT_EQ(l.error().what(), kNoRoomForBanner);
  }
  // With the fonts drawn: 20 pixels are narrower than any word of the head, which does not break inside one.
  auto l = layout_banner(OverlayPhase::InControl, false, monitor(24 + 52 + 20, 600), pango_banner_measure());
  ASSERT_FALSE(l) << l->head_width << " wide in " << l->text_width;
  EXPECT_EQ(l.error().what(), kNoRoomForBanner);
}

TEST(DrawBanner, RendersThePillAndRecordsEveryDraw) {
  std::optional<BannerCache> cache;
  auto m = monitor(1920, 1040);
  auto picture = draw_banner(true, OverlayPhase::InControl, m, cache);
  ASSERT_TRUE(picture) << picture.error().what();
  EXPECT_EQ(picture->title, "Tavrin in control · Esc to stop");
  ASSERT_EQ(picture->argb.size(), static_cast<std::size_t>(picture->rect.width() * picture->rect.height()));
  const int w = picture->rect.width();
  const int h = picture->rect.height();
  EXPECT_EQ(picture->argb[0] >> 24, 0u);  // outside the rounded corner
  EXPECT_EQ(picture->argb[static_cast<std::size_t>(h / 2) * w + w - 4] >> 24, 255u);  // inside the pill
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->drawn_ok);
  EXPECT_EQ(cache->rect, picture->rect);

  EXPECT_FALSE(banner_needs_redraw(cache, m, picture->rect));
  EXPECT_TRUE(banner_needs_redraw(cache, m, PixelRect{0, 0, 1, 1}));  // moved away
  EXPECT_TRUE(banner_needs_redraw(cache, monitor(1920, 1040, 144), picture->rect));
  EXPECT_TRUE(banner_needs_redraw(std::nullopt, m, picture->rect));

  // A failed draw is recorded, and the timer leaves it alone on the same monitor.
  auto tiny = monitor(40, 40);
  EXPECT_FALSE(draw_banner(false, OverlayPhase::InControl, tiny, cache));
  EXPECT_FALSE(cache->drawn_ok);
  EXPECT_FALSE(banner_needs_redraw(cache, tiny, PixelRect{0, 0, 1, 1}));
}

}  // namespace
}  // namespace tavrin::cua::presentation
