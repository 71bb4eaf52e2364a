// The program's icon in the desktop's icon theme: PNG files of the hicolor theme under the user's data
// folder, at the theme's usual sizes, found by the name that the desktop entries and the tray item give.
//
//   TAVRIN_RETURN_IF_ERROR(platform::install_theme_icon("tavrin", width, height, rgba));
//   // ~/.local/share/icons/hicolor/48x48/apps/tavrin.png, ... ; desktop entries say Icon=tavrin
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::platform {

// The square sizes an icon is installed at.
inline constexpr std::uint32_t kThemeIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// ${XDG_DATA_HOME}/icons: the theme folder the icons go to, which a tray item names for its host.
[[nodiscard]] Result<std::filesystem::path> user_icon_theme_dir();

// `rgba` (width x height pixels, 4 bytes each, straight alpha) scaled to size x size by area averaging,
// in premultiplied alpha so that transparent pixels leave no dark fringe.
std::vector<std::uint8_t> scale_rgba(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                     std::uint32_t size);

// Writes <name>.png at every size into the hicolor theme; a file that already holds the same bytes is left
// alone. The name is lower-case letters, digits and '-'.
[[nodiscard]] Status install_theme_icon(std::string_view name, std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> rgba);

}  // namespace tavrin::platform
