// The cua helper's start through the sidecar spawn gate.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "cua/subprocess.hpp"
#include "platform/process_tree.hpp"

namespace tavrin::cua {
namespace {

platform::ProcessOptions true_command() {
  platform::ProcessOptions options;
  options.program = "/bin/true";
  options.stdout_mode = platform::Stdio::pipe;
  return options;
}

TEST(CuaSubprocess, TheGateDecidesAndTheSystemsErrorIsNamed) {
  ASSERT_TRUE(platform::begin_spawn_breakaway());
  bool started = false;
  auto blocked = spawn_cua_subprocess(true_command(), [&](const platform::ProcessOptions& options) {
    started = true;
    return platform::spawn_process(options);
  });
  ASSERT_TRUE(platform::end_spawn_breakaway());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "app restart or update is in progress; sidecar spawn blocked");
  EXPECT_FALSE(started) << "no process starts while blocked";

  auto child = spawn_cua_subprocess(true_command());
  ASSERT_TRUE(child) << child.error().what();
  EXPECT_TRUE(child->stdout_pipe().valid());

  platform::ProcessOptions missing = true_command();
  missing.program = "/nonexistent/tavrin-cua-helper";
  auto refused = spawn_cua_subprocess(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what().rfind("spawn cua subprocess: ", 0), 0u) << refused.error().what();
  EXPECT_NE(refused.error().what().find("No such file or directory"), std::string::npos) << refused.error().what();
}

TEST(CuaSubprocess, SpawnsStartOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto starter = [&](const platform::ProcessOptions& options) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::yield();
    auto child = platform::spawn_process(options);
    --inside;
    return child;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(spawn_cua_subprocess(true_command(), starter)); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace tavrin::cua
