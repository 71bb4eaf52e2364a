// The accessibility bus as the status report asks it: a bus that answers while its registry has not been
// started yet (no application has published itself) counts no applications; no bus at all is no answer.
#include "platform/atspi/atspi_client.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin::platform::atspi
