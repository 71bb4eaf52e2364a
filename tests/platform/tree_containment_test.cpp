#include "platform/tree_containment.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"
#include "support/run_program.hpp"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

// Every way a member leaves its tree: a session of its own, nohup, a double fork that orphans it, SIGTERM
// ignored, and (the last one) all of them at once. Each leaf says "up" before it becomes a sleep.
constexpr const char* kHidingTree =
    "setsid sh -c 'echo up; exec sleep 1001' &\n"
    "nohup sh -c 'echo up; exec sleep 1002' &\n"
    "(sh -c 'echo up; exec sleep 1003' &) &\n"
    "sh -c 'trap \"\" TERM; sh -c \"echo up; exec sleep 1004\" & wait' &\n"
    "[ \"$1\" = orphan ] && (setsid sh -c 'trap \"\" TERM; echo up; exec sleep 1005' &) &\n"
    "wait\n";

ProcessOptions hiding_tree(const test::ProcessMarker& marker, bool with_orphan) {
  ProcessOptions options{.program = "/bin/sh", .args = {"-c", kHidingTree, "tree", with_orphan ? "orphan" : "-"}};
  options.env = process_environment();
  (*options.env)[test::ProcessMarker::kName] = marker.value();
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null;
  return options;
}

// Reads one "up" per leaf from the tree's shared output: then every leaf runs.
void await_leaves(int fd, int leaves) {
  std::string pending;
  for (int i = 0; i < leaves; ++i) {
    auto line = test::read_line(fd, pending);
    ASSERT_TRUE(line) << line.error().what();
    ASSERT_EQ(*line, "up");
  }
}

TEST(TreeContainment, StopEndsMembersThatLeftTheGroupAndNothingOutsideTheTree) {
  test::ProcessMarker marker;
  // A process of this program outside the tree, in a session of its own like the user's editor: it is
  // neither below the tree's child nor in its group.
  ProcessOptions outside_options{.program = "sleep", .args = {"1006"}};
  outside_options.breakaway = true;
  auto outside = spawn_process(outside_options);
  ASSERT_TRUE(outside) << outside.error().what();

  auto tree = spawn_in_job(hiding_tree(marker, false));
  ASSERT_TRUE(tree) << tree.error().what();
  await_leaves(tree->stdout_pipe.get(), 4);
  ASSERT_GE(marker.running().size(), 6u) << "the shell, the TERM-ignoring one and four sleeps";

  // Named while they run; a bound of nothing touches none of them.
  const std::vector<TreeSurvivor> members = tree_members({.root = tree->child->pid(), .group = tree->child->pgid()});
  EXPECT_GE(members.size(), 6u);
  EXPECT_EQ(std::count_if(members.begin(), members.end(), [](const TreeSurvivor& m) { return m.name == "sleep"; }), 4);
  Status cut_short = run_current_thread(stop_owned_process_tree(*tree, {.descendants = 0ms, .poll = 1ms}));
  ASSERT_FALSE(cut_short);
  EXPECT_TRUE(cut_short.error().what().starts_with("owned descendants did not exit (still running: "))
      << cut_short.error().what();
  EXPECT_NE(cut_short.error().what().find(" sleep"), std::string::npos) << cut_short.error().what();
  EXPECT_GE(marker.running().size(), 6u);

  Status stopped = run_current_thread(stop_owned_process_tree(*tree));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
  EXPECT_EQ(tree->child->try_wait(), kSignalledBit | SIGKILL);

  EXPECT_FALSE(outside->try_wait()) << "a process outside the tree was ended";
  ASSERT_TRUE(outside->kill(SIGKILL));
  outside->wait();
}

// Under a keeper (the program's process guard), even a member orphaned into a session of its own is
// reparented to the keeper and ended; the keeper says which process it started.
TEST(TreeContainment, AKeeperEndsAMemberOrphanedIntoASessionOfItsOwn) {
  test::ProcessMarker marker;
  const ProcessGuard keeper{.program = TAVRIN_PLATFORM_TEST_HELPER};
  auto tree = spawn_guarded_in_job(hiding_tree(marker, true), keeper);
  ASSERT_TRUE(tree) << tree.error().what();
  ASSERT_TRUE(tree->guarded_pid);
  EXPECT_NE(*tree->guarded_pid, tree->child->pid());
  await_leaves(tree->stdout_pipe.get(), 5);
  const std::vector<pid_t> running = marker.running();
  EXPECT_NE(std::find(running.begin(), running.end(), *tree->guarded_pid), running.end());

  Status stopped = run_current_thread(stop_owned_process_tree(*tree));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
}

// Waits on pidfds until every one of `pids` has ended; false when one outlives a limit that only keeps a
// broken test from hanging.
bool all_end(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) continue;  // already gone
    pollfd fd{pidfd.get(), POLLIN, 0};
    if (::poll(&fd, 1, 60'000) != 1) return false;
  }
  return true;
}

// A guard killed outright (a user's MCP server's): its keeper's death signal ends the whole tree, the
// members hidden in sessions of their own and ignoring SIGTERM included.
TEST(TreeContainment, AGuardKilledOutrightLeavesNoProcessOfItsTree) {
  test::ProcessMarker marker;
  auto tree = spawn_guarded_in_job(hiding_tree(marker, true), {.program = TAVRIN_PLATFORM_TEST_HELPER});
  ASSERT_TRUE(tree) << tree.error().what();
  await_leaves(tree->stdout_pipe.get(), 5);
  const std::vector<pid_t> members = marker.running();
  ASSERT_GE(members.size(), 8u) << "the keeper, the shells and five sleeps";

  ASSERT_TRUE(tree->child->kill(SIGKILL));
  EXPECT_EQ(tree->child->wait(), kSignalledBit | SIGKILL);
  EXPECT_TRUE(all_end(members));
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
}

TEST(TreeContainment, SurvivorsAreDescribedForAnErrorText) {
  EXPECT_EQ(describe_survivors({}), "");
  EXPECT_EQ(describe_survivors({{4242, "sleep"}, {4250, "node server"}}), "4242 sleep, 4250 node server");
}

}  // namespace
}  // namespace tavrin::platform
