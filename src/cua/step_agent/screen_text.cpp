#include "cua/step_agent/screen_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <stb/stb_image.h>

#include "core/stb_image_resize_impl.hpp"
#include "core/stb_image_write_impl.hpp"
#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/step_agent/element_list.hpp"

namespace tavrin::cua::step_agent {
namespace {

std::int64_t round_point(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= 9.2233720368547748e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string normal_name(std::string_view text) { return unicode_lowercase(strip_invisible(text)); }

// A JPEG of quality 90 of 8-bit RGB pixels; none when the encoder fails.
std::optional<std::string> encode_rgb_jpeg(int width, int height, const std::uint8_t* rgb) {
  std::string out;
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (!stbi_write_jpg_to_func(sink, &out, width, height, 3, rgb, 90)) return std::nullopt;
  return out;
}

}  // namespace

std::vector<OcrLine> centred_lines(std::vector<ocr::RecognizedLine> recognized) {
  std::vector<OcrLine> lines;
  for (ocr::RecognizedLine& line : recognized) {
    const std::string_view text = trim_unicode_space(line.text);
    if (text.empty()) continue;
    lines.push_back({std::string(text), line.x + line.w * 0.5, line.y + line.h * 0.5});
  }
  return lines;
}

std::optional<std::string> rgba_to_jpeg(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> pixels) {
  if (pixels.empty() && width != 0 && height != 0) return std::nullopt;
  const std::uint64_t area = std::uint64_t{width} * height;
  if (!pixels.empty() && (area > std::numeric_limits<std::uint64_t>::max() / 4 || area * 4 > pixels.size())) {
    return std::nullopt;
  }
  if (width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(area) * 3);
  for (std::size_t i = 0; i < area; ++i) {
    rgb[i * 3 + 0] = pixels[i * 4 + 0];
    rgb[i * 3 + 1] = pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pixels[i * 4 + 2];
  }
  return encode_rgb_jpeg(static_cast<int>(width), static_cast<int>(height), rgb.data());
}

std::string render_screen_listing(std::vector<OcrLine> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const OcrLine& a, const OcrLine& b) {
    const std::int64_t ra = round_point(a.y / 12);
    const std::int64_t rb = round_point(b.y / 12);
    if (ra != rb) return ra < rb;
    return std::strong_order(a.x, b.x) < 0;
  });
  std::string out = "On-screen text — pass an (x, y) to click_at to click that spot:\n";
  for (std::size_t i = 0; i < lines.size() && i < 200; ++i) {
    out += fmt::format("({}, {}) \"{}\"\n", round_point(lines[i].x), round_point(lines[i].y), lines[i].text);
  }
  return out;
}

std::string upscale_image(std::string_view bytes, int factor) {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), &width,
                                          &height, &channels, 3);
  if (pixels == nullptr) return std::string(bytes);
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(pixels, stbi_image_free);
  if (width == 0 || height == 0 || factor <= 1 || width > 4000 / factor || height > 4000 / factor) {
    return std::string(bytes);
  }
  const int out_width = width * factor;
  const int out_height = height * factor;
  std::vector<std::uint8_t> enlarged(static_cast<std::size_t>(out_width) * out_height * 3);
  if (!stbir_resize_uint8_generic(pixels, width, height, width * 3, enlarged.data(), out_width, out_height,
                                  out_width * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_SRGB, nullptr)) {
    return std::string(bytes);
  }
  std::optional<std::string> encoded = encode_rgb_jpeg(out_width, out_height, enlarged.data());
  return encoded ? std::move(*encoded) : std::string(bytes);
}

std::string render_page_text(std::vector<OcrLine> lines, double viewport_width, double viewport_height) {
  for (OcrLine& line : lines) {
    line.x *= viewport_width;
    line.y *= viewport_height;
  }
  return render_screen_listing(std::move(lines));
}

std::pair<std::string, bool> read_window_text(computer::DesktopContext& desktop, std::string_view app,
                                              const ocr::ScreenTextRecognizer& recognize) {
  const std::string cannot = "Could not capture the '" + std::string(app) + "' window to read the screen.";
  const std::string name = normal_name(app);
  auto windows = desktop.desktop->list_windows();
  if (!windows) return {cannot, false};
  // A terminal, a password manager or this program's own window is never read to the model, not even
  // when its title happens to hold the application's name (a password manager's "mail.kdbx" for "mail").
  const std::uint32_t own = desktop.desktop->own_pid();
  const auto readable = [own, &desktop](const platform::DesktopWindow& w) {
    return w.pid != own && !computer::protected_window(desktop, w);
  };
  const platform::DesktopWindow* chosen = nullptr;
  for (const platform::DesktopWindow& w : *windows) {
    if (readable(w) && normal_name(w.app) == name) {
      chosen = &w;
      break;
    }
  }
  if (chosen == nullptr && !name.empty()) {
    for (const platform::DesktopWindow& w : *windows) {
      if (readable(w) && normal_name(w.title).find(name) != std::string::npos) {
        chosen = &w;
        break;
      }
    }
  }
  if (chosen == nullptr && !name.empty()) {
    // A recorded step names its program ("gnome-calculator") where the window goes by its entry's name.
    const std::map<std::uint32_t, std::string> processes = computer::process_name_map(desktop);
    for (const platform::DesktopWindow& w : *windows) {
      const auto process = w.pid ? processes.find(*w.pid) : processes.end();
      if (readable(w) && process != processes.end() && process_is_program(process->second, app)) {
        chosen = &w;
        break;
      }
    }
  }
  if (chosen == nullptr) return {cannot, false};
  auto picture = desktop.desktop->capture_window(chosen->id);
  if (!picture) return {cannot, false};
  const std::optional<std::string> jpeg = rgba_to_jpeg(picture->width, picture->height, picture->rgba);
  if (!jpeg) return {cannot, false};
  std::vector<OcrLine> lines = recognize ? centred_lines(recognize(*jpeg)) : std::vector<OcrLine>{};
  for (OcrLine& line : lines) {
    line.x = chosen->x + picture->width * line.x;
    line.y = chosen->y + picture->height * line.y;
  }
  if (lines.empty()) return {"OCR found no text in the '" + std::string(app) + "' window.", false};
  return {render_screen_listing(std::move(lines)), true};
}

}  // namespace tavrin::cua::step_agent
