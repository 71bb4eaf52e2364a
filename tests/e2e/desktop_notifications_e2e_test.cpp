// The running program's desktop notifications reach the session bus's notification service (a private
// dunst): resuming a paused Time machine shows "Tavrin" / "Time machine recording resumed.", and the status
// report's notification item says none failed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"
#include "support/eventually.hpp"
#include "support/notification_daemon.hpp"
#include "support/peer.hpp"

namespace tavrin::e2e {
namespace {

using nlohmann::json;

// The service comes up before the program, which is started on its bus.
struct NotificationServiceFirst {
  test::NotificationDaemon daemon;
};

class DesktopNotifications : public NotificationServiceFirst, public SignedInDesktopTest {
 protected:
  DesktopNotifications()
      : SignedInDesktopTest("notifications-e2e", {{"DBUS_SESSION_BUS_ADDRESS", daemon.bus_address()}}) {}

  void SetUp() override {
    if (auto why = test::NotificationDaemon::missing()) TAVRIN_PEER_MISSING(*why);
    ASSERT_TRUE(daemon.ready()) << daemon.failure();
    SignedInDesktopTest::SetUp();
  }

  json call(const std::string& command, const json& args) { return bridge({command, args.dump()}); }
};

TEST_F(DesktopNotifications, ACommandsNotificationReachesTheDesktop) {
  ASSERT_EQ(call("set_capture_paused", {{"paused", true}}).value("ok", false), true);
  ASSERT_EQ(call("set_capture_paused", {{"paused", false}}).value("ok", false), true);
  std::vector<test::ReceivedNotification> shown;
  EXPECT_TRUE(test::eventually([&] {
    auto got = daemon.received();
    if (got) shown = *got;
    return !shown.empty();
  }));
  EXPECT_EQ(shown, (std::vector<test::ReceivedNotification>{{"Tavrin", "Tavrin", "Time machine recording resumed."}}));

  const json report = call("get_system_status", json::object());
  ASSERT_EQ(report.value("ok", false), true) << report;
  for (const auto& group : report.at("result").at("groups")) {
    for (const auto& item : group.at("items")) {
      if (item.at("id") == "notifications") {
        EXPECT_EQ(item.at("detail_code"), "notifications_ok") << item;
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::e2e
