// The running program's timeline export asks the desktop portal's file chooser on its session bus (a
// stand-in portal on a bus of the test's own) when no dialog program is scripted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "e2e/desktop_program.hpp"
#include "fakes/fake_portal.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The session bus, up before the program starts on it.
struct SessionBus {
  SessionBus() {
    address = "unix:path=" + (folder.path() / "bus").string();
    platform::ProcessOptions options{.program = "dbus-daemon", .args = {"--session", "--nofork", "--address=" + address}};
    options.stdin_mode = platform::Stdio::null;
    options.stdout_mode = options.stderr_mode = platform::Stdio::null;
    if (auto child = platform::spawn_process(options)) daemon.emplace(std::move(*child));
    (void)test::eventually([&] { return fs::exists(folder.path() / "bus"); });
  }
  test::TempDir folder{"tavrin-session-bus"};
  std::string address;
  std::optional<platform::ChildProcess> daemon;
};

class PortalSaveDialog : protected SessionBus, public SignedInDesktopTest {
 protected:
  PortalSaveDialog() : SignedInDesktopTest("portal-e2e", {{"DBUS_SESSION_BUS_ADDRESS", address}}) {}
  void SetUp() override {
    TAVRIN_NEED_PROGRAMS({"dbus-daemon", "dbus"});
    ASSERT_TRUE(daemon) << "dbus-daemon did not start";
    SignedInDesktopTest::SetUp();
  }
};

TEST_F(PortalSaveDialog, TheExportAsksThePortalWhichTheUserDismisses) {
  test::FakePortal portal(address, 1, "");
  const std::string end = format_rfc3339(now_epoch_ms());
  const json range = {{"range", {{"preset", "all"}, {"end", end}, {"cutoff", end}, {"timeZone", "UTC"}, {"endOffsetMinutes", 0}}}};
  const json answer = bridge({"start_timeline_export", range.dump()});
  EXPECT_EQ(answer.value("result", json()).value("state", ""), "cancelled") << answer.dump();
  EXPECT_NE(portal.options.find("'current_name': <'"), std::string::npos) << portal.options;
  EXPECT_NE(portal.options.find(".zip'>"), std::string::npos) << portal.options;
}

// The quit from the tray with the portal's dialog still open: the program closes the dialog, ends the
// export as cancelled and exits by itself, its sanitizers finding nothing.
TEST_F(PortalSaveDialog, QuittingWithTheDialogOpenClosesItAndEnds) {
  test::FakePortal portal(address, test::kPortalHolds, "");
  const std::string end = format_rfc3339(now_epoch_ms());
  const json range = {{"range", {{"preset", "all"}, {"end", end}, {"cutoff", end}, {"timeZone", "UTC"}, {"endOffsetMinutes", 0}}}};
  Terminal exporting = Terminal::start(env_, {"start_timeline_export", range.dump()});
  ASSERT_TRUE(test::eventually([&] { return portal.asked.load(); }));
  (void)bridge({"--ui", "tray-menu", "quit"});
  const std::optional<std::uint32_t> status = desktop_->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0u);
  desktop_.reset();
  auto answer = exporting.answer();
  if (answer && answer->value("ok", false)) {
    EXPECT_EQ(answer->value("result", json()).value("state", ""), "cancelled") << answer->dump();
  }
}

}  // namespace
}  // namespace tavrin::e2e
