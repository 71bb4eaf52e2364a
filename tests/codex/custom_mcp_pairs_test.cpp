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

// The saved list refuses a field of the record given twice, and skips a key that names no field whatever
// it holds, a repeat inside it included.
TEST(ReadCustomMcpPairs, SavedListRefusesRepeatedFieldsOnly) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"([{"name":"a","transport":"stdio","note":1,"note":2}])", true},
      {R"([{"name":"a","transport":"stdio","extra":{"k":1,"k":2}}])", true},
      {R"([{"name":"a","transport":"stdio","env":[{"key":"A","value":"1","x":1,"x":2}]}])", true},
      {R"([{"name":"a","transport":"stdio"},{"name":"b","name":"c","transport":"stdio"}])", false},
      {R"([{"name":"a","transport":"stdio","enabled":true,"enabled":false}])", false},
      {R"([{"name":"a","transport":"stdio","env":[{"key":"A","key":"B","value":"1"}]}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_custom_mcp_servers(c.text).has_value(), c.reads) << c.text;
}

}  // namespace
}  // namespace tavrin::codex
