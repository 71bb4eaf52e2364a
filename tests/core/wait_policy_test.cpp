#include "core/wait_policy.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {
namespace wait_policy_test {

TEST(WaitPolicyStart, KeepsTheUsersChoiceAndRestartsOnlyOnce) {
  struct Case {
    std::vector<const char*> environment;
    WaitPolicyStart expected;
  };
  const Case cases[] = {
      {{}, WaitPolicyStart::restart},
      {{"HOME=/home/a", "PATH=/usr/bin"}, WaitPolicyStart::restart},
      {{"OMP_WAIT_POLICY=ACTIVE"}, WaitPolicyStart::as_given},
      {{"HOME=/h", "OMP_WAIT_POLICY=passive"}, WaitPolicyStart::as_given},
      // Set but empty is still the user's choice.
      {{"OMP_WAIT_POLICY="}, WaitPolicyStart::as_given},
      // Only the whole name counts.
      {{"OMP_WAIT_POLICYX=ACTIVE", "XOMP_WAIT_POLICY=ACTIVE", "OMP_WAIT_POLICY"}, WaitPolicyStart::restart},
      // The image started again: never a second time, whatever became of the policy.
      {{"OMP_WAIT_POLICY=PASSIVE", "TAVRIN_ADDED_OMP_WAIT_POLICY=1"}, WaitPolicyStart::added},
      {{"TAVRIN_ADDED_OMP_WAIT_POLICY=1"}, WaitPolicyStart::added},
  };
  for (const Case& c : cases) {
    std::vector<const char*> environment = c.environment;
    environment.push_back(nullptr);
    EXPECT_EQ(wait_policy_start(environment.data()), c.expected)
        << (c.environment.empty() ? "(empty)" : c.environment.back());
  }
}

}  // namespace wait_policy_test
}  // namespace
}  // namespace tavrin
