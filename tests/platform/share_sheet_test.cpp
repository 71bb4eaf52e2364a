#include "platform/share_sheet.hpp"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(ShareSheet, ReportsItselfUnavailableWithThePlatformCode) {
  EXPECT_FALSE(share_sheet_available());
  const Status shown = show_share_sheet(0, "/no/such/file.zip", "file");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().what(), "the system share sheet is not available on Linux");
  EXPECT_EQ(shown.error().code(), "0x80004001");
}

}  // namespace
}  // namespace tavrin::platform
