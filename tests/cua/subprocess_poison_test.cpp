// A start that throws while holding the spawn lock poisons it for the rest of the process, so this
// test runs in a process of its own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cua/subprocess.hpp"
#include "support/run_program.hpp"

namespace tavrin::cua {
namespace {

platform::ProcessOptions poison_command() {
  platform::ProcessOptions options;
  options.program = "/bin/true";
  return options;
}

TEST(CuaSubprocessPoisoned, AStartThatThrewRefusesEveryLaterSpawn) {
  if (!test::in_fresh_process()) return;
  EXPECT_THROW((void)spawn_cua_subprocess(poison_command(),
                                          [](const platform::ProcessOptions&) -> Result<platform::ChildProcess> {
                                            throw std::runtime_error("starter broke");
                                          }),
               std::runtime_error);
  auto later = spawn_cua_subprocess(poison_command());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().what(), "process spawn lock poisoned");
}

}  // namespace
}  // namespace tavrin::cua
