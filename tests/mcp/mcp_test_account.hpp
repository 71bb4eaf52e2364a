// The account this program's tests sign in with. The account context is set once per process, so a test
// program run whole keeps the account of the first test that signed in: every test of it uses this one,
// each in folders of its own.
#pragma once

#include <gtest/gtest.h>

#include "platform/account_context.hpp"

namespace tavrin::test {

inline constexpr const char* kMcpTestAccount = "mcp-test-user";

// Signs the process in as kMcpTestAccount unless an earlier test did; fails the test when the process
// holds another account.
inline void sign_in_mcp_test_account() {
  (void)platform::set_account_context(kMcpTestAccount);
  EXPECT_EQ(platform::current_account_id().value_or(""), kMcpTestAccount) << "another test signed this process in";
}

}  // namespace tavrin::test
