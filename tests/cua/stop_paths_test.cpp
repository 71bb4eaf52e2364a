// The user's stop as the Escape shortcut and the stop command reach it: every known session is cancelled
// and the desktop claim goes.
#include <gtest/gtest.h>

#include "cua/broker.hpp"
#include "cua/presentation/app_host.hpp"
#include "desktop_rig.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::cua {
namespace {

namespace fw = platform::framework;

TEST(ComputerUseStop, EscapeAndTheStopCommandCancelEverySessionAndFreeTheClaim) {
  auto threads = std::make_shared<OwnedThreads>();
  auto broker = new_computer_use_broker_state(threads);
  testing::DesktopRig rig(broker);
  fw::AppBuilder builder(fw::AppConfig{});
  builder.manage(broker).manage(rig.overlays);
  const fw::AppHandle app = builder.handle();
  auto seed = [&] {
    std::lock_guard registry(broker->mutex);
    broker->cancelled_sessions.clear();
    broker->sessions["turn"] = 1;
    broker->unbegun_sessions["mcp:1"] = Clock::now();
    std::lock_guard claim(broker->claim_mutex);
    broker->desktop_claim = DesktopClaim{};
    broker->desktop_claim->session_id = "turn";
    broker->desktop_claim->begun = true;
    broker->desktop_claim->input_active = true;
    broker->desktop_claim->claimed_at = Clock::now();
  };
  auto cancelled = [&] {
    std::lock_guard registry(broker->mutex);
    return broker->cancelled_sessions.size();
  };

  seed();
  EXPECT_TRUE(presentation::computer_use_visibly_active(rig.overlays)) << "a claim that drove input is shown";
  presentation::on_global_shortcut(app, fw::Shortcut{1, "Escape"}, fw::ShortcutState::Pressed);
  presentation::on_global_shortcut(app, fw::Shortcut{0, "Escape"}, fw::ShortcutState::Released);
  EXPECT_EQ(cancelled(), 0u) << "only a plain Escape press stops";
  presentation::on_global_shortcut(app, fw::Shortcut{0, "Escape"}, fw::ShortcutState::Pressed);
  EXPECT_EQ(cancelled(), 2u);
  EXPECT_FALSE(presentation::computer_use_visibly_active(rig.overlays));

  seed();
  EXPECT_TRUE(run_current_thread(presentation::stop_overlay_presentation(rig.overlays)));
  EXPECT_EQ(cancelled(), 2u);
  EXPECT_FALSE(presentation::computer_use_visibly_active(rig.overlays));
}

}  // namespace
}  // namespace tavrin::cua
