// The accessibility bus as the status report asks it: a bus that answers while its registry has not been
// started yet (no application has published itself) counts no applications; no bus at all is no answer.
#include "platform/atspi/atspi_client.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/atspi/bus_calls.hpp"
#include "support/peer.hpp"
#include "support/session_bus.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::platform::atspi {
namespace {

// GTK 2 and 3 run an action inside the bus call through their bridge; GTK 4 and others do not, and an
// application that does not say is taken as not.
TEST(AtspiToolkit, GtkTwoAndThreeRunActionsInsideTheCall) {
  const struct {
    const char* toolkit;
    const char* version;
    bool inside;
  } cases[] = {
      {"gtk", "3.24.38", true}, {"GTK", "3.24.38", true}, {"gtk", "2.24.33", true}, {"GAIL", "", true},
      {"GTK", "4.8.3", false},  {"gtk", "", false},       {"Qt", "5.15.8", false},  {"Gecko", "115.0", false},
      {"", "", false},          {"gtk", "30.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit_runs_actions_in_call(c.toolkit, c.version), c.inside) << c.toolkit << " " << c.version;
  }
}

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

  // The connection's worker thread may hold it a moment longer (a slow build sees that), so the test waits
  // for the connection's own "finalized" notice rather than looking at once.
  struct Freed {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  for (int i = 0; i < 3; ++i) {
    GDBusConnection* connection = bus_calls::connect_to(bus.address(), true);
    ASSERT_NE(connection, nullptr);
    // Left behind if the connection is never freed: its notice may still come, after the test has failed.
    auto* freed = new Freed;
    g_object_weak_ref(
        G_OBJECT(connection),
        [](gpointer data, GObject*) {
          auto* state = static_cast<Freed*>(data);
          std::lock_guard lock(state->mutex);
          state->done = true;
          state->changed.notify_all();
        },
        freed);
    bus_calls::release(connection);
    std::unique_lock lock(freed->mutex);
    const bool gone = freed->changed.wait_for(lock, std::chrono::seconds(30), [&] { return freed->done; });
    ASSERT_TRUE(gone) << "connection " << i << " outlived its release";
    lock.unlock();
    delete freed;
  }
}

}  // namespace
}  // namespace tavrin::platform::atspi
