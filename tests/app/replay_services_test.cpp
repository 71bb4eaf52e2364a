// The program's own replay services: with no browser channel hub to reach, a run with web steps gets
// the hub client's reason and goes on without a page.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/replay_services.hpp"
#include "core/runtime.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "cua/web/hub.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::app {
namespace {

// A loopback port nothing listens on: bound once, then given back.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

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
      {"nothing published", std::nullopt, "hub client: read " + rendezvous.string() + " (is Tavrin running?))"},
      {"a record but no hub listening", R"({"v":2,"port":)" + std::to_string(closed_loopback_port()) +
                                             R"(,"secret":")" + std::string(64, 'a') + "\"}",
       "hub client: Connection refused"},
  };
  for (const auto& c : cases) {
    if (c.record) std::ofstream(rendezvous) << *c.record;
    cua::replay::ReplayServices services = structured_replay_services(cua::real_harness_services(), std::make_shared<cua::ReplayFlags>(), {}, {});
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

// In the desktop process the page is driven through the hub it runs: with no browser connected the run
// hears that from the hub at once, and the rendezvous file (here a stale one) is not read.
TEST(StructuredReplayServices, TheDesktopsOwnHubIsAskedInsteadOfTheRendezvousFile) {
  test::TempDir folder("tavrin-replay-services");
  const auto published = folder.path() / "published.json";
  const auto stale = folder.path() / "webchannel.json";
  test::ScopedEnv file("TAVRIN_WEBCHANNEL_FILE", stale.string());
  std::ofstream(stale) << R"({"v":1,"port":1,"secret":"ab"})";
  Runtime runtime;
  runtime.start(2);
  auto hub = cua::web::BrowserHub::create(cua::web::BrowserHubServices{
      .executor = runtime.executor(),
      .rendezvous_file = [published]() -> Result<std::filesystem::path> { return published; },
  });
  auto bound = run_current_thread(hub->hub_bind());
  ASSERT_TRUE(bound) << bound.error().what();
  cua::ReplayStep navigate;
  navigate.action_type = "navigate";
  navigate.typed_text = "https://shop.example/";
  navigate.hint = "Open the shop";
  const cua::ReplayWorkflow workflow{.name = "w", .steps = {navigate}};
  cua::replay::ReplayServices services = structured_replay_services(
      cua::real_harness_services(), std::make_shared<cua::ReplayFlags>(), {}, {}, [hub] { return hub; });
  std::vector<std::string> lines;
  const cua::ReplayRunResult result = run_current_thread(cua::replay::replay_run(
      workflow, services, [&lines](std::string line) { lines.push_back(std::move(line)); }, {}));
  ASSERT_TRUE(result);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("⚠ DOM channel unavailable (extension: no browser extension connected to the hub)"))
      << lines.front();
  runtime.stop();
}

}  // namespace
}  // namespace tavrin::app
