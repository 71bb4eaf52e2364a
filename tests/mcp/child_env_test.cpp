#include <gtest/gtest.h>

#include <string>

#include "mcp/child_env.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"

namespace tavrin::mcp {
namespace {

using models::routing::HelperRouter;

std::string child_env_error(const std::optional<HelperRouter>& inherited) {
  auto env = mcp_child_env(inherited);
  return env ? std::string("no error") : env.error().what();
}

// The account context is set once per process, so the whole sequence runs in one test, in a process of
// its own.
TEST(ChildEnvironment, HelperPassesOnItsRoadAndStopsAtTheFirstMissingPiece) {
  // It starts from a process no test has signed in yet, and signs it in.
  if (!test::in_fresh_process()) return;
  EXPECT_EQ(child_env_error(std::nullopt), "Account has not been initialized");
  EXPECT_EQ(child_env_error(HelperRouter{std::nullopt, "helper-key", 41234}), "Local router trust is unavailable")
      << "the trust anchor comes first";

  ASSERT_TRUE(platform::set_account_context("acct-1"));
  EXPECT_EQ(child_env_error(HelperRouter{std::nullopt, "helper-key", 41234}), "Local router trust is unavailable");
  EXPECT_EQ(child_env_error(HelperRouter{"\xff", "helper-key", 41234}), "Local router trust is unavailable");
  EXPECT_EQ(child_env_error(HelperRouter{"", "", 41234}), "Main app router unavailable");

  auto env = mcp_child_env(HelperRouter{"", "helper-key", 41234});
  ASSERT_TRUE(env.has_value()) << env.error().what();
  EXPECT_EQ(*env, (ChildEnvironment{{"TAVRIN_PROFILE_KEY", "acct-1"},
                                    {"TAVRIN_ROUTER_CA", ""},
                                    {"TAVRIN_HELPER_KEY", "helper-key"},
                                    {"TAVRIN_ROUTING_PORT", "41234"}}));

  // The desktop process hands out the CA it holds.
  auto desktop = mcp_child_env();
  ASSERT_TRUE(desktop.has_value()) << desktop.error().what();
  EXPECT_TRUE((*desktop)[1].second.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE((*desktop)[2].second, "helper-key");
}

}  // namespace
}  // namespace tavrin::mcp
