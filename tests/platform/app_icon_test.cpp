// The program's icon in the user's hicolor theme: every size a valid PNG of that size where the theme
// looks, written again only when it changed; scaling keeps colours and leaves no dark fringe.
#include "platform/app_icon.hpp"

#include <array>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform_test_util.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::ScopedHome;

std::vector<std::uint8_t> filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> pixel) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

TEST(AppIcon, EverySizeIsAPngOfThatSizeInTheHicolorTheme) {
  ScopedHome home;
  const auto pixels = filled(300, 300, {0x20, 0x40, 0x60, 0xff});
  ASSERT_TRUE(install_theme_icon("tavrin", 300, 300, pixels));
  const fs::path theme = home.root() / "data" / "icons" / "hicolor";
  EXPECT_EQ(*user_icon_theme_dir(), home.root() / "data" / "icons");
  for (std::uint32_t size : kThemeIconSizes) {
    const fs::path file = theme / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / "tavrin.png";
    auto png = read_file(file);
    ASSERT_TRUE(png) << file;
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(*png, 16), size) << file;  // IHDR width
    EXPECT_EQ(be32(*png, 20), size) << file;  // and height
  }
  // The same icon again leaves the files as they were.
  const fs::path one = theme / "48x48" / "apps" / "tavrin.png";
  const auto written = fs::last_write_time(one);
  ASSERT_TRUE(install_theme_icon("tavrin", 300, 300, pixels));
  EXPECT_EQ(fs::last_write_time(one), written);

  EXPECT_FALSE(install_theme_icon("../evil", 300, 300, pixels));
  EXPECT_FALSE(install_theme_icon("Tavrin", 300, 300, pixels));
  EXPECT_FALSE(install_theme_icon("tavrin", 300, 299, pixels)) << "pixels that do not match the size";
}

TEST(AppIcon, ScalingKeepsColoursAndEdges) {
  // An opaque colour stays that colour at any size.
  EXPECT_EQ(scale_rgba(300, 300, filled(300, 300, {10, 200, 30, 255}), 22), filled(22, 22, {10, 200, 30, 255}));
  // Half opaque white, half transparent black: the colour stays white where anything shows.
  std::vector<std::uint8_t> half;
  for (int x = 0; x < 4; ++x) {
    const bool shown = x < 2;
    half.insert(half.end(), {std::uint8_t(shown ? 255 : 0), std::uint8_t(shown ? 255 : 0),
                             std::uint8_t(shown ? 255 : 0), std::uint8_t(shown ? 255 : 0)});
  }
  half.insert(half.end(), half.begin(), half.end());  // two rows
  half.insert(half.end(), half.begin(), half.end());  // four
  const auto one = scale_rgba(4, 4, half, 1);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{255, 255, 255, 128}));
  EXPECT_EQ(scale_rgba(4, 4, std::vector<std::uint8_t>(5, 0), 2), std::vector<std::uint8_t>(16, 0)) << "broken input";
}

}  // namespace
}  // namespace tavrin::platform
