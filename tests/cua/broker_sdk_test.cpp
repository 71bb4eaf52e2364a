// The broker as agents reach it: the official MCP SDK drives `Tavrin mcp`, whose computer tools go to a
// broker running in this process with a scripted desktop behind it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua_fixture.hpp"
#include "desktop_rig.hpp"
#include "support/run_program.hpp"

namespace tavrin::cua {
namespace {

constexpr const char* kSdkVersion = "1.32.3";  // as scripts/setup pins it

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string rest = path;
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::filesystem::path candidate = std::filesystem::path(rest.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

TEST(BrokerThroughTheMcpSdk, ToolsSessionLinesHeldDesktopAndPolicy) {
  const std::optional<std::filesystem::path> node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed; scripts/setup installs it";
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path sdk = std::filesystem::path(source) / ".deps" / (std::string("mcp-sdk-") + kSdkVersion);
  if (!std::filesystem::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
    GTEST_SKIP() << "the MCP SDK is not installed in " << sdk << "; run scripts/setup";
  }

  testing::SignedInProfile profile("cua-sdk-user");
  auto state = new_computer_use_broker_state();
  testing::DesktopRig rig(state);
  rig.tools->set_windows({testing::desktop_window(7, "Notes", "notes", true)});
  auto tools = rig.dispatcher;
  tools->on("computer.click", [](const ComputerToolCall&, const nlohmann::json&) -> Task<ToolAnswer> {
    co_return std::unexpected(std::string("AX error: element index 4 is absent"));
  });
  const std::filesystem::path discovery = profile.computer_use() / "broker.json";
  ASSERT_TRUE(start_computer_use_broker_at(state, discovery));

  auto run = [&](const std::string& mode) {
    return test::run_program(*node, {(std::filesystem::path(source) / "tests" / "cua" / "broker_sdk_client.mjs").string()},
                             {{"MCP_SDK_ROOT", sdk.string()},
                              {"TAVRIN_PROGRAM", test::built_program("Tavrin").string()},
                              {"BROKER_JSON", discovery.string()},
                              {"MODE", mode},
                              {"TAVRIN_PROFILE_KEY", "cua-sdk-user"},
                              {"TAVRIN_BRIDGE_PORT", std::nullopt}});
  };
  test::ProgramRun ready = run("ready");
  EXPECT_EQ(ready.status, 0u) << ready.err << ready.out;
  ASSERT_FALSE(tools->calls().empty());
  EXPECT_TRUE(tools->calls().front().session_id.starts_with("mcp:")) << tools->calls().front().session_id;
  // The session that drove the desktop keeps it until it goes quiet; here it is let go at once.
  release_claim_for_session(*state, tools->calls().front().session_id);
  {
    auto held = acquire_desktop_lock();
    ASSERT_TRUE(held) << held.error().what();
    test::ProgramRun busy = run("busy");
    EXPECT_EQ(busy.status, 0u) << busy.err << busy.out;
  }
  {
    std::lock_guard lock(state->mutex);
    state->policy.enabled = false;
  }
  test::ProgramRun off = run("off");
  EXPECT_EQ(off.status, 0u) << off.err << off.out;

  shutdown_computer_use_broker(*state);
}

}  // namespace
}  // namespace tavrin::cua
