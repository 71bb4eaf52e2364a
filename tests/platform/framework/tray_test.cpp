#include "platform/framework/menu.hpp"

#include <gtest/gtest.h>

#include "platform/framework/app.hpp"

namespace tavrin::platform::framework {
namespace {

Menu sample_menu() {
  return Menu{{MenuItem::item("show", "Open Tavrin"), MenuItem::separator(),
               MenuItem::submenu("Pause Time machine", {MenuItem::item("timeline-pause-15m", "15 minutes")}),
               MenuItem::check("autostart-toggle", "Launch at Login", true),
               MenuItem::submenu("Replay Workflow", {MenuItem::item("replay-no-workflows", "No Workflows", false)})}};
}

TEST(Menu, FindsClickableItemsThroughSubmenus) {
  Menu menu = sample_menu();
  ASSERT_NE(menu.find("timeline-pause-15m"), nullptr);
  EXPECT_EQ(menu.find("timeline-pause-15m")->text, "15 minutes");
  EXPECT_TRUE(menu.find("autostart-toggle")->checked);
  EXPECT_FALSE(menu.find("replay-no-workflows")->enabled);
  EXPECT_EQ(menu.find(""), nullptr) << "separators and submenus have no id to click";
  EXPECT_EQ(menu.find("quit"), nullptr);
}

TEST(Tray, KeepsTheLatestMenuAndRefusesBrokenIcons) {
  AppBuilder builder(AppConfig{});
  AppHandle app = builder.handle();
  Image icon{2, 1, std::vector<std::uint8_t>(8, 0xff)};
  auto tray = app.create_tray(TrayIconConfig{"tavrin", icon, "Tavrin", sample_menu(), {}, {}, {}});
  ASSERT_TRUE(tray);
  EXPECT_FALSE(app.create_tray(TrayIconConfig{"tavrin", {}, {}, {}, {}, {}, {}})) << "ids are unique";
  EXPECT_FALSE(tray->set_icon(Image{2, 2, std::vector<std::uint8_t>(8, 0)}));
  EXPECT_FALSE(app.create_tray(TrayIconConfig{"other", Image{0, 0, {}}, {}, {}, {}, {}, {}}));

  Menu rebuilt{{MenuItem::item("quit", "Exit")}};
  ASSERT_TRUE(tray->set_menu(rebuilt));
  auto snapshot = tray->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->menu, rebuilt);
  EXPECT_EQ(snapshot->menu_revision, 2u);
  EXPECT_EQ(snapshot->icon, icon);

  ASSERT_TRUE(app.remove_tray("tavrin"));
  EXPECT_FALSE(app.tray_by_id("tavrin"));
  EXPECT_EQ(tray->set_tooltip("x").error().what(), "tray icon not found: tavrin");
}

}  // namespace
}  // namespace tavrin::platform::framework
