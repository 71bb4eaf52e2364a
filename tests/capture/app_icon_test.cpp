// App icons: the names and the cache file name, the PNG form, and the lookup's order (the program's own
// icon, a fresh cached file, an extraction, a stale file as the fallback, a recent failure not searched
// again, the earlier cache folder taken over).
#include <gtest/gtest.h>

#include <fstream>

#include <stb/stb_image.h>

#include "capture/app_icon.hpp"
#include "platform/x11/screen_frames.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::capture {
namespace app_icon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppIcons, NamesAndThePngForm) {
  EXPECT_EQ(compact_key("Google Chrome!"), "googlechrome");
  EXPECT_EQ(file_safe_name("Google Chrome \xC3\xA9"), "google_chrome__");
  // SipHash-1-3 with zero keys over the name and 0xFF, low 32 bits.
  EXPECT_EQ(icon_hash_tag("Chrome"), "f036e368");
  EXPECT_EQ(icon_cache_file_name("Google Chrome"), "google_chrome-31f870e6.png");
  EXPECT_NE(icon_cache_file_name("Chrome"), icon_cache_file_name("chrome")) << "same compact key, own file";
  EXPECT_TRUE(icon_cache_file_name("Chrome").starts_with("chrome-"));
  EXPECT_TRUE(executable_matches_app("/usr/bin/xterm", "XTerm"));
  EXPECT_FALSE(executable_matches_app("/usr/bin/xterm", "mousepad"));

  // No alpha anywhere: opaque.
  const std::string png = encode_icon_png({2, 1, {255, 0, 0, 0, 0, 0, 255, 0}});
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &width, &height, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 8), (std::vector<unsigned char>{255, 0, 0, 255, 0, 0, 255, 255}));
  stbi_image_free(pixels);
}

// A window's icons come at several sizes: the one taken is a desktop's large icon, not the biggest.
TEST(AppIcons, AWindowsIconIsTakenAtTheLargeIconSize) {
  const auto icons = [](std::vector<std::pair<unsigned long, unsigned long>> sizes) {
    std::vector<unsigned long> values;
    for (const auto& [width, height] : sizes) {
      values.push_back(width);
      values.push_back(height);
      values.insert(values.end(), width * height, 0x80FF2010UL);  // ARGB
    }
    return values;
  };
  const auto size_of = [](const std::vector<unsigned long>& values) {
    auto icon = platform::x11::pick_window_icon(values);
    return icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height) : "none";
  };
  EXPECT_EQ(size_of(icons({{16, 16}, {256, 256}, {48, 48}, {128, 128}})), "48x48");
  EXPECT_EQ(size_of(icons({{32, 32}, {48, 48}})), "32x32");
  EXPECT_EQ(size_of(icons({{16, 16}, {24, 24}, {22, 22}})), "24x24") << "none large enough: the largest";
  EXPECT_EQ(size_of(icons({{64, 16}, {40, 40}})), "40x40") << "both sides count";
  EXPECT_EQ(size_of({}), "none");
  std::vector<unsigned long> cut = icons({{16, 16}});
  cut.pop_back();
  EXPECT_EQ(size_of(cut), "none");
  auto icon = platform::x11::pick_window_icon(icons({{1, 1}}));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba, (std::vector<std::uint8_t>{0xFF, 0x20, 0x10, 0x80}));
}

TEST(AppIcons, TheLookupPrefersFreshFilesAndRemembersFailures) {
  test::TempDir temp("tavrin-icons");
  const fs::path db = temp.path() / ".db";
  fs::create_directories(db / "icons");
  std::ofstream(db / "icons" / icon_cache_file_name("Old")) << "old png";
  int extractions = 0;
  std::optional<std::string> found;
  IconFailureMemory failures;
  auto clock = std::make_shared<test::ManualClock>();
  int folder_asked = 0;
  AppIconServices services{.db_dir = [&]() -> Result<fs::path> { ++folder_asked; return db; },
                           .extract = [&](std::string_view) { ++extractions; return found; },
                           .failures = &failures,
                           .own_icon = [] { return std::optional<std::string>("own png"); },
                           .clock = clock};

  // The program's own name, however written, is its own icon: no folder, no search.
  EXPECT_EQ(get_app_icon(services, "Tavrin").value(), "own png");
  EXPECT_EQ(get_app_icon(services, "tavrin.").value(), "own png");
  EXPECT_EQ(folder_asked, 0);
  EXPECT_EQ(get_app_icon(services, "Old").value(), "old png") << "the earlier folder, taken over";
  EXPECT_TRUE(fs::exists(db / "timeline-app-icons"));
  EXPECT_EQ(extractions, 0);

  // Thirty days old is stale: searched again, and the stale file serves while nothing is found.
  const fs::path old_file = db / "timeline-app-icons" / icon_cache_file_name("Old");
  fs::last_write_time(old_file, fs::last_write_time(old_file) - ICON_FRESHNESS);
  EXPECT_EQ(get_app_icon(services, "Old").value(), "old png");
  EXPECT_EQ(extractions, 1);
  clock->advance(59s);
  EXPECT_EQ(get_app_icon(services, "Old").value(), "old png");
  EXPECT_EQ(extractions, 1) << "a failure a minute old is not searched again";
  clock->advance(1s);
  found = "new png";
  EXPECT_EQ(get_app_icon(services, "Old").value(), "new png");
  EXPECT_EQ(extractions, 2);
  EXPECT_EQ(get_app_icon(services, "Old").value(), "new png") << "written to the cache";
  EXPECT_EQ(extractions, 2);

  found.reset();
  EXPECT_EQ(get_app_icon(services, "Missing").value(), std::nullopt);

  std::ofstream(temp.path() / "file") << "x";
  services.db_dir = [&]() -> Result<fs::path> { return temp.path() / "file"; };
  EXPECT_FALSE(get_app_icon(services, "Old")) << "no cache folder";
}

}  // namespace app_icon_test
}  // namespace tavrin::capture
