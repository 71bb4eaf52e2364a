// The computer-use status banner: a dark pill centred at the top of the target monitor's work area with
// the brand mark, the phase's headline and either a secondary text or the "Esc" key cap and "Stop".
// draw_banner lays it out and renders it into a premultiplied ARGB32 picture (cairo's and the X ARGB
// visual's pixel format) that the banner window shows with per-pixel alpha; the window itself, its
// click-through and its 400 ms monitor timer belong to the overlay windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "cua/presentation/presentation.hpp"

namespace tavrin::cua::presentation {

struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// What banner_monitor gives: the target monitor's work area and its DPI.
struct BannerMonitor {
  PixelRect work;
  int dpi = 96;
  friend bool operator==(const BannerMonitor&, const BannerMonitor&) = default;
};

// round(n × DPI / 96), halves away from zero, saturated to 32 bits.
int banner_px(int dpi, double n);

// The phase's label (" · " splits head and tail), the secondary text and the window title.
struct BannerTexts {
  std::string label;
  std::string head;
  std::string tail;
  std::string secondary;
  std::string title;
};
std::string overlay_phase_label(OverlayPhase phase);
BannerTexts banner_texts(OverlayPhase phase, bool stop_shortcut_wanted);

// Measures text as the banner draws it: `headline` picks the headline font, else the small one; a wrap
// width word-wraps, none keeps one line. Gives (width, height) in pixels.
class BannerTextMeasure {
 public:
  virtual ~BannerTextMeasure() = default;
  [[nodiscard]] virtual Result<std::pair<int, int>> measure(std::string_view text, bool headline, int dpi,
                                                            std::optional<int> wrap_width) = 0;
};
// Pango's measure with the banner's fonts.
BannerTextMeasure& pango_banner_measure();

struct BannerLayout {
  BannerTexts texts;
  bool stop_hint = false;
  bool separator = false;
  int width = 0;   // W
  int height = 0;  // H
  int text_width = 0;
  int head_width = 0;   // after wrapping
  int head_height = 0;  // after wrapping
  int secondary_width = 0;
  int esc_width = 0;
  int x_text = 0;
  int text_end = 0;
  int sep_x = 0;
  int x_trail = 0;
  int secondary_x = 0;
  int esc_x = 0;
  std::uint32_t fill = 0;  // 0xRRGGBB of the pill
  PixelRect window;        // where the banner goes on the screen
};
inline constexpr const char* kNoRoomForBanner = "The selected display has no room for Computer Use feedback";
[[nodiscard]] Result<BannerLayout> layout_banner(OverlayPhase phase, bool stop_shortcut_wanted,
                                                 const BannerMonitor& monitor, BannerTextMeasure& measure);
// The pill, separator and key cap as an SVG document for the layout.
std::string banner_svg(const BannerLayout& layout, int dpi);

struct BannerPicture {
  PixelRect rect;  // on the screen
  std::string title;
  std::vector<std::uint32_t> argb;  // rect.width() × rect.height(), premultiplied, row after row
};

// What the banner's last draw was made for; empty at first and after the overlays close.
struct BannerCache {
  bool drawn_ok = false;
  PixelRect rect;
  BannerMonitor monitor;
};

// Lays out, renders and records the draw in `cache` (also after a failure).
[[nodiscard]] Result<BannerPicture> draw_banner(bool stop_shortcut_wanted, OverlayPhase phase,
                                                const BannerMonitor& monitor, std::optional<BannerCache>& cache,
                                                BannerTextMeasure& measure = pango_banner_measure());
// An SVG document drawn at `scale` (user units to pixels, from the top-left corner) into a width × height
// premultiplied ARGB32 picture; the renderer's own message when the document does not parse.
[[nodiscard]] Result<std::vector<std::uint32_t>> render_svg_pixels(std::string_view document, int width, int height,
                                                                   double scale);

// `window_rect`: where the banner window is now (none when that cannot be read).
bool banner_needs_redraw(const std::optional<BannerCache>& cache, const BannerMonitor& monitor,
                         std::optional<PixelRect> window_rect);

}  // namespace tavrin::cua::presentation
