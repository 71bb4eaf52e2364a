// The tray on a private session bus, read and clicked by a tray host of the test's own the way a panel
// does: the item registers with the watcher (also one that starts later), its properties and menu are the
// tray's, clicks reach the tray's handlers as the bridge's do, and every change reaches the host.
#include "platform/framework/status_notifier.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "harness.hpp"
#include "platform/framework/app_core.hpp"
#include "support/peer.hpp"
#include "support/session_bus.hpp"
#include "support/tray_host.hpp"

namespace tavrin::platform::framework {
namespace {

using testing::RunningApp;
using testing::TempDir;
using test::eventually;
using test::TrayHost;
using nlohmann::json;

Menu first_menu() {
  return Menu{{MenuItem::item("show", "Open Tavrin"), MenuItem::separator(),
               MenuItem::submenu("Pause Time machine", {MenuItem::item("timeline-pause-15m", "15 minutes")}),
               MenuItem::check("autostart-toggle", "Launch at Login", true),
               MenuItem::submenu("Replay Workflow", {MenuItem::item("replay-workflow:my_flow", "Replay my_flow"),
                                                     MenuItem::item("replay-no-workflows", "No Workflows", false)}),
               MenuItem::item("quit", "Exit")}};
}

// A 32 x 32 icon of one opaque colour.
Image red_icon() {
  Image icon{32, 32, {}};
  for (int i = 0; i < 32 * 32; ++i) icon.rgba.insert(icon.rgba.end(), {0xff, 0x00, 0x00, 0xff});
  return icon;
}

class StatusNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::SessionBus::missing()) TAVRIN_PEER_MISSING(*why);
    if (!TrayHost::in_own_process()) return;
    std::filesystem::create_directories(dir_.path() / "run");
    bus_.emplace(dir_.path() / "run");
    ASSERT_TRUE(bus_->ready()) << bus_->failure();
    host_.emplace(bus_->address());
    ASSERT_TRUE(host_->ready()) << host_->failure();
  }

  // Starts the program with the tray of `first_menu`.
  void start(std::optional<std::string> bus_address, std::optional<std::filesystem::path> told_file = std::nullopt) {
    AppBuilder builder(testing::main_window_config());
    builder.plugin(status_notifier_plugin(
        {.bus_address = std::move(bus_address), .icon_theme_dir = "/icons/here", .told_file = std::move(told_file)}));
    builder.setup([this](const AppHandle& app) -> Status {
      TrayIconConfig tray;
      tray.id = "tavrin";
      tray.icon = red_icon();
      tray.tooltip = "Tavrin";
      tray.menu = first_menu();
      tray.icon_name = "tavrin";
      tray.on_menu_event = [this](const AppHandle&, const MenuEvent& e) { record("menu " + e.id); };
      tray.on_tray_icon_event = [this](const AppHandle&, const TrayIconEvent& e) {
        if (e.kind == TrayIconEvent::Kind::DoubleClick && e.button == MouseButton::Left) record("icon double-click");
      };
      TAVRIN_RETURN_IF_ERROR(app.create_tray(std::move(tray)));
      return {};
    });
    std::optional<Application> built;
    ASSERT_TRUE(testing::build_without_bridge(builder, built));
    app_.emplace(std::move(*built));
  }

  std::string registered_item() {
    std::string item;
    EXPECT_TRUE(eventually([&] {
      auto items = host_->registered();
      if (!items.empty()) item = items.back();
      return !item.empty();
    }));
    return item;
  }

  TrayHostReport report() const { return app_->handle().state<TrayPublication>()->report(); }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  TempDir dir_;
  std::optional<test::SessionBus> bus_;
  std::optional<TrayHost> host_;
  std::optional<RunningApp> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(StatusNotifier, TheHostReadsTheTrayAndItsClicksRunTheTraysActions) {
  if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  ASSERT_TRUE(host_->start_watcher());
  start(bus_->address());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;
  EXPECT_TRUE(eventually([&] { return report().state == TrayHostState::registered; }));

  const std::vector<std::pair<std::string, json>> properties = {
      {"Id", "tavrin"},
      {"Title", "Tavrin"},
      {"Status", "Active"},
      {"Category", "ApplicationStatus"},
      {"IconName", "tavrin"},
      {"IconThemePath", "/icons/here"},
      {"Menu", "/MenuBar"},
      {"ToolTip", json::array({"tavrin", json::array(), "Tavrin", ""})},
      // Sizes up to the image's own, as ARGB: the first pixel opaque red.
      {"IconPixmap", json::array({json::array({16, 16, {{"size", 1024}, {"head", {255, 255, 0, 0}}}}),
                                  json::array({22, 22, {{"size", 1936}, {"head", {255, 255, 0, 0}}}}),
                                  json::array({24, 24, {{"size", 2304}, {"head", {255, 255, 0, 0}}}}),
                                  json::array({32, 32, {{"size", 4096}, {"head", {255, 255, 0, 0}}}})})},
  };
  for (const auto& [name, expected] : properties) {
    auto got = host_->item_property(item, name);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, expected) << name;
  }

  auto layout = host_->layout(item);
  ASSERT_TRUE(layout) << layout.error().what();
  const json& root = layout->at("layout");
  EXPECT_EQ(TrayHost::labels(root),
            (std::vector<std::string>{"Open Tavrin", "-", "Pause Time machine [15 minutes]", "Launch at Login [x]",
                                      // A label's own underscore is doubled, else it marks the access key.
                                      "Replay Workflow [Replay my__flow, No Workflows (disabled)]", "Exit"}));

  ASSERT_TRUE(host_->click(item, TrayHost::find_label(root, "15 minutes")));
  ASSERT_TRUE(host_->click(item, TrayHost::find_label(root, "Exit")));
  ASSERT_TRUE(host_->activate(item));
  EXPECT_TRUE(eventually([&] { return events().size() == 3; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"menu timeline-pause-15m", "menu quit", "icon double-click"}));

  const struct {
    std::string label;
    std::string error;
  } refused[] = {
      {"No Workflows", "menu item replay-no-workflows is disabled"},
      {"Replay Workflow", "no menu item with id"},  // a submenu is opened, not clicked
  };
  for (const auto& c : refused) {
    Status clicked = host_->click(item, TrayHost::find_label(root, c.label));
    ASSERT_FALSE(clicked) << c.label;
    EXPECT_NE(clicked.error().what().find(c.error), std::string::npos) << clicked.error().what();
  }
  EXPECT_FALSE(host_->click(item, 9999));
  EXPECT_EQ(events().size(), 3u) << "a refused click runs nothing";
}

TEST_F(StatusNotifier, EveryChangeReachesTheHost) {
  if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  ASSERT_TRUE(host_->start_watcher());
  start(bus_->address());
  const std::string item = registered_item();
  ASSERT_FALSE(item.empty());
  auto before = host_->layout(item);
  ASSERT_TRUE(before);
  const int quit_id = TrayHost::find_label(before->at("layout"), "Exit");
  auto tray = app_->handle().tray_by_id("tavrin");
  ASSERT_TRUE(tray);

  // The same entries in other words (the interface language switched): their properties change.
  Menu relabelled = first_menu();
  relabelled.items[0].text = "Tavrin öffnen";
  relabelled.items.back().text = "Beenden";
  ASSERT_TRUE(tray->set_menu(relabelled));
  EXPECT_TRUE(eventually([&] { return host_->updated_labels().size() == 2; }));
  EXPECT_EQ(host_->updated_labels(), (std::vector<std::string>{"Tavrin öffnen", "Beenden"}));
  auto relabelled_layout = host_->layout(item);
  ASSERT_TRUE(relabelled_layout);
  EXPECT_GT(relabelled_layout->at("revision"), before->at("revision"));
  EXPECT_EQ(TrayHost::find_label(relabelled_layout->at("layout"), "Beenden"), quit_id);

  // Other entries (a replay started): a new layout, and an entry kept across it keeps its id.
  ASSERT_TRUE(tray->set_menu(Menu{{MenuItem::item("replay-stop", "Stop Replay"), MenuItem::item("quit", "Exit")}}));
  EXPECT_TRUE(eventually([&] {
    auto signals = host_->item_signals();
    return std::find(signals.begin(), signals.end(), "LayoutUpdated") != signals.end();
  }));
  auto after = host_->layout(item);
  ASSERT_TRUE(after);
  EXPECT_EQ(TrayHost::labels(after->at("layout")), (std::vector<std::string>{"Stop Replay", "Exit"}));
  EXPECT_EQ(TrayHost::find_label(after->at("layout"), "Exit"), quit_id);
  ASSERT_TRUE(host_->click(item, TrayHost::find_label(after->at("layout"), "Stop Replay")));
  EXPECT_TRUE(eventually([&] { return events() == std::vector<std::string>{"menu replay-stop"}; }));

  ASSERT_TRUE(tray->set_icon(red_icon(), "tavrin-dark"));
  ASSERT_TRUE(tray->set_tooltip("Tavrin — recording"));
  EXPECT_TRUE(eventually([&] {
    auto signals = host_->item_signals();
    return std::count(signals.begin(), signals.end(), "NewIcon") == 1 &&
           std::count(signals.begin(), signals.end(), "NewToolTip") == 1;
  }));
  EXPECT_EQ(host_->item_property(item, "IconName").value_or(nullptr), "tavrin-dark");
}

TEST_F(StatusNotifier, AWatcherThatStartsLaterStillGetsTheItem) {
  if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  ::testing::internal::CaptureStderr();
  start(bus_->address());
  EXPECT_TRUE(eventually([&] { return report().state == TrayHostState::no_watcher; }));
  EXPECT_EQ(report().detail, "no StatusNotifierWatcher on the session bus");

  ASSERT_TRUE(host_->start_watcher());
  EXPECT_FALSE(registered_item().empty());
  EXPECT_TRUE(eventually([&] { return report().state == TrayHostState::registered; }));
  app_.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tray: the desktop shows no tray icon (no StatusNotifierWatcher on the session bus); its menu stays "
            "reachable through tavrin-bridge --ui tray-menu\n");
}

TEST_F(StatusNotifier, WithoutASessionBusTheTrayStaysInTheProgram) {
  if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  start("unix:path=" + (dir_.path() / "no-bus-here").string());
  EXPECT_TRUE(eventually([&] { return report().state == TrayHostState::no_session_bus; }));
  EXPECT_TRUE(report().detail.starts_with("session bus: ")) << report().detail;
  // The bridge's road is untouched.
  detail::AppCore& core = *app_->handle().core();
  EXPECT_TRUE(detail::click_tray_menu(core, "", "quit"));
  EXPECT_TRUE(eventually([&] { return events() == std::vector<std::string>{"menu quit"}; }));
}

// The want of a tray is said on the terminal once while it stays the same, over the restarts of a session.
TEST_F(StatusNotifier, AMissingTrayIsSaidOnceUntilItChanges) {
  if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  const std::filesystem::path told = dir_.path() / "run" / "tray-told";
  const std::string no_bus = "unix:path=" + (dir_.path() / "no-bus-here").string();
  struct LogFile : LogWriter {
    void write(LogLevel, std::chrono::system_clock::time_point, std::string_view line) override {
      std::lock_guard lock(mutex);
      if (line.starts_with("tray: ")) ++lines;
    }
    std::mutex mutex;
    int lines = 0;  // guarded by mutex
  };
  auto log_file = std::make_shared<LogFile>();
  ASSERT_TRUE(init_logging({.console = false, .file = std::nullopt, .writers = {log_file}}));
  ::testing::internal::CaptureStderr();
  for (int start_number = 0; start_number < 2; ++start_number) {
    start(no_bus, told);
    EXPECT_TRUE(eventually([&] { return report().state == TrayHostState::no_session_bus; }));
    app_.reset();
  }
  // A tray the desktop shows makes its next want worth saying again.
  ASSERT_TRUE(host_->start_watcher());
  start(bus_->address(), told);
  registered_item();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(told); }));
  app_.reset();
  start(no_bus, told);
  EXPECT_TRUE(eventually([&] { return report().state == TrayHostState::no_session_bus; }));
  app_.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t said = 0;
  for (std::size_t at = err.find("tray: the desktop shows no tray icon"); at != std::string::npos;
       at = err.find("tray: the desktop shows no tray icon", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 2u) << err;
  shutdown_logging();
  // The log has each of the three wants.
  std::lock_guard lock(log_file->mutex);
  EXPECT_EQ(log_file->lines, 3);
}

}  // namespace
}  // namespace tavrin::platform::framework
