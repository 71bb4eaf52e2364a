// What the desktop's integration bridge runs for one call: the managed integration service is started before
// the tool's own argument checks, so a service that cannot start answers every call with why.
#include <gtest/gtest.h>

#include <string>

#include "app/integration_bridge.hpp"
#include "integrations/managed/service.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::app {
namespace {

using namespace integrations::managed;
using nlohmann::json;

TEST(BridgeToolRunner, AServiceThatCannotStartAnswersBeforeTheToolsOwnChecks) {
  ManagedServices services{.catalogue = std::make_shared<const IntegrationCatalogue>(program_catalogue_settings()),
                           .database = []() -> Result<database::app::AppDatabase> {
                             return fail("could not open the app database: locked");
                           },
                           .clock = std::make_shared<test::ManualClock>(),
                           .trust = {},
                           .timings = {}};
  auto runner = managed_bridge_tool_runner(std::make_shared<ManagedIntegrationService>(std::move(services)));
  struct Case {
    const char* name;
    json arguments;
  };
  const Case cases[] = {
      {"integrations.call", json::object()},                          // no tool, no connection
      {"integrations.schema", json{{"tool", "x"}}},                   // no connection
      {"integrations.call", json{{"tool", "x"}, {"arguments", 1}}},   // arguments not an object
      {"integrations.list", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments.dump());
    auto outcome = run_current_thread(runner(c.name, c.arguments));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().what(), "could not open the app database: locked");
  }
}

}  // namespace
}  // namespace tavrin::app
