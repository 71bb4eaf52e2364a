#include "support/mcp_sdk.hpp"

#include "support/peer.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tavrin::test {

ProgramRun McpSdk::drive(const std::string& drive, std::map<std::string, std::optional<std::string>> env) const {
  env["MCP_SDK_ROOT"] = root.string();
  env["TAVRIN_PROGRAM"] = built_program("Tavrin").string();
  env["TAVRIN_BRIDGE_PORT"] = std::nullopt;
  return run_program(node, {(source / "tests" / "support" / "mcp_sdk_client.mjs").string(), (source / drive).string()},
                     env);
}

std::expected<McpSdk, std::string> find_mcp_sdk() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "TAVRIN_SOURCE_DIR is not set";
    return std::unexpected("TAVRIN_SOURCE_DIR is not set");
  }
  std::optional<std::filesystem::path> node = find_on_path("node");
  if (!node) return std::unexpected(program_missing(kNode));
  const std::filesystem::path root = std::filesystem::path(source) / ".deps" / (std::string("mcp-sdk-") + kMcpSdkVersion);
  if (!std::filesystem::exists(root / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
    return std::unexpected(peer_missing("the MCP SDK in " + root.string(),
                                        setup_step::npm(std::string("@modelcontextprotocol/sdk@") + kMcpSdkVersion)));
  }
  return McpSdk{.node = std::move(*node), .root = root, .source = source};
}

}  // namespace tavrin::test
