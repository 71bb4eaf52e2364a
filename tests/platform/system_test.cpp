#include "platform/system.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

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

// A program whose file is removed or replaced while it runs (an upgrade, a rebuild) goes on starting
// itself from the image it runs; while its file is still that image, it names the file.
TEST(System, AProgramWhoseFileWentStillStartsItselfAsAChild) {
  test::TempDir folder("tavrin-self-for-child");
  for (const std::string change : {"keep", "remove", "replace"}) {
    const std::filesystem::path copy = folder / ("helper-" + change);
    ASSERT_TRUE(std::filesystem::copy_file(TAVRIN_PLATFORM_TEST_HELPER, copy));
    test::ProgramRun run = test::run_program(copy, {"self-for-child", change});
    EXPECT_EQ(run.status, 0u) << change << ": " << run.out << run.err;
    const std::string first = run.out.substr(0, run.out.find('\n'));
    if (change == "keep") {
      EXPECT_EQ(first, std::filesystem::canonical(copy).string());
    } else {
      EXPECT_TRUE(first.starts_with("/proc/") && first.ends_with("/exe")) << change << ": " << first;
    }
    EXPECT_TRUE(run.out.ends_with("\nalive\n")) << change << ": " << run.out;
  }
}

}  // namespace
}  // namespace tavrin::platform
