// The broker as agents reach it: the official MCP SDK drives `Tavrin mcp`, whose computer tools go to a
// broker running in this process with a scripted desktop behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua_fixture.hpp"
#include "desktop_rig.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"

namespace tavrin::cua {
namespace {

TEST(BrokerThroughTheMcpSdk, ToolsSessionLinesHeldDesktopAndPolicy) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());

  testing::SignedInProfile profile;
  auto threads = std::make_shared<OwnedThreads>();
  auto state = new_computer_use_broker_state(threads);
  testing::DesktopRig rig(state);
  rig.tools->set_windows({testing::desktop_window(7, "Notes", "notes", true)});
  auto tools = rig.dispatcher;
  tools->on("computer.click", [](const ComputerToolCall&, const nlohmann::json&) -> Task<ToolAnswer> {
    co_return fail(ax_failure("element index 4 is absent"));
  });
  const std::filesystem::path discovery = profile.computer_use() / "broker.json";
  ASSERT_TRUE(start_computer_use_broker_at(state, discovery));

  auto run = [&](const std::string& mode) {
    return sdk->drive("tests/cua/broker_sdk_client.mjs",
                      {{"BROKER_JSON", discovery.string()}, {"MODE", mode}, {"TAVRIN_PROFILE_KEY", testing::kCuaTestAccount}});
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
