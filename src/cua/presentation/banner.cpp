#include "cua/presentation/banner.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/free_with.hpp"
#include "cua/presentation/cairo_pixels.hpp"

namespace tavrin::cua::presentation {

namespace {

using cairo_pixels::set_rgb;

constexpr const char* kFontFamily = "Sans";

// The product's mark: 327 × 328 units in the banner's accent colour.
constexpr std::string_view kBrandMarkSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="327" height="328" viewBox="0 0 327 328">)"
    R"(<path fill="#DDF79F" fill-rule="evenodd" d="M163.5 0C253.8 0 327 73.4 327 164S253.8 328 163.5 328 )"
    R"(0 254.6 0 164 73.2 0 163.5 0ZM96 96H231V132H182V250H145V132H96Z"/></svg>)";

std::string shortest(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string(buffer, end);
}

using SvgHandle = std::unique_ptr<RsvgHandle, FreeWith<g_object_unref>>;
using GErrorHandle = std::unique_ptr<GError, FreeWith<g_error_free>>;
using Surface = std::unique_ptr<cairo_surface_t, FreeWith<cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, FreeWith<cairo_destroy>>;

Result<SvgHandle> parse_svg(std::string_view document) {
  GError* raw = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document.data()), document.size(), &raw);
  GErrorHandle error(raw);
  if (!handle) return fail(error ? std::string(error->message) : std::string("unreadable SVG"));
  return SvgHandle(handle);
}

using FontDescription = std::unique_ptr<PangoFontDescription, FreeWith<pango_font_description_free>>;

FontDescription banner_font(bool headline, int dpi) {
  FontDescription font(pango_font_description_new());
  pango_font_description_set_family(font.get(), kFontFamily);
  pango_font_description_set_weight(font.get(), headline ? static_cast<PangoWeight>(500) : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(font.get(), banner_px(dpi, headline ? 13 : 11) * PANGO_SCALE);
  return font;
}

using Layout = std::unique_ptr<PangoLayout, FreeWith<g_object_unref>>;

Layout text_layout(cairo_t* cr, std::string_view text, bool headline, int dpi, std::optional<int> wrap_width) {
  Layout layout(pango_cairo_create_layout(cr));
  auto font = banner_font(headline, dpi);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  if (wrap_width) {
    pango_layout_set_width(layout.get(), *wrap_width * PANGO_SCALE);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
  }
  return layout;
}

class PangoBannerMeasure : public BannerTextMeasure {
 public:
  Result<std::pair<int, int>> measure(std::string_view text, bool headline, int dpi,
                                      std::optional<int> wrap_width) override {
    if (text.empty()) return std::pair{0, 0};
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    Context cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("Computer-use banner text could not be measured");
    auto layout = text_layout(cr.get(), text, headline, dpi, wrap_width);
    PangoRectangle ink{}, logical{};
    pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
    // A word wider than the line overflows the wrap width; the ink shows how far.
    int width = std::max(logical.width, ink.x + ink.width);
    return std::pair{width, logical.height};
  }
};

void draw_text(cairo_t* cr, std::string_view text, bool headline, int dpi, std::optional<int> wrap_width, int x,
               int top, int height, std::uint32_t rgb) {
  auto layout = text_layout(cr, text, headline, dpi, wrap_width);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout.get(), &w, &h);
  set_rgb(cr, rgb);
  // Halved in whole pixels, so the text sits on the pixel grid instead of blurring across two rows.
  cairo_move_to(cr, x, top + (height - h) / 2);
  pango_cairo_show_layout(cr, layout.get());
}

// Parsed once per thread; a mark that does not parse keeps its message for every later draw.
Result<RsvgHandle*> brand_mark() {
  thread_local std::optional<Result<SvgHandle>> mark;
  if (!mark) {
    auto parsed = parse_svg(kBrandMarkSvg);
    if (parsed) {
      mark.emplace(std::move(parsed));
    } else {
      mark.emplace(fail("Computer-use brand mark is invalid: " + parsed.error().what()));
    }
  }
  if (!*mark) return fail(mark->error());
  return (*mark)->get();
}

Status draw_brand_mark(cairo_t* cr, int dpi, int banner_height) {
  TAVRIN_ASSIGN_OR_RETURN(RsvgHandle * mark, brand_mark());
  gdouble width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(mark, &width, &height)) width = height = 0;
  if (std::isnan(width)) width = height;
  int m = banner_px(dpi, 20);
  double extent = std::max(width, height);
  if (!(extent > 0)) return {};
  RsvgRectangle viewport{static_cast<double>(banner_px(dpi, 11)), (banner_height - m) * 0.5, m * width / extent,
                         m * height / extent};
  GError* raw = nullptr;
  rsvg_handle_render_document(mark, cr, &viewport, &raw);
  if (raw) g_error_free(raw);
  return {};
}

}  // namespace

int banner_px(int dpi, double n) {
  double v = std::round(n * dpi / 96.0);
  if (!(v >= static_cast<double>(INT_MIN))) return INT_MIN;
  if (v > static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

std::string overlay_phase_label(OverlayPhase phase) {
  switch (phase) {
    case OverlayPhase::GettingReady:
      return "Getting ready · Esc to stop";
    case OverlayPhase::InControl:
      return "Tavrin in control · Esc to stop";
    case OverlayPhase::Stopping:
      return "Stopping";
    case OverlayPhase::Interrupted:
      return "Interrupted · Action pending";
    case OverlayPhase::ActionPending:
      return "Action pending · Restart Tavrin if stuck";
    case OverlayPhase::Hidden:
      break;
  }
  return {};
}

BannerTexts banner_texts(OverlayPhase phase, bool stop) {
  BannerTexts t;
  t.label = overlay_phase_label(phase);
  constexpr std::string_view kSplit = " \u00B7 ";
  if (auto at = t.label.find(kSplit); at != std::string::npos) {
    t.head = t.label.substr(0, at);
    t.tail = t.label.substr(at + kSplit.size());
  } else {
    t.head = t.label;
  }
  bool tail_phase = phase == OverlayPhase::Stopping || phase == OverlayPhase::Interrupted ||
                    phase == OverlayPhase::ActionPending;
  if (stop) {
    t.secondary = "Stop";
    t.title = t.head + " \u00B7 Esc to stop";
  } else {
    if (tail_phase) t.secondary = t.tail;
    t.title = tail_phase && !t.tail.empty() ? t.head + " \u00B7 " + t.tail : t.head;
  }
  return t;
}

BannerTextMeasure& pango_banner_measure() {
  thread_local PangoBannerMeasure measure;
  return measure;
}

Result<BannerLayout> layout_banner(OverlayPhase phase, bool stop, const BannerMonitor& monitor,
                                   BannerTextMeasure& measure) {
  const int dpi = monitor.dpi;
  auto px = [dpi](double n) { return banner_px(dpi, n); };
  BannerLayout l;
  l.texts = banner_texts(phase, stop);
  l.stop_hint = stop;
  l.separator = !l.texts.secondary.empty();
  l.fill = phase == OverlayPhase::ActionPending ? 0x292B2E : 0x10413B;
  TAVRIN_ASSIGN_OR_RETURN(auto head, measure.measure(l.texts.head, true, dpi, std::nullopt));
  TAVRIN_ASSIGN_OR_RETURN(auto secondary, measure.measure(l.texts.secondary, false, dpi, std::nullopt));
  TAVRIN_ASSIGN_OR_RETURN(auto esc, measure.measure("Esc", false, dpi, std::nullopt));
  l.secondary_width = secondary.first;
  l.esc_width = esc.first;
  int trailing = 0;
  if (!l.texts.secondary.empty()) {
    trailing = px(22) + l.secondary_width;
    if (stop) trailing += l.esc_width + px(10) + px(6);
  }
  int fixed = 2 * px(11) + px(20) + px(10) + trailing;
  const int work_w = monitor.work.width();
  const int work_h = monitor.work.height();
  l.width = std::min(head.first + fixed, work_w - 2 * px(12));
  l.text_width = l.width - fixed;
  if (l.text_width <= 0) return fail(kNoRoomForBanner);
  TAVRIN_ASSIGN_OR_RETURN(auto wrapped, measure.measure(l.texts.head, true, dpi, l.text_width));
  l.head_width = wrapped.first;
  l.head_height = wrapped.second;
  if (l.head_width > l.text_width) return fail(kNoRoomForBanner);
  l.height = std::max(px(42), l.head_height + px(20));
  if (l.height + 2 * px(12) > work_h) return fail(kNoRoomForBanner);
  l.x_text = px(11) + px(20) + px(10);
  l.text_end = l.x_text + l.text_width;
  l.sep_x = l.text_end + px(12);
  l.x_trail = l.sep_x + px(10);
  if (stop) {
    l.esc_x = l.x_trail + px(5);
    l.secondary_x = l.x_trail + l.esc_width + px(10) + px(6);
  } else {
    l.secondary_x = l.x_trail;
  }
  int x = monitor.work.left + (work_w - l.width) / 2;
  int y = monitor.work.top + px(12);
  l.window = {x, y, x + l.width, y + l.height};
  return l;
}

std::string banner_svg(const BannerLayout& l, int dpi) {
  auto px = [dpi](double n) { return banner_px(dpi, n); };
  const float s = static_cast<float>(dpi) / 96.0f;
  const float h = 0.5f * s;
  char fill[8];
  std::snprintf(fill, sizeof fill, "#%06X", static_cast<unsigned>(l.fill));
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(l.width) + "\" height=\"" +
                    std::to_string(l.height) + "\">";
  svg += "<rect x=\"" + shortest(h) + "\" y=\"" + shortest(h) + "\" width=\"" +
         shortest(static_cast<float>(l.width) - s) + "\" height=\"" + shortest(static_cast<float>(l.height) - s) +
         "\" rx=\"" + shortest(13.0f * s - h) + "\" fill=\"" + fill +
         "\" stroke=\"white\" stroke-opacity=\".14\" stroke-width=\"" + shortest(s) + "\"/>";
  if (l.separator) {
    svg += "<rect x=\"" + std::to_string(l.sep_x) + "\" y=\"" + std::to_string((l.height - px(18)) / 2) +
           "\" width=\"" + shortest(s) + "\" height=\"" + std::to_string(px(18)) +
           "\" fill=\"white\" fill-opacity=\".15\"/>";
  }
  if (l.stop_hint) {
    svg += "<rect x=\"" + std::to_string(l.x_trail) + "\" y=\"" + std::to_string((l.height - px(20)) / 2) +
           "\" width=\"" + std::to_string(l.esc_width + px(10)) + "\" height=\"" + std::to_string(px(20)) +
           "\" rx=\"" + std::to_string(px(5)) +
           "\" fill=\"white\" fill-opacity=\".07\" stroke=\"white\" stroke-opacity=\".13\" stroke-width=\"" +
           shortest(s) + "\"/>";
  }
  svg += "</svg>";
  return svg;
}

Result<BannerPicture> draw_banner(bool stop, OverlayPhase phase, const BannerMonitor& monitor,
                                  std::optional<BannerCache>& cache, BannerTextMeasure& measure) {
  auto draw = [&]() -> Result<BannerPicture> {
    TAVRIN_ASSIGN_OR_RETURN(BannerLayout l, layout_banner(phase, stop, monitor, measure));
    auto document = parse_svg(banner_svg(l, monitor.dpi));
    if (!document) return fail("Computer-use banner artwork is invalid: " + document.error().what());
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, l.width, l.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      return fail("Computer-use banner could not allocate its artwork");
    }
    Context cr(cairo_create(surface.get()));
    RsvgRectangle whole{0, 0, static_cast<double>(l.width), static_cast<double>(l.height)};
    GError* raw = nullptr;
    if (!rsvg_handle_render_document(document->get(), cr.get(), &whole, &raw)) {
      GErrorHandle error(raw);
      return fail("Computer-use banner artwork is invalid: " + std::string(error ? error->message : "render failed"));
    }
    TAVRIN_RETURN_IF_ERROR(draw_brand_mark(cr.get(), monitor.dpi, l.height));
    // The head, word-wrapped inside its column and centred on the banner's height.
    draw_text(cr.get(), l.texts.head, true, monitor.dpi, l.text_width, l.x_text, 0, l.height, 0xF4F8EE);
    if (!l.texts.secondary.empty()) {
      draw_text(cr.get(), l.texts.secondary, false, monitor.dpi, std::nullopt, l.secondary_x, 0, l.height, 0xD3E5D3);
    }
    if (l.stop_hint) draw_text(cr.get(), "Esc", false, monitor.dpi, std::nullopt, l.esc_x, 0, l.height, 0xDDF79F);
    BannerPicture picture;
    picture.rect = l.window;
    picture.title = l.texts.title;
    picture.argb = cairo_pixels::surface_pixels(surface.get());
    return picture;
  };
  Result<BannerPicture> picture = draw();
  cache = BannerCache{picture.has_value(), picture ? picture->rect : PixelRect{}, monitor};
  return picture;
}

Result<std::vector<std::uint32_t>> render_svg_pixels(std::string_view document, int width, int height, double scale) {
  TAVRIN_ASSIGN_OR_RETURN(SvgHandle svg, parse_svg(document));
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("could not allocate the picture");
  gdouble w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(svg.get(), &w, &h)) w = h = 0;
  Context cr(cairo_create(surface.get()));
  RsvgRectangle viewport{0, 0, w * scale, h * scale};
  GError* raw = nullptr;
  if (!rsvg_handle_render_document(svg.get(), cr.get(), &viewport, &raw)) {
    GErrorHandle error(raw);
    return fail(error ? std::string(error->message) : std::string("render failed"));
  }
  return cairo_pixels::surface_pixels(surface.get());
}

bool banner_needs_redraw(const std::optional<BannerCache>& cache, const BannerMonitor& monitor,
                         std::optional<PixelRect> window_rect) {
  if (!cache || !(cache->monitor == monitor)) return true;
  if (!cache->drawn_ok || !window_rect) return false;
  return !(*window_rect == cache->rect);
}

}  // namespace tavrin::cua::presentation
