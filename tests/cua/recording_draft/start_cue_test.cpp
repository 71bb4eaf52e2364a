// The start sound rings the user's display's bell, and says so when there is no display.
#include <gtest/gtest.h>

#include "cua/recording_draft/store.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace tavrin::cua {
namespace {

TEST(StartCue, RingsTheBellOfTheDisplay) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  {
    test::ScopedEnv display("DISPLAY", server.display());
    auto rung = play_start_cue();
    EXPECT_TRUE(rung) << rung.error().what();
  }
  test::ScopedEnv none("DISPLAY", ":999999");
  EXPECT_FALSE(play_start_cue());
}

}  // namespace
}  // namespace tavrin::cua
