#include "app/window_zoom.hpp"

#include <atomic>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/commands/dispatch.hpp"
#include "app/desktop.hpp"
#include "app_test_support.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"

namespace tavrin::app {
namespace {

using shell_testing::Folders;
using shell_testing::ScopedEnv;
using shell_testing::eventually;

fw::AppConfig desktop_config() {
  fw::AppConfig config;
  config.version = kAppVersion;
  fw::WindowConfig main;
  main.label = "main";
  main.title = "Tavrin";
  main.size = {1100, 700};
  main.min_size = fw::LogicalSize{800, 600};
  main.visible = false;
  config.windows.push_back(main);
  return config;
}

struct ZoomApp {
  explicit ZoomApp(std::optional<std::string> monitor = std::nullopt) : monitor_env("TAVRIN_VIRTUAL_MONITOR", monitor) {
    runtime.start(1);
    fw::AppBuilder builder(desktop_config());
    builder.bridge(false).executor(runtime.executor()).invoke_handler(commands::dispatch_desktop_command).manage(std::make_shared<WindowZoom>());
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().what();
    app.emplace(std::move(*built));
    handle = app->handle();
    handle.listen(std::string(kWindowZoomChangedEvent), [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
    });
  }
  std::vector<nlohmann::json> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  fw::Window window() const { return *handle.get_window("main"); }

  ScopedEnv monitor_env;
  Runtime runtime;  // the application's; stopped after it, before the monitor goes back
  std::optional<fw::Application> app;
  fw::AppHandle handle{nullptr};
  std::mutex mutex;
  std::vector<nlohmann::json> events;
};

void save_zoom_file(const Folders& folders, const std::string& text) {
  std::filesystem::create_directories(folders.config_dir());
  std::ofstream(folders.config_dir() / "window-zoom.json") << text;
}

TEST(WindowZoom, AcceptsOnlySavedStepsBetween50And300) {
  Folders folders;
  const auto path = folders.config_dir() / "window-zoom.json";
  EXPECT_EQ(read_saved_zoom(path), 100) << "missing file";
  for (auto [text, expected] : std::vector<std::pair<std::string, int>>{{R"({"percent":110})", 110},
                                                                        {R"({"percent":50})", 50},
                                                                        {R"({"percent":300})", 300},
                                                                        {R"({"percent":115})", 100},
                                                                        {R"({"percent":40})", 100},
                                                                        {R"({"percent":310})", 100},
                                                                        {R"({"percent":-10})", 100},
                                                                        {R"({"percent":"abc"})", 100},
                                                                        {"abc", 100},
                                                                        {"{}", 100}}) {
    save_zoom_file(folders, text);
    EXPECT_EQ(read_saved_zoom(path), expected) << text;
  }
}

TEST(WindowZoom, StartsAtTheSavedZoomAndStepsWithinBounds) {
  Folders folders;
  save_zoom_file(folders, R"({"percent":280})");
  ZoomApp z;
  ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
  EXPECT_EQ(window_zoom_snapshot(z.handle), (WindowZoomSnapshot{280, 1, 1.0}));
  EXPECT_DOUBLE_EQ(*z.window().zoom(), 2.8);

  auto in = change_window_zoom(z.handle, {{"action", "in"}});
  ASSERT_TRUE(in) << in.error().what();
  EXPECT_EQ((*in)["percent"], 290);
  EXPECT_EQ((*in)["revision"], 2);
  EXPECT_EQ((*in)["titlebarHeight"].get<double>(), 36.0);
  EXPECT_EQ((*in)["trafficLightInset"].get<double>(), 0.0);
  EXPECT_EQ((*in)["scaleFactor"].get<double>(), 1.0);
  EXPECT_EQ(*read_file(folders.config_dir() / "window-zoom.json"), R"({"percent":290})");
  ASSERT_TRUE(apply_zoom_action(z.handle, ZoomAction::in));
  EXPECT_DOUBLE_EQ(*z.window().zoom(), 3.0);
  ASSERT_TRUE(eventually([&] { return z.seen().size() == 2; }));

  // At the top, "in" changes nothing: same revision, no write, no event.
  std::filesystem::remove(folders.config_dir() / "window-zoom.json");
  auto same = apply_zoom_action(z.handle, ZoomAction::in);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (WindowZoomSnapshot{300, 3, 1.0}));
  EXPECT_FALSE(std::filesystem::exists(folders.config_dir() / "window-zoom.json"));

  ASSERT_TRUE(apply_zoom_action(z.handle, ZoomAction::reset));
  EXPECT_EQ(window_zoom_snapshot(z.handle).percent, 100);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(apply_zoom_action(z.handle, ZoomAction::out));
  EXPECT_EQ(window_zoom_snapshot(z.handle).percent, 50);
  EXPECT_EQ(apply_zoom_action(z.handle, ZoomAction::out)->revision, 9u) << "out at 50 changes nothing";
  EXPECT_EQ(z.seen().size(), 8u);
  EXPECT_EQ(z.seen().back(), window_zoom_snapshot(z.handle).to_json());
}

TEST(WindowZoom, TheFirstSaveMakesTheConfigurationFolderOwnerOnly) {
  Folders folders;
  ZoomApp z;
  ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
  ASSERT_FALSE(std::filesystem::exists(folders.config_dir()));
  ASSERT_TRUE(change_window_zoom(z.handle, {{"action", "in"}}));
  EXPECT_EQ(std::filesystem::status(folders.config_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// A configuration folder kept elsewhere through a link (a dotfiles setup) is written where the link
// leads, and that folder is made owner-only; the link stays a link, and the zoom comes back next start.
TEST(WindowZoom, SavesThroughAConfigurationFolderThatIsALink) {
  namespace fs = std::filesystem;
  Folders folders;
  const fs::path real = folders.root() / "dotfiles" / "tavrin";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(folders.config_dir().parent_path());
  fs::create_directory_symlink(real, folders.config_dir());
  {
    ZoomApp z;
    ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
    auto changed = change_window_zoom(z.handle, {{"action", "in"}});
    ASSERT_TRUE(changed) << changed.error().what();
  }
  EXPECT_TRUE(fs::is_symlink(folders.config_dir()));
  EXPECT_EQ(*read_file(real / "window-zoom.json"), R"({"percent":110})");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_all);
  ZoomApp again;
  ASSERT_TRUE(init_window_zoom(again.handle, std::chrono::hours(1)));
  EXPECT_EQ(window_zoom_snapshot(again.handle).percent, 110);
}

TEST(WindowZoom, AFailedSaveKeepsTheOldZoomEverywhere) {
  Folders folders;
  ZoomApp z;
  ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
  // The configuration folder's place is taken by a file: the folder cannot be made.
  std::filesystem::create_directories(folders.config_dir().parent_path());
  std::ofstream(folders.config_dir()) << "not a folder";
  auto changed = change_window_zoom(z.handle, {{"action", "in"}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(window_zoom_snapshot(z.handle), (WindowZoomSnapshot{100, 1, 1.0}));
  EXPECT_DOUBLE_EQ(*z.window().zoom(), 1.0);
  EXPECT_TRUE(z.seen().empty());
}

// A preferences folder its owner made read-only is not made writable again: the save meets the refusal
// (for a user other than root, who may write anyway), and the old zoom stays everywhere.
TEST(WindowZoom, AReadOnlyPreferencesFolderStaysReadOnly) {
  namespace fs = std::filesystem;
  Folders folders;
  save_zoom_file(folders, R"({"percent":120})");
  fs::permissions(folders.config_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  ZoomApp z;
  ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
  auto changed = change_window_zoom(z.handle, {{"action", "in"}});
  const fs::perms kept = fs::status(folders.config_dir()).permissions() & fs::perms::all;
  fs::permissions(folders.config_dir(), fs::perms::owner_all);
  EXPECT_EQ(kept, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) return;
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().what().find("Permission denied"), std::string::npos) << changed.error().what();
  EXPECT_EQ(window_zoom_snapshot(z.handle), (WindowZoomSnapshot{120, 1, 1.0}));
  EXPECT_DOUBLE_EQ(*z.window().zoom(), 1.2);
  EXPECT_EQ(*read_file(folders.config_dir() / "window-zoom.json"), R"({"percent":120})");
  EXPECT_TRUE(z.seen().empty());
}

TEST(WindowZoom, RefusesBadActionsAndAMissingPlaceForPreferences) {
  Folders folders;
  ZoomApp z;
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"action", "sideways"}},
                           nlohmann::json{{"action", "IN"}}, nlohmann::json{{"action", 1}}}) {
    auto answer = change_window_zoom(z.handle, args);
    ASSERT_FALSE(answer) << args;
    EXPECT_NE(answer.error().what().find("action"), std::string::npos) << answer.error().what();
  }
  // Before start-up found the configuration folder, a change has nowhere to go.
  auto early = apply_zoom_action(z.handle, ZoomAction::in);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().what(), "Could not locate window preferences");
}

TEST(WindowZoom, TheWindowStaysHiddenUntilTheInterfaceIsReady) {
  Folders folders;
  ZoomApp z;
  ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
  ASSERT_TRUE(reveal_main_window(z.handle)) << "a request before ready waits";
  EXPECT_FALSE(*z.window().is_visible());
  ASSERT_TRUE(z.window().minimize());

  auto ready = window_zoom_ready(z.handle, nlohmann::json::object());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->is_null());
  EXPECT_TRUE(*z.window().is_visible());
  EXPECT_FALSE(*z.window().is_minimized());
  EXPECT_TRUE(*z.window().is_focused()) << "the earlier explicit request is carried out in full";
}

TEST(WindowZoom, ReadyAloneShowsWithoutFocusAndTheFallbackRevealsByItself) {
  Folders folders;
  {
    ZoomApp z;
    ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::hours(1)));
    ASSERT_TRUE(mark_interface_ready(z.handle));
    EXPECT_TRUE(*z.window().is_visible());
    EXPECT_FALSE(*z.window().is_focused());
  }
  ZoomApp z;
  ASSERT_TRUE(init_window_zoom(z.handle, std::chrono::milliseconds(20)));
  EXPECT_TRUE(eventually([&] { return *z.window().is_visible(); }));
}

TEST(WindowZoom, ScaleFactorChangesRaiseTheRevisionOnce) {
  Folders folders;
  ZoomApp z;
  update_zoom_scale_factor(z.handle, 1.5);
  update_zoom_scale_factor(z.handle, 1.5);
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    update_zoom_scale_factor(z.handle, bad);
  }
  EXPECT_EQ(window_zoom_snapshot(z.handle), (WindowZoomSnapshot{100, 1, 1.5}));
  EXPECT_TRUE(eventually([&] { return z.seen().size() == 1; }));
}

TEST(WindowZoom, StartupSizeFollowsTheMonitorsWorkArea) {
  Folders folders;
  struct Case {
    std::string monitor;
    fw::LogicalSize expected;
  };
  for (const Case& c : {Case{"1920x1040", {1200, 800}}, Case{"1280x720@1.5", {800, 480}},
                        Case{"1000x700", {850, 600}}}) {
    ZoomApp z(c.monitor);
    apply_startup_window_size(z.handle);
    auto size = z.window().logical_size();
    ASSERT_TRUE(size);
    EXPECT_NEAR(size->width, c.expected.width, 0.01) << c.monitor;
    EXPECT_NEAR(size->height, c.expected.height, 0.01) << c.monitor;
  }
}

}  // namespace
}  // namespace tavrin::app
