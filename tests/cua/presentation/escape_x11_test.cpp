// The whole stop path on a real X server: the presenter arms Escape through the framework's global
// shortcuts (an X key grab), xdotool presses it, and the broker is asked to stop every session.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cua/presentation/app_host.hpp"
#include "cua/presentation/fakes.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/xvfb.hpp"

namespace tavrin::cua::presentation {
namespace {

namespace fw = platform::framework;
using testing::wanting;
using tavrin::test::eventually;

TEST(EscapeOnX, PressingEscapeStopsComputerUseAndTheKeyIsLetGoAfterwards) {
  if (auto why = test::Xvfb::missing()) TAVRIN_PEER_MISSING(*why);
  test::Xvfb server;
  ASSERT_FALSE(server.display().empty());
  auto backend = fw::x11_shortcut_backend(server.display());
  ASSERT_TRUE(backend) << backend.error().what();

  fw::AppConfig config;
  config.version = "0.0.0-test";
  fw::AppBuilder builder(config);
  builder.bridge(false).plugin(fw::notification_plugin()).plugin(fw::global_shortcut_plugin(on_global_shortcut, *backend));
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();
  fw::AppHandle handle = app->handle();
  std::thread loop([&] { app->run_until_exit(); });

  auto broker = std::make_shared<testing::FakeBroker>();
  auto windows = std::make_shared<testing::FakeWindows>();
  std::promise<std::thread::id> main_id;
  ASSERT_TRUE(handle.run_on_main_thread([&] { main_id.set_value(std::this_thread::get_id()); }));
  windows->main_thread = main_id.get_future().get();
  auto state = std::make_shared<ComputerUseOverlayState>(framework_presentation_host(handle, broker, windows));
  handle.manage(state);

  broker->want(wanting(OverlayPhase::InControl));
  ensure_overlay_presented(state);
  auto shortcuts = handle.state<fw::GlobalShortcuts>();
  ASSERT_TRUE(eventually([&] { return shortcuts->is_registered("Escape"); }));
  ASSERT_TRUE(server.key("Escape"));

  ASSERT_TRUE(eventually([&] { return !broker->stopped().empty(); }));
  EXPECT_EQ(broker->stopped().front(), std::nullopt);  // a user cancel
  ASSERT_TRUE(eventually([&] { return !shortcuts->is_registered("Escape"); }));
  EXPECT_TRUE(eventually([&] { return !windows->visible(); }));
  EXPECT_EQ(windows->taken(), (std::vector<std::string>{"show 2", "hide"}));

  ASSERT_TRUE(handle.run_on_main_thread([&] { close_overlay_state(state); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->mutex);
    return !state->record.presenter_running;
  }));
  handle.exit(0);
  loop.join();
}

}  // namespace
}  // namespace tavrin::cua::presentation
