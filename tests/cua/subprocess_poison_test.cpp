// A start that throws while holding the spawn lock poisons it for the rest of the process, so this
// test runs in a process of its own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cua/subprocess.hpp"
#include "platform/process_tree.hpp"
#include "support/run_program.hpp"

namespace tavrin::cua {
namespace {

platform::ProcessOptions poison_command() {
  platform::ProcessOptions options;
  options.program = "/bin/true";
  return options;
}

// The lock is one for every holder: the gate's opening and closing refuse as well.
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
  for (Status taken : {platform::begin_spawn_breakaway(), platform::end_spawn_breakaway()}) {
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().what(), "process spawn lock poisoned");
  }
  EXPECT_TRUE(platform::check_sidecar_spawn_allowed()) << "the gate was left as it was";
}

}  // namespace
}  // namespace tavrin::cua
