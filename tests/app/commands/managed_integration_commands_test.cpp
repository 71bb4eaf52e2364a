// The sign-in attempt commands as the settings page reaches them.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_app.hpp"
#include "integrations/managed/service.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::app::commands {
namespace {

using integrations::managed::IntegrationCatalogue;
using integrations::managed::ManagedIntegrationService;
using integrations::managed::ManagedServices;
using nlohmann::json;
using testing_support::CommandAnswer;

constexpr const char* kStartUpFailure = "app database locked: retry";

class ManagedIntegrationCommands : public testing_support::CommandApp {};

// A service whose start-up cannot open its database answers every attempt command with that failure,
// not with "no such attempt" or "none in progress".
TEST_F(ManagedIntegrationCommands, AttemptCommandsTellAFailedStartUp) {
  ManagedServices services{
      .catalogue = std::make_shared<const IntegrationCatalogue>(integrations::managed::program_catalogue_settings()),
      .database = []() -> Result<database::app::AppDatabase> { return fail(std::string(kStartUpFailure)); },
      .clock = std::make_shared<test::ManualClock>(),
      .trust = {},
      .timings = {}};
  auto service = std::make_shared<ManagedIntegrationService>(std::move(services));
  ASSERT_NO_FATAL_FAILURE(start_app("managed-integration-commands", [&](platform::framework::AppBuilder& builder) {
    builder.manage(service);
  }));
  const std::pair<std::string, json> calls[] = {
      {"get_integration_attempt", json{{"attemptId", std::string(32, 'a')}}},
      {"get_active_integration_attempt", json{{"providerId", "linear"}}},
      {"cancel_integration_attempt", json{{"attemptId", std::string(32, 'a')}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    const CommandAnswer answer = call(command, args);
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second, kStartUpFailure);
  }
}

}  // namespace
}  // namespace tavrin::app::commands
