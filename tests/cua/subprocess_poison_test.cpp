// A start that throws while holding the spawn lock poisons it for the rest of the process: the test runs
// in a child process of its own, so the suite's other spawns keep working when it runs whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "cua/subprocess.hpp"

namespace tavrin::cua {
namespace {

platform::ProcessOptions poison_command() {
  platform::ProcessOptions options;
  options.program = "/bin/true";
  return options;
}

TEST(CuaSubprocessPoisoned, AStartThatThrewRefusesEveryLaterSpawn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool threw = false;
        try {
          (void)spawn_cua_subprocess(poison_command(), [](const platform::ProcessOptions&) -> Result<platform::ChildProcess> {
            throw std::runtime_error("starter broke");
          });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        auto later = spawn_cua_subprocess(poison_command());
        const bool refused = !later && later.error().what() == "process spawn lock poisoned";
        std::_Exit(threw && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::cua
