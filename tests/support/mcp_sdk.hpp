// The official MCP SDK as scripts/setup installs it, driving the built program from node: a test names a
// drive module (see tests/support/mcp_sdk_client.mjs) and reads the summary it prints.
//
//   auto sdk = test::find_mcp_sdk();
//   if (!sdk) TAVRIN_PEER_MISSING(sdk.error());
//   test::ProgramRun run = sdk->drive("tests/mcp/sdk_client.mjs", {{"TAVRIN_PROFILE_KEY", "u1"}});
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::test {

inline constexpr const char* kMcpSdkVersion = "1.32.3";  // as scripts/setup pins it

struct McpSdk {
  std::filesystem::path node;
  std::filesystem::path root;    // the folder the SDK was installed into
  std::filesystem::path source;  // the checkout, in which drives are named

  // Runs the drive at `drive` (relative to the checkout) against the built Tavrin with `env` added; the
  // test's own bridge port is not passed on.
  ProgramRun drive(const std::string& drive, std::map<std::string, std::optional<std::string>> env) const;
};

// node and the SDK, or why they cannot be had (a reason for TAVRIN_PEER_MISSING). Without TAVRIN_SOURCE_DIR the test
// run itself is broken, so that also fails the test.
std::expected<McpSdk, std::string> find_mcp_sdk();

}  // namespace tavrin::test
