// The MCP server mode as the official MCP SDK sees it: a stdio client spawns the built program and drives
// it against a loopback computer-use broker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_broker.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

constexpr const char* kSdkVersion = "1.32.3";  // as scripts/setup pins it
constexpr const char* kAccount = "sdk-client-user";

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

TEST(McpSdkClient, InitialisesListsCallsAbortsFillsTheQueueAndCloses) {
  const std::optional<std::filesystem::path> node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed; scripts/setup installs it";
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path sdk = std::filesystem::path(source) / ".deps" / (std::string("mcp-sdk-") + kSdkVersion);
  if (!std::filesystem::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
    GTEST_SKIP() << "the MCP SDK is not installed in " << sdk << "; run scripts/setup";
  }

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

  const test::ProgramRun run = test::run_program(
      *node, {(std::filesystem::path(source) / "tests" / "mcp" / "sdk_client.mjs").string()},
      {{"MCP_SDK_ROOT", sdk.string()},
       {"TAVRIN_PROGRAM", test::built_program("Tavrin").string()},
       {"BROKER_FIFO", fifo.string()},
       {"TAVRIN_PROFILE_KEY", kAccount},
       {"TAVRIN_BRIDGE_PORT", std::nullopt}});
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
