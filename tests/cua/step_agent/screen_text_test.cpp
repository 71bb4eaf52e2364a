#include <gtest/gtest.h>

#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <string>
#include <vector>

#include "cua/step_agent/screen_text.hpp"

namespace tavrin::cua::step_agent {
namespace {

constexpr const char* kHeader = "On-screen text — pass an (x, y) to click_at to click that spot:\n";

TEST(ScreenListing, RowsBeforeColumnsAndRoundedPoints) {
  // y 100 and 104 fall into rows 8 and 9: the row decides, not x.
  EXPECT_EQ(render_screen_listing({{"later", 5, 104}, {"first", 900, 100}, {"same row", 10.5, 99}}),
            std::string(kHeader) + "(11, 99) \"same row\"\n(900, 100) \"first\"\n(5, 104) \"later\"\n");
  EXPECT_EQ(render_page_text({{"a", 0.5, 0.25}}, 1000, 800), std::string(kHeader) + "(500, 200) \"a\"\n");
  EXPECT_EQ(render_page_text({}, 1000, 800), kHeader);
}

TEST(ScreenListing, AtMostTwoHundredLines) {
  std::vector<OcrLine> lines;
  for (int i = 0; i < 250; ++i) lines.push_back({"l" + std::to_string(i), 0, double(i) * 12});
  const std::string listing = render_screen_listing(lines);
  EXPECT_NE(listing.find("\"l199\""), std::string::npos);
  EXPECT_EQ(listing.find("\"l200\""), std::string::npos);
}

std::string png(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 200);
  std::string out;
  stbi_write_png_to_func([](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

// The size of the image the bytes decode to; (0, 0) when they do not.
std::pair<int, int> decoded_size(const std::string& bytes) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &width, &height,
                             &channels)) {
    return {0, 0};
  }
  return {width, height};
}

TEST(ScreenListing, APageScreenshotIsEnlargedWithinFourThousandPoints) {
  const std::string small = png(30, 20);
  const std::string enlarged = upscale_image(small, 2);
  EXPECT_EQ(decoded_size(enlarged), (std::pair{60, 40}));
  EXPECT_TRUE(enlarged.starts_with("\xFF\xD8")) << "a JPEG";
  // Unchanged: a side past 4000, no enlargement asked, bytes that are no image.
  const std::string wide = png(2001, 10);
  EXPECT_EQ(upscale_image(wide, 2), wide);
  EXPECT_EQ(upscale_image(small, 1), small);
  EXPECT_EQ(upscale_image("not an image", 2), "not an image");
}

}  // namespace
}  // namespace tavrin::cua::step_agent
