// Desktop notifications reach a real notification service (dunst on a private session bus) with the
// program's name, title and body; a missing bus is an error, and a service that goes away and comes back
// neither ends the program nor keeps later notifications from it.
#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include "support/notification_daemon.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {

using test::ReceivedNotification;

constexpr const char* kFinished = "An automation finished. Open Tavrin for details.";

TEST(DesktopNotifier, ShowsOnTheSessionBusServiceAndOutlivesIt) {
  if (auto why = test::NotificationDaemon::missing()) TAVRIN_PEER_MISSING(*why);
  test::NotificationDaemon first;
  ASSERT_TRUE(first.ready()) << first.failure();
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", first.bus_address());

  DesktopNotifier notifier;
  ASSERT_TRUE(notifier.show("Tavrin", kFinished)) << "a running service takes the notification";
  auto got = first.received();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, (std::vector<ReceivedNotification>{{"Tavrin", "Tavrin", kFinished}}));

  // The bus goes: the notification fails, and this process is still here to say so.
  first.stop();
  Status lost = notifier.show("Tavrin", "An automation failed. Open Tavrin for details.");
  ASSERT_FALSE(lost);
  EXPECT_FALSE(lost.error().what().empty());

  // A new bus at another address: the same notifier reaches it.
  test::NotificationDaemon second;
  ASSERT_TRUE(second.ready()) << second.failure();
  test::ScopedEnv next_bus("DBUS_SESSION_BUS_ADDRESS", second.bus_address());
  ASSERT_TRUE(notifier.show("Tavrin", "An automation needs approval. Open Automations within 15 minutes."));
  got = second.received();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, (std::vector<ReceivedNotification>{
                      {"Tavrin", "Tavrin", "An automation needs approval. Open Automations within 15 minutes."}}));
}

TEST(DesktopNotifier, WithoutASessionBusFailsAndStartsNone) {
  test::TempDir runtime("tavrin-no-bus");
  test::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv empty_runtime("XDG_RUNTIME_DIR", runtime.path().string());
  DesktopNotifier notifier;
  Status shown = notifier.show("Tavrin", kFinished);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().what(),
            "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not exist");
}

}  // namespace
}  // namespace tavrin::platform
