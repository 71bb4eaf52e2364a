// Desktop notifications reach a real notification service (dunst on a private session bus) with the
// program's name, title and body; a missing bus is an error, and a service that goes away and comes back
// neither ends the program nor keeps later notifications from it.
#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/notification_daemon.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform {
namespace {

using test::ReceivedNotification;

constexpr const char* kFinished = "An automation finished. Open Tavrin for details.";

// The bus goes and comes back at the address the program was given, as a session's bus restarted in its
// runtime folder does: the address names a link, moved from the first bus to the second. The test runs in
// a process of its own that has the address from its start, before GLib's threads.
constexpr const char* kBusLink = "TAVRIN_TEST_BUS_LINK";

TEST(DesktopNotifier, ShowsOnTheSessionBusServiceAndOutlivesIt) {
  if (auto why = test::NotificationDaemon::missing()) TAVRIN_PEER_MISSING(*why);
  const char* given = std::getenv(kBusLink);
  if (given == nullptr) {
    test::TempDir links("tavrin-bus-link");
    const std::string link = (links / "bus").string();
    return test::run_this_test_alone({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + link}, {kBusLink, link}});
  }
  const std::filesystem::path link = given;
  const auto point_at = [&](const test::NotificationDaemon& daemon) {
    const std::string prefix = "unix:path=";
    ASSERT_EQ(daemon.bus_address().rfind(prefix, 0), 0u) << daemon.bus_address();
    const std::filesystem::path next = link.parent_path() / "next";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(daemon.bus_address().substr(prefix.size()), next);
    std::filesystem::rename(next, link);
  };

  test::NotificationDaemon first;
  ASSERT_TRUE(first.ready()) << first.failure();
  point_at(first);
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

  // A new bus at the same address: the same notifier reaches it.
  test::NotificationDaemon second;
  ASSERT_TRUE(second.ready()) << second.failure();
  point_at(second);
  ASSERT_TRUE(notifier.show("Tavrin", "An automation needs approval. Open Automations within 15 minutes."));
  got = second.received();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, (std::vector<ReceivedNotification>{
                      {"Tavrin", "Tavrin", "An automation needs approval. Open Automations within 15 minutes."}}));
}

TEST(DesktopNotifier, WithoutASessionBusFailsAndStartsNone) {
  if (!test::other_thread_names().empty()) return test::run_this_test_alone();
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
