// A check that sets process-wide state (an environment variable the code reads once, say) runs in a
// process of its own, so that nothing of it reaches the other tests.
//
//   TEST(ClientDeathTest, TrustsItsOwnAuthorityAlone) { expect_nothing_wrong_in_own_process(check); }
#pragma once

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::test {

// `check` answers what it found wrong, one line each; the test fails with those lines unless it is empty.
// Call it from a test whose suite name ends in "DeathTest", which gtest runs first.
inline void expect_nothing_wrong_in_own_process(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = check();
        std::cerr << wrong;
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace tavrin::test
