#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codex/custom_mcp.hpp"

namespace tavrin::codex {
namespace {

// Only {"key","value"} objects are pairs: an array, an object used as a map, or a pair missing a member
// fails the server, and with it the whole list.
TEST(ReadCustomMcpPairs, TakesKeyValueObjectsOnly) {
  auto servers = read_custom_mcp_servers(
      R"([{"name":"n","transport":"http","headers":[{"key":"h","value":"v"},{"value":"w","key":"k","x":1}],)"
      R"("env":[{"key":"A","value":"1"},{"key":"A","value":"2"}],"header_env_vars":[{"key":"X-Key","value":"KEY_VAR"}]}])");
  ASSERT_TRUE(servers) << servers.error().what();
  const CustomMcpServer& server = servers->at(0);
  EXPECT_EQ(server.headers, (std::vector<KeyValue>{{"h", "v"}, {"k", "w"}}));
  EXPECT_EQ(server.env, (std::vector<KeyValue>{{"A", "1"}, {"A", "2"}}));
  EXPECT_EQ(server.header_env_vars, (std::vector<KeyValue>{{"X-Key", "KEY_VAR"}}));

  for (const char* bad : {R"([{"name":"n","transport":"http","headers":[["h","v"]]}])",
                          R"([{"name":"n","transport":"stdio","env":[["A","1"]]}])",
                          R"([{"name":"n","transport":"http","header_env_vars":[["X-Key","KEY_VAR"]]}])",
                          R"([{"name":"n","transport":"http","headers":{"h":"v"}}])",
                          R"([{"name":"n","transport":"stdio","env":[{"key":"A"}]}])",
                          R"([{"name":"ok","transport":"stdio"},{"name":"n","transport":"stdio","env":[{"value":"1"}]}])"}) {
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
