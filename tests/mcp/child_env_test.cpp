#include <gtest/gtest.h>

#include <string>

#include "mcp/child_env.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::mcp {
namespace {

std::string child_env_error() {
  auto env = mcp_child_env();
  return env ? std::string("no error") : env.error().what();
}

// The account context is set once per process, so the whole sequence runs in one test.
TEST(ChildEnvironment, HelperPassesOnItsContextAndStopsAtTheFirstMissingPiece) {
  platform::set_helper_process_for_testing(false);
  EXPECT_EQ(child_env_error(), "Account has not been initialized");

  platform::set_helper_process_for_testing(true);
  test::ScopedEnv port("TAVRIN_ROUTING_PORT", std::string("41234"));
  test::ScopedEnv helper("TAVRIN_HELPER_KEY", std::nullopt);
  {
    test::ScopedEnv no_ca("TAVRIN_ROUTER_CA", std::nullopt);
    ASSERT_TRUE(platform::set_account_context("acct-1"));
    test::ScopedEnv key("TAVRIN_HELPER_KEY", std::string("helper-key"));
    EXPECT_EQ(child_env_error(), "Local router trust is unavailable") << "the trust anchor comes first";
  }
  test::ScopedEnv ca("TAVRIN_ROUTER_CA", std::string(""));
  EXPECT_EQ(child_env_error(), "Main app router unavailable");

  test::ScopedEnv key("TAVRIN_HELPER_KEY", std::string("helper-key"));
  auto env = mcp_child_env();
  ASSERT_TRUE(env.has_value()) << env.error().what();
  EXPECT_EQ(*env, (ChildEnvironment{{"TAVRIN_PROFILE_KEY", "acct-1"},
                                    {"TAVRIN_ROUTER_CA", ""},
                                    {"TAVRIN_HELPER_KEY", "helper-key"},
                                    {"TAVRIN_ROUTING_PORT", "41234"}}));

  // The desktop process hands out the CA it holds.
  platform::set_helper_process_for_testing(false);
  auto desktop = mcp_child_env();
  ASSERT_TRUE(desktop.has_value()) << desktop.error().what();
  EXPECT_TRUE((*desktop)[1].second.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE((*desktop)[2].second, "helper-key");
}

}  // namespace
}  // namespace tavrin::mcp
