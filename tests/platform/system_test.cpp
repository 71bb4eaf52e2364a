#include "platform/system.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(System, NoOpsSucceedAndCrashReportsAreOff) {
  EXPECT_TRUE(secure_library_search());
  ASSERT_TRUE(suppress_crash_reports());
  struct rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 0u);
}

TEST(System, CurrentExecutableIsThisTestProgram) {
  auto path = current_executable();
  ASSERT_TRUE(path) << path.error().what();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "tavrin_platform_tests");
}

}  // namespace
}  // namespace tavrin::platform
