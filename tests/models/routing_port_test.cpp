#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "models/local_endpoint.hpp"
#include "models/routing/mod.hpp"
#include "models/routing/server.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models {
namespace {

class RoutingPortTest : public ::testing::Test {
 protected:
  test::ScopedEnv port_{"TAVRIN_ROUTING_PORT", std::nullopt, test::OtherThreads::fail};
  test::ScopedEnv older_port_{"TAVRIN_SRE_PORT", std::nullopt, test::OtherThreads::fail};
};

TEST_F(RoutingPortTest, EnvPortCases) {
  struct Case {
    const char* value;
    std::uint16_t port;
    bool warns;
  };
  const Case cases[] = {
      {"41200", 41200, false}, {" 41200\t", 41200, false}, {"+41200", 41200, false},
      {"\xC2\xA0" "41200", 41200, false}, {"65535", 65535, false},
      {"abc", 41100, true}, {"-1", 41100, true}, {"65536", 41100, true}, {"", 41100, true},
      {"+", 41100, true}, {"++1", 41100, true}, {"12 3", 41100, true}, {"0", 0, false},
      {"\xFF", 41100, false},  // not UTF-8: the default without a word
  };
  for (const Case& c : cases) {
    const test::ScopedEnv port("TAVRIN_ROUTING_PORT", std::string(c.value), test::OtherThreads::fail);
    // Never consulted while the newer variable is set.
    const test::ScopedEnv older("TAVRIN_SRE_PORT", std::string("41300"), test::OtherThreads::fail);
    testing::internal::CaptureStderr();
    EXPECT_EQ(routing::routing_port(), c.port) << c.value;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.warns) {
      EXPECT_EQ(err, std::string("[sre] TAVRIN_ROUTING_PORT=\"") + c.value +
                         "\" is not a valid port number; falling back to 41100\n");
    } else {
      EXPECT_EQ(err, "") << c.value;
    }
  }
}

TEST_F(RoutingPortTest, OlderVariableWarnsOnEveryCallAndStateTakesThePort) {
  EXPECT_EQ(routing::routing_port(), 41100);
  const test::ScopedEnv older("TAVRIN_SRE_PORT", std::string("41300"), test::OtherThreads::fail);
  for (int call = 0; call < 2; ++call) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(routing::routing_port(), 41300);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[routing] TAVRIN_SRE_PORT is deprecated; use TAVRIN_ROUTING_PORT\n");
  }
  testing::internal::CaptureStderr();
  routing::SharedRoutingState state = routing::new_routing_state();
  (void)testing::internal::GetCapturedStderr();
  auto held = state->lock_blocking();
  EXPECT_EQ(held->port, 41300);
  EXPECT_FALSE(held->router_task);
  EXPECT_FALSE(held->last_router_start_error);
}

}  // namespace
}  // namespace tavrin::models
