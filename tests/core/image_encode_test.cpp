#include "core/image_encode.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace image_encode_test {

TEST(ImageEncode, WritesPngAndJpegAndRefusesAnEmptyImage) {
  const std::vector<std::uint8_t> rgba(2 * 3 * 4, 200);
  auto png = encode_png(rgba.data(), 2, 3, 4);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto jpeg = encode_jpeg(rgba.data(), 2, 3, 4, 80);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->substr(0, 2), std::string("\xff\xd8", 2));

  EXPECT_FALSE(encode_png(rgba.data(), 0, 3, 4).has_value());
  EXPECT_FALSE(encode_jpeg(rgba.data(), 0, 3, 4, 80).has_value());
  EXPECT_FALSE(encode_png(rgba.data(), 2, 3, 5).has_value());
}

}  // namespace image_encode_test
}  // namespace
}  // namespace tavrin
