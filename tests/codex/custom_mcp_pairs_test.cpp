#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codex/custom_mcp.hpp"

namespace tavrin::codex {
namespace {

TEST(ReadCustomMcpPairs, TakesObjectsAndTwoElementArraysAlike) {
  auto servers = read_custom_mcp_servers(
      R"([{"name":"n","transport":"http","headers":[["h","v"],{"key":"k","value":"w"}],)"
      R"("env":[["A","1"]],"header_env_vars":[["X-Key","KEY_VAR"]]}])");
  ASSERT_TRUE(servers) << servers.error().what();
  const CustomMcpServer& server = servers->at(0);
  EXPECT_EQ(server.headers, (std::vector<McpKeyValue>{{"h", "v"}, {"k", "w"}}));
  EXPECT_EQ(server.env, (std::vector<McpKeyValue>{{"A", "1"}}));
  EXPECT_EQ(server.header_env_vars, (std::vector<McpKeyValue>{{"X-Key", "KEY_VAR"}}));

  // One bad pair fails the server, and with it the whole list.
  for (const char* bad : {R"([{"name":"n","transport":"stdio","env":[["A"]]}])",
                          R"([{"name":"n","transport":"stdio","env":[["A","1","2"]]}])",
                          R"([{"name":"n","transport":"stdio","env":[["A",1]]}])",
                          R"([{"name":"ok","transport":"stdio"},{"name":"n","transport":"stdio","env":[[]]}])"}) {
    EXPECT_FALSE(read_custom_mcp_servers(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrin::codex
