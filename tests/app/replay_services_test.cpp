// The program's own replay services: with no browser channel hub in this build, a run with web steps
// gets the hub client's reason and goes on without a page.
#include <fstream>

#include <gtest/gtest.h>

#include "app/replay_services.hpp"
#include "core/runtime.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::app {
namespace {

TEST(StructuredReplayServices, WebStepsFallBackWithTheHubClientsReason) {
  test::TempDir folder("tavrin-replay-services");
  const auto rendezvous = folder.path() / "webchannel.json";
  test::ScopedEnv file("TAVRIN_WEBCHANNEL_FILE", rendezvous.string());
  cua::ReplayStep navigate;
  navigate.action_type = "navigate";
  navigate.typed_text = "https://shop.example/";
  navigate.hint = "Open the shop";
  const cua::ReplayWorkflow workflow{.name = "w", .steps = {navigate}};

  const struct {
    const char* name;
    std::optional<std::string> record;
    std::string reason;
  } cases[] = {
      {"nothing published", std::nullopt, "hub client: read " + rendezvous.string() + " (is Tavrin running?): "},
      {"a record but no hub to speak to", R"({"v":2,"port":4000,"secret":")" + std::string(64, 'a') + "\"}",
       "hub client: connect 127.0.0.1:4000: this build has no browser channel hub to speak to"},
  };
  for (const auto& c : cases) {
    if (c.record) std::ofstream(rendezvous) << *c.record;
    cua::replay::ReplayServices services = structured_replay_services(cua::real_harness_services());
    std::vector<std::string> lines;
    const cua::ReplayRunResult result = run_current_thread(cua::replay::replay_run(
        workflow, services, [&lines](std::string line) { lines.push_back(std::move(line)); }, {}));
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    const std::string opening = "⚠ DOM channel unavailable (extension: " + c.reason;
    EXPECT_TRUE(lines.front().starts_with(opening)) << c.name << ": " << lines.front();
    EXPECT_TRUE(lines.front().ends_with("); web steps fall back to the model.")) << c.name << ": " << lines.front();
    EXPECT_EQ(result->not_run, std::vector<std::string>{"step 1: navigate to https://shop.example/"}) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::app
