// The integration bridge's tool request body: its three members are required and a repeated one is refused.
#include <gtest/gtest.h>

#include "integrations/bridge_request.hpp"

namespace tavrin::integrations {
namespace {

TEST(BridgeToolRequestBody, TakesTheThreeMembersAndRefusesRepeats) {
  auto read = read_bridge_tool_request(R"({"request_id":"r1","name":"gmail.send","arguments":null,"extra":[1]})");
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->request_id, "r1");
  EXPECT_EQ(read->name, "gmail.send");
  EXPECT_TRUE(read->arguments.is_null()) << "any value, null included, is an argument value";

  struct Case {
    const char* body;
    const char* error;  // its beginning
  };
  const Case cases[] = {
      {R"({"request_id":"r1","name":"a","name":"b","arguments":{}})", "invalid JSON at byte"},
      {R"({"request_id":"r1","name":"a"})", "missing field `arguments`"},
      {R"({"name":"a","arguments":{}})", "missing field `request_id`"},
      {R"({"request_id":1,"name":"a","arguments":{}})", "invalid type for `request_id`: expected a string"},
      {R"(["r1","a",{}])", "invalid type: expected struct Request"},
      {R"({"request_id":"r1",)", "invalid JSON at byte"},
  };
  for (const Case& c : cases) {
    auto refused = read_bridge_tool_request(c.body);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_TRUE(refused.error().what().starts_with(c.error)) << refused.error().what();
  }
}

}  // namespace
}  // namespace tavrin::integrations
