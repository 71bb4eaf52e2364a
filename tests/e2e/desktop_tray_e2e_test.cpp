// The running program's tray on a desktop: a private session bus with a tray host of the test's own that
// starts after the program, as a panel started late does. The item registers with it, its menu is the
// tray's in the interface language, and its clicks do what `tavrin-bridge --ui tray-menu` does, Exit
// included.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"
#include "support/session_bus.hpp"
#include "support/tray_host.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::TrayHost;

// The bus comes up before the program, which is started on it.
struct BusFirst {
  BusFirst() {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    if (!test::SessionBus::missing()) bus.emplace(dir.path() / "run");
  }
  std::string address() const { return bus ? bus->address() : std::string(); }

  test::TempDir dir{"tavrin-tray-bus"};
  std::optional<test::SessionBus> bus;
};

class DesktopTray : public BusFirst, public SignedInDesktopTest {
 protected:
  DesktopTray() : SignedInDesktopTest("tray-e2e", {{"DBUS_SESSION_BUS_ADDRESS", address()}}) {}

  void SetUp() override {
    if (auto why = test::SessionBus::missing()) TAVRIN_PEER_MISSING(*why);
    if (!TrayHost::in_own_process()) return;
    ASSERT_TRUE(bus->ready()) << bus->failure();
    SignedInDesktopTest::SetUp();
  }

  // The tray item's status report entry.
  json tray_status() {
    const json report = bridge({"get_system_status", "{}"});
    for (const auto& group : report.at("result").at("groups")) {
      for (const auto& item : group.at("items")) {
        if (item.at("id") == "tray") return item;
      }
    }
    return nullptr;
  }

  std::vector<std::string> labels(const TrayHost& host, const std::string& item) {
    auto layout = host.layout(item);
    return layout ? TrayHost::labels(layout->at("layout")) : std::vector<std::string>{layout.error().what()};
  }
};

TEST_F(DesktopTray, ALateTrayHostGetsTheMenuAndItsClicksActAsTheBridgesDo) {
  if (!TrayHost::in_own_process()) return TrayHost::run_alone();
  // No watcher yet: said once, and in the status report.
  EXPECT_TRUE(eventually([&] { return read_file(err_).value_or("").find("tray: the desktop shows no tray icon") != std::string::npos; }));
  const json before = tray_status();
  EXPECT_EQ(before.value("detail_code", ""), "tray_not_shown") << before;
  EXPECT_EQ(before.value("error", ""), "no StatusNotifierWatcher on the session bus") << before;

  TrayHost host(bus->address());
  ASSERT_TRUE(host.ready()) << host.failure();
  ASSERT_TRUE(host.start_watcher());
  std::string item;
  ASSERT_TRUE(eventually([&] {
    auto items = host.registered();
    if (!items.empty()) item = items.back();
    return !item.empty();
  }));
  EXPECT_EQ(tray_status().value("detail_code", ""), "tray_ok");

  EXPECT_EQ(labels(host, item),
            (std::vector<std::string>{"Open Tavrin", "-", "Start Time machine", "-", "Record Workflow",
                                      "Replay Workflow [No Workflows (disabled)]", "-", "Enable Launch at Login", "-",
                                      "Exit"}));
  // The icon is named in the theme the program installed it into, beside the desktop entries naming it.
  EXPECT_EQ(host.item_property(item, "IconName").value_or(nullptr), "tavrin");
  const fs::path icons = root_ / "data" / "icons";
  EXPECT_EQ(host.item_property(item, "IconThemePath").value_or(nullptr), icons.string());
  EXPECT_TRUE(fs::is_regular_file(icons / "hicolor" / "48x48" / "apps" / "tavrin.png"));
  EXPECT_NE(read_file(root_ / "data" / "applications" / "tavrin-workflow.desktop").value_or("").find("\nIcon=tavrin\n"),
            std::string::npos);

  // Record Workflow opens the interface's recording flow, as the bridge's click does. The listener is
  // known to be connected once it has the event a resume publishes.
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();
  ASSERT_TRUE(eventually([&] {
    (void)bridge({"set_capture_paused", R"({"paused":false})"});
    return !program_events_named(root_, "capture:audio-status").empty();
  }));
  auto layout = host.layout(item);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(host.click(item, TrayHost::find_label(layout->at("layout"), "Record Workflow")));
  EXPECT_TRUE(eventually([&] { return !program_events_named(root_, "workflow:recording-open").empty(); }));
  EXPECT_TRUE(eventually([&] {
    const json state = bridge({"--ui", "inspect"});
    for (const auto& window : state.at("result").at("windows")) {
      if (window.at("label") == "main") return window.value("visible", false);
    }
    return false;
  })) << "the main window is revealed";

  // The interface language switched: the host is told the new labels.
  ASSERT_EQ(bridge({"set_ui_locale", R"({"locale":"de"})"}).value("ok", false), true);
  EXPECT_TRUE(eventually([&] {
    auto updated = host.updated_labels();
    return std::find(updated.begin(), updated.end(), "Beenden") != updated.end();
  }));
  EXPECT_EQ(labels(host, item),
            (std::vector<std::string>{"Tavrin öffnen", "-", "Zeitmaschine starten", "-", "Workflow aufzeichnen",
                                      "Workflow wiedergeben [Keine Workflows (disabled)]", "-",
                                      "Beim Anmelden starten aktivieren", "-", "Beenden"}));

  // Exit quits the program.
  layout = host.layout(item);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(host.click(item, TrayHost::find_label(layout->at("layout"), "Beenden")));
  const auto ended = desktop_->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(ended) << "the program is still running";
  EXPECT_EQ(*ended, 0u);
  desktop_.reset();
  const std::string err = read_file(err_).value_or("");
  std::size_t said = 0;
  for (std::size_t at = err.find("tray: the desktop shows no tray icon"); at != std::string::npos;
       at = err.find("tray: the desktop shows no tray icon", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
}

}  // namespace
}  // namespace tavrin::e2e
