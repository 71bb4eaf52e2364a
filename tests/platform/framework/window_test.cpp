#include "platform/framework/window.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::platform::framework {
namespace {

using testing::RunningApp;
using testing::ScopedEnv;

TEST(VirtualMonitor, ReadsTheOverrideOrRefusesIt) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
    PhysicalSize size;
    double scale;
  };
  const Case cases[] = {
      {std::nullopt, true, {1920, 1080}, 1.0},
      {"1280x720@1.5", true, {1280, 720}, 1.5},
      {"2560x1440", true, {2560, 1440}, 1.0},
      {"1280x720@0", false, {}, 0},
      {"1280x@1", false, {}, 0},
      {"0x720", false, {}, 0},
      {"1280*720", false, {}, 0},
      {"1280x720@nan", false, {}, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TAVRIN_VIRTUAL_MONITOR", c.value);
    auto monitor = virtual_monitor();
    ASSERT_EQ(monitor.has_value(), c.ok) << c.value.value_or("(unset)");
    if (!c.ok) continue;
    EXPECT_EQ(monitor->work_area_size, c.size);
    EXPECT_EQ(monitor->work_area_position, (PhysicalPosition{0, 0}));
    EXPECT_EQ(monitor->scale_factor, c.scale);
  }
}

class WindowTest : public ::testing::Test {
 protected:
  void start(std::optional<std::string> monitor = std::nullopt) {
    monitor_.emplace("TAVRIN_VIRTUAL_MONITOR", monitor);
    runtime_.start(1);
    AppBuilder builder(testing::main_window_config());
    builder.bridge(false).executor(runtime_.executor()).on_window_event([this](const Window& w, WindowEvent& e) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(w.label(), e);
    });
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    running_.emplace(std::move(*app));
  }
  std::vector<std::pair<std::string, WindowEvent>> events() {
    running_->on_main([] { return 0; });
    std::lock_guard lock(mutex_);
    return events_;
  }
  const AppHandle& app() { return running_->handle(); }

  std::mutex mutex_;
  std::vector<std::pair<std::string, WindowEvent>> events_;
  // The monitor the application reads as it is built: set before its threads start, restored after they end.
  std::optional<ScopedEnv> monitor_;
  Runtime runtime_;
  std::optional<RunningApp> running_;
};

TEST_F(WindowTest, CentresInTheWorkAreaInPhysicalPixels) {
  start("1280x720@1.5");
  Window main = *app().get_window("main");
  EXPECT_EQ(*main.scale_factor(), 1.5);
  ASSERT_TRUE(main.set_size({800, 480}));
  EXPECT_EQ(*main.inner_size(), (PhysicalSize{1200, 720}));
  ASSERT_TRUE(main.center());
  EXPECT_EQ(*main.outer_position(), (PhysicalPosition{40, 0}));
  auto monitor = *main.current_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->work_area_size, (PhysicalSize{1280, 720}));
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second.kind(), WindowEventKind::Resized);
  EXPECT_EQ(seen[1].second.kind(), WindowEventKind::Moved);
}

TEST_F(WindowTest, MonitorQueriesFailWithABadOverride) {
  start("wide");
  Window main = *app().get_window("main");
  EXPECT_FALSE(app().primary_monitor());
  EXPECT_FALSE(main.current_monitor());
  EXPECT_FALSE(main.center());
}

TEST_F(WindowTest, OneWindowHasTheFocus) {
  start();
  WindowConfig other_config;
  other_config.label = "other";
  auto other = app().create_window(other_config);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other->is_focused());
  EXPECT_FALSE(app().create_window(other_config)) << "labels are unique";

  Window main = *app().get_window("main");
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.set_focus());
  EXPECT_TRUE(*main.is_focused());
  EXPECT_FALSE(*other->is_focused());
  ASSERT_TRUE(main.minimize());
  EXPECT_TRUE(*main.is_minimized());
  EXPECT_FALSE(*main.is_focused());

  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "other");
  EXPECT_FALSE(seen[0].second.focused());
  EXPECT_EQ(seen[1].first, "main");
  EXPECT_TRUE(seen[1].second.focused());
  EXPECT_EQ(seen[2].first, "main");
  EXPECT_FALSE(seen[2].second.focused());
}

TEST_F(WindowTest, RefusesNonsenseAndReportsOnlyChanges) {
  start();
  Window main = *app().get_window("main");
  EXPECT_FALSE(main.set_zoom(0));
  EXPECT_FALSE(main.set_zoom(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(main.set_size({-1, 600}));
  EXPECT_FALSE(main.set_scale_factor(std::nan("")));
  ASSERT_TRUE(main.set_zoom(1.1));
  EXPECT_EQ(*main.zoom(), 1.1);

  ASSERT_TRUE(main.set_scale_factor(1.0));  // unchanged: no event
  ASSERT_TRUE(main.set_scale_factor(2.0));
  app().set_theme(Theme::Dark);
  app().set_theme(Theme::Dark);
  EXPECT_EQ(*main.theme(), Theme::Dark);
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second.kind(), WindowEventKind::ScaleFactorChanged);
  EXPECT_EQ(seen[0].second.scale_factor(), 2.0);
  EXPECT_EQ(seen[1].second.kind(), WindowEventKind::ThemeChanged);
  EXPECT_EQ(seen[1].second.theme(), Theme::Dark);
}

}  // namespace
}  // namespace tavrin::platform::framework
