#include "platform/share_sheet.hpp"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(ShareSheet, ReportsItselfUnavailableWithThePlatformCode) {
  EXPECT_FALSE(share_sheet_available());
  const Status shown = show_share_sheet(0, "/no/such/file.zip", "file");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().what(), "Sharing is not available on this desktop (0x80004001)");
}

}  // namespace
}  // namespace tavrin::platform
