// The user's stop as the Escape shortcut and the tray reach it: every known session is cancelled and the
// desktop claim goes.
#include <gtest/gtest.h>

#include "cua/broker.hpp"
#include "cua/overlay.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::cua {
namespace {

namespace fw = platform::framework;

TEST(ComputerUseStop, EscapeAndTheTrayCancelEverySessionAndFreeTheClaim) {
  auto broker = new_computer_use_broker_state();
  fw::AppBuilder builder(fw::AppConfig{});
  builder.manage(broker).manage(new_computer_use_overlay_state());
  const fw::AppHandle app = builder.handle();
  auto seed = [&] {
    std::lock_guard registry(broker->mutex);
    broker->cancelled_sessions.clear();
    broker->sessions["turn"] = 1;
    broker->unbegun_sessions["mcp:1"] = Clock::now();
    std::lock_guard claim(broker->claim_mutex);
    broker->desktop_claim = DesktopClaim{};
    broker->desktop_claim->session_id = "turn";
  };
  auto cancelled = [&] {
    std::lock_guard registry(broker->mutex);
    return broker->cancelled_sessions.size();
  };

  seed();
  EXPECT_TRUE(computer_use_active(app)) << "a held claim is visible computer use";
  stop_computer_use_from_shortcut(app, fw::Shortcut{1, "Escape"}, fw::ShortcutState::Pressed);
  stop_computer_use_from_shortcut(app, fw::Shortcut{0, "Escape"}, fw::ShortcutState::Released);
  EXPECT_EQ(cancelled(), 0u) << "only a plain Escape press stops";
  stop_computer_use_from_shortcut(app, fw::Shortcut{0, "Escape"}, fw::ShortcutState::Pressed);
  EXPECT_EQ(cancelled(), 2u);
  EXPECT_FALSE(computer_use_active(app));

  seed();
  EXPECT_TRUE(run_current_thread(stop_computer_use(app)));
  EXPECT_EQ(cancelled(), 2u);
  EXPECT_FALSE(computer_use_active(app));
}

}  // namespace
}  // namespace tavrin::cua
