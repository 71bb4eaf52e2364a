// The accessibility bus as the status report asks it: a bus that answers while its registry has not been
// started yet (no application has published itself) counts no applications; no bus at all is no answer.
#include "platform/atspi/atspi_client.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "platform/atspi/bus_calls.hpp"
#include "support/peer.hpp"
#include "support/session_bus.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform::atspi {
namespace {

TEST(AtspiApplicationCount, ABusWithoutItsRegistryCountsNoneAndNoBusIsNoAnswer) {
  if (auto why = test::SessionBus::missing()) TAVRIN_PEER_MISSING(*why);
  test::TempDir root("tavrin-atspi-count");
  test::SessionBus bus(root.path());
  ASSERT_TRUE(bus.ready()) << bus.failure();

  // A plain bus stands for the accessibility bus before its registry is started: nothing owns the name.
  AtspiClient answering(AtspiBuses{.accessibility = bus.address()});
  EXPECT_EQ(answering.application_count(), std::optional<std::size_t>(0));

  AtspiClient missing(
      AtspiBuses{.accessibility = "unix:path=" + (root.path() / "no-bus").string()});
  EXPECT_EQ(missing.application_count(), std::nullopt);
}

// Every recording, readiness check and element query connects to the buses anew; a connection let go
// must be freed, not kept alive by a "closed" signal queued where nothing dispatches it.
TEST(AtspiBusConnection, ReleasedConnectionsAreFreed) {
  if (auto why = test::SessionBus::missing()) TAVRIN_PEER_MISSING(*why);
  test::TempDir root("tavrin-atspi-release");
  test::SessionBus bus(root.path());
  ASSERT_TRUE(bus.ready()) << bus.failure();

  for (int i = 0; i < 3; ++i) {
    GDBusConnection* connection = bus_calls::connect_to(bus.address(), true);
    ASSERT_NE(connection, nullptr);
    gpointer alive = connection;
    g_object_add_weak_pointer(G_OBJECT(connection), &alive);
    bus_calls::release(connection);
    EXPECT_EQ(alive, nullptr) << "connection " << i << " outlived its release";
    if (alive != nullptr) g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
  }
}

}  // namespace
}  // namespace tavrin::platform::atspi
