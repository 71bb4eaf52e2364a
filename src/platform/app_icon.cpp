#include "platform/app_icon.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/files.hpp"
#include "core/image_encode.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::platform {

namespace {

namespace fs = std::filesystem;

bool valid_icon_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

Result<fs::path> user_icon_theme_dir() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path data, xdg_data_home());
  return data / "icons";
}

std::vector<std::uint8_t> scale_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                     std::uint32_t size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
  if (width == 0 || height == 0 || size == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return out;
  // Each target pixel averages the source area it covers, partial source pixels by the share they cover.
  const double sx = double(width) / size;
  const double sy = double(height) / size;
  for (std::uint32_t ty = 0; ty < size; ++ty) {
    const double y0 = ty * sy, y1 = (ty + 1) * sy;
    for (std::uint32_t tx = 0; tx < size; ++tx) {
      const double x0 = tx * sx, x1 = (tx + 1) * sx;
      double sum[4] = {0, 0, 0, 0};
      double area = 0;
      for (auto y = static_cast<std::uint32_t>(y0); y < height && y < y1; ++y) {
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (auto x = static_cast<std::uint32_t>(x0); x < width && x < x1; ++x) {
          const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
          const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
          const double alpha = p[3] / 255.0;
          sum[0] += w * p[0] * alpha;
          sum[1] += w * p[1] * alpha;
          sum[2] += w * p[2] * alpha;
          sum[3] += w * p[3];
          area += w;
        }
      }
      if (area <= 0) continue;
      std::uint8_t* q = &out[(static_cast<std::size_t>(ty) * size + tx) * 4];
      const double a = sum[3] / area;
      q[3] = static_cast<std::uint8_t>(std::clamp(a + 0.5, 0.0, 255.0));
      if (a <= 0) continue;
      for (int c = 0; c < 3; ++c) {
        q[c] = static_cast<std::uint8_t>(std::clamp(sum[c] / area / (a / 255.0) + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

Status install_theme_icon(std::string_view name, std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba) {
  if (!valid_icon_name(name)) return fail(fmt::format("invalid icon name '{}'", name), "invalid_input");
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return fail("invalid icon image", "invalid_input");
  }
  TAVRIN_ASSIGN_OR_RETURN(fs::path root, user_icon_theme_dir());
  for (std::uint32_t size : kThemeIconSizes) {
    const std::vector<std::uint8_t> pixels = scale_rgba(width, height, rgba, size);
    const std::optional<std::string> encoded = encode_png(pixels.data(), int(size), int(size), 4);
    if (!encoded) return fail(fmt::format("encode the {0}x{0} icon", size));
    const std::string& png = *encoded;
    const fs::path file = root / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / (std::string(name) + ".png");
    if (auto present = read_state_file(file); present && *present == png) continue;
    TAVRIN_RETURN_IF_ERROR(ensure_shared_dir(file.parent_path()));
    TAVRIN_RETURN_IF_ERROR(atomic_write_file(file, std::string_view(png), AtomicWriteOptions{.mode = 0644}),
                           file.string());
  }
  return {};
}

}  // namespace tavrin::platform
