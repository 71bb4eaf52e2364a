// The MCP server mode as the official MCP SDK sees it: a stdio client spawns the built program and drives
// it against a loopback computer-use broker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_broker.hpp"
#include "platform/account_context.hpp"
#include "support/mcp_sdk.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

constexpr const char* kAccount = "sdk-client-user";

TEST(McpSdkClient, InitialisesListsCallsAbortsFillsTheQueueAndCloses) {
  const auto sdk = test::find_mcp_sdk();
  if (!sdk) TAVRIN_PEER_MISSING(sdk.error());

  test::TempDir temp("tavrin-sdk-client");
  test::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
  auto profile = platform::profile_dir_for_user(kAccount);
  ASSERT_TRUE(profile) << profile.error().what();

  const std::filesystem::path fifo = temp.path() / "held";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, keeps the pipe open
  ASSERT_GE(held_fd, 0);

  test::FakeBroker broker;
  ASSERT_TRUE(broker.write_discovery(*profile / "data" / "computer-use"));
  broker.answer_with([held_fd](const json& request) -> std::optional<std::string> {
    const std::string tool = request.value("tool_name", "");
    if (tool == "computer.scroll") {
      (void)!::write(held_fd, "held\n", 5);
      return std::nullopt;
    }
    if (tool == "computer.click") return R"({"error":"Element not found"})";
    return json{{"result", {{"seen", tool}, {"arguments", request["arguments"]}}}}.dump();
  });

  const test::ProgramRun run =
      sdk->drive("tests/mcp/sdk_client.mjs", {{"BROKER_FIFO", fifo.string()}, {"TAVRIN_PROFILE_KEY", kAccount}});
  ::close(held_fd);
  ASSERT_EQ(run.status, 0u) << run.err << run.out;
  const json summary = json::parse(run.out);
  EXPECT_EQ(summary["held"], 2);
  EXPECT_TRUE(broker.wait_for_dropped(2)) << "both held requests saw their connection close";
  std::size_t scrolls = 0;
  for (const json& request : broker.requests()) scrolls += request["tool_name"] == "computer.scroll";
  EXPECT_EQ(scrolls, 2u) << "calls that waited in the queue never reached the broker";
}

}  // namespace
}  // namespace tavrin::mcp
