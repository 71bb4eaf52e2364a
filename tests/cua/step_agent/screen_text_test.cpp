#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin::cua::step_agent
