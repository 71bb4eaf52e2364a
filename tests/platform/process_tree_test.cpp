#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

ChildProcess start_shell(const std::string& script) {
  ProcessOptions options{.program = "/bin/sh", .args = {"-c", script}};
  options.stdout_mode = Stdio::pipe;
  auto child = spawn_process(options);
  EXPECT_TRUE(child) << child.error().what();
  return std::move(*child);
}

TEST(SpawnGate, BlocksSidecarsWhileOpenAndLetsBreakawayChildrenOut) {
  ASSERT_TRUE(install_app_job());
  EXPECT_EQ(app_job_limits(), kJobLimitKillOnJobClose);
  ASSERT_TRUE(check_sidecar_spawn_allowed());

  ASSERT_TRUE(begin_spawn_breakaway());
  auto blocked = check_sidecar_spawn_allowed();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "app restart or update is in progress; sidecar spawn blocked");
  EXPECT_EQ(app_job_limits(), kJobLimitKillOnJobClose | kJobLimitSilentBreakawayOk);
  ProcessOptions installer{.program = "/bin/true"};
  apply_app_job(installer);
  EXPECT_TRUE(installer.breakaway);

  ASSERT_TRUE(end_spawn_breakaway());
  EXPECT_TRUE(check_sidecar_spawn_allowed());
  ProcessOptions sidecar{.program = "/bin/true"};
  apply_app_job(sidecar);
  EXPECT_FALSE(sidecar.breakaway);
}

// An owned tree stays in this process's session and dies when dropped, even when its command asked to
// break away or the open spawn gate lets other children out.
TEST(OwnedProcessTree, NeverBreaksAwayFromItsOwner) {
  ASSERT_TRUE(install_app_job());
  for (const bool gate_open : {false, true}) {
    for (const bool asked : {false, true}) {
      if (gate_open) {
        ASSERT_TRUE(begin_spawn_breakaway());
      }
      ProcessOptions options{.program = "/bin/sh", .args = {"-c", "exec sleep 30"}};
      options.breakaway = asked;
      auto tree = spawn_in_job(options);
      if (gate_open) {
        ASSERT_TRUE(end_spawn_breakaway());
      }
      ASSERT_TRUE(tree) << tree.error().what();
      const pid_t pid = tree->child->pid();
      EXPECT_EQ(::getsid(pid), ::getsid(0)) << "gate open " << gate_open << ", asked " << asked;
      tree->child.reset();
      const bool ended = test::eventually([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10));
      EXPECT_TRUE(ended) << "gate open " << gate_open << ", asked " << asked;
      if (!ended) ::kill(pid, SIGKILL);
    }
  }
}

TEST(WorkerWatch, ReportsExitStatusAndEachLimit) {
  std::atomic<bool> over{false};
  {
    ChildProcess child = start_shell("exit 3");
    auto job = contain_worker_process(child, "PDF");
    ASSERT_TRUE(job);
    EXPECT_EQ(watch_worker_process(child, *job, over, "PDF"), 3u);
  }
  {
    ChildProcess child = start_shell("exec sleep 30");
    auto job = contain_worker_process(child, "HTML");
    ASSERT_TRUE(job);
    auto result = watch_worker_process(child, *job, over, "HTML", {.time = 100ms});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), "HTML extraction timed out");
  }
  {
    ChildProcess child = start_shell("exec sleep 30");
    auto job = contain_worker_process(child, "Office");
    ASSERT_TRUE(job);
    auto result = watch_worker_process(child, *job, over, "Office", {.peak_memory_bytes = 1});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), "Office worker exceeded the memory limit");
  }
  {
    ChildProcess child = start_shell("exec sleep 30");
    auto job = contain_worker_process(child, "Media");
    ASSERT_TRUE(job);
    std::thread raise([&] {
      std::this_thread::sleep_for(50ms);
      over = true;
    });
    auto result = watch_worker_process(child, *job, over, "Media");
    raise.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), "Media worker exceeded the output limit");
  }
}

TEST(OwnedProcessTree, StopEndsGrandchildrenAndTheChild) {
  ProcessOptions options{.program = "/bin/sh", .args = {"-c", "sleep 30 & sleep 30 & echo $!; wait"}};
  options.stdout_mode = Stdio::pipe;
  auto tree = spawn_in_job(options);
  ASSERT_TRUE(tree) << tree.error().what();
  char buffer[32] = {};
  ASSERT_GT(::read(tree->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  const pid_t grandchild = std::atoi(buffer);
  ASSERT_GT(grandchild, 0);

  Status stopped = run_current_thread(stop_owned_process_tree(*tree));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(tree->child->try_wait(), kSignalledBit | SIGKILL);
  // The grandchild is gone or at most a zombie awaiting its reaper.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tree->child->group_active());
}

// A killed multi-threaded server shows its leader as a zombie while its other threads still exit; a
// descendant that left its group must still be found below it, or it outlives the whole tree.
TEST(OwnedProcessTree, DescendantsBelowAZombieLeaderAreFound) {
  ProcessOptions options{.program = TAVRIN_PLATFORM_TEST_HELPER, .args = {"zombie-leader"}};
  options.stdout_mode = Stdio::pipe;
  auto tree = spawn_in_job(options);
  ASSERT_TRUE(tree) << tree.error().what();
  char buffer[32] = {};
  ASSERT_GT(::read(tree->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  const pid_t escaped = std::atoi(buffer);
  ASSERT_GT(escaped, 0);
  const pid_t leader = tree->child->pid();
  auto leader_state = [leader] {
    std::ifstream stat_file("/proc/" + std::to_string(leader) + "/stat");
    std::string text;
    std::getline(stat_file, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  for (int i = 0; i < 3000 && leader_state() != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(leader_state(), 'Z');

  const std::vector<pid_t> found = live_descendants(::getpid());
  EXPECT_NE(std::find(found.begin(), found.end(), escaped), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), leader), found.end()) << "a zombie is not listed";

  ::kill(escaped, SIGKILL);
  ::kill(leader, SIGKILL);  // the whole thread group
  EXPECT_TRUE(tree->child->wait_for(std::chrono::seconds(30)));
}

// A guarded tree is ended by its guard (stood in for here by a shell): told with SIGTERM, its exit is the
// end of the tree, unless it says descendants were left or it does not end in time.
TEST(OwnedProcessTree, AGuardedTreeEndsWithItsGuard) {
  struct Case {
    const char* on_term;
    std::optional<std::string> error;
    uint32_t status;
  };
  // Whether the tree is gone is the guard's report's word (its descriptor 3), not its exit code: a keeper
  // exits with its server's code, 3 included.
  const Case cases[] = {
      {"exit 0", std::nullopt, 0},
      {"echo tree gone >&3; exit 3", std::nullopt, 3},
      {"echo tree left: 4242 sleep >&3; exit 3", "owned descendants did not exit", 3},
      {"", "owned descendants did not exit", kSignalledBit | SIGKILL},
  };
  for (const auto& c : cases) {
    ProcessOptions options{.program = "/bin/sh",
                           .args = {"-c", std::string("trap '") + c.on_term + "' TERM; echo up; read line"}};
    options.stdin_mode = options.stdout_mode = Stdio::pipe;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    options.extra_fd = report[1];
    auto tree = spawn_in_job(options);
    ::close(report[1]);
    ASSERT_TRUE(tree) << tree.error().what();
    tree->guarded = true;
    tree->guard_report.reset(report[0]);
    char up[8] = {};
    ASSERT_GT(::read(tree->stdout_pipe.get(), up, sizeof up - 1), 0) << c.on_term;
    // A guard that answers is waited for as long as a loaded machine may need to run its trap; it ends the
    // wait as soon as it exits. Only the one that ignores the request runs out its limits.
    const bool answers = *c.on_term != '\0';
    const std::chrono::milliseconds limit = answers ? std::chrono::milliseconds(test::kEventuallyLimit) : 100ms;
    Status stopped = run_current_thread(
        stop_owned_process_tree(*tree, OwnedTreeStopLimits{.descendants = limit, .child = limit, .poll = 5ms}));
    EXPECT_EQ(stopped ? std::nullopt : std::optional(stopped.error().what()), c.error) << c.on_term;
    EXPECT_EQ(tree->child->wait_for(std::chrono::seconds(30)), c.status) << c.on_term;
  }
}

// A clock whose first monotonic reading waits until the test lets it go (or, should nothing ever
// let it, until a bound the test then reports).
class GateClock final : public Clock {
 public:
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const override {
    std::unique_lock lock(mutex_);
    if (!entered_) {
      entered_ = true;
      if (!opened_.wait_for(lock, 10s, [this] { return open_; })) stuck_ = true;
    }
    return std::chrono::steady_clock::now();
  }
  bool entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool stuck() const {
    std::lock_guard lock(mutex_);
    return stuck_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  mutable bool entered_ = false;  // guarded by mutex_
  mutable bool open_ = false;     // guarded by mutex_
  mutable bool stuck_ = false;    // guarded by mutex_
};

// The stop's freeze, kill and wait for the tree run off the runtime thread: a task on the same single
// thread runs meanwhile (here, the one that lets the stop's first clock reading through).
TEST(OwnedProcessTree, StopLeavesItsRuntimeThreadFreeWhileEndingTheTree) {
  auto tree = spawn_in_job(ProcessOptions{.program = "/bin/sh", .args = {"-c", "exec sleep 30"}});
  ASSERT_TRUE(tree) << tree.error().what();
  auto gate = std::make_shared<GateClock>();
  auto opener = [](std::shared_ptr<GateClock> clock) -> Task<void> {
    while (!clock->entered()) co_await sleep_for(1ms);
    clock->open();
  };
  auto both = [&]() -> Task<Status> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    spawn(executor, opener(gate), "opener");
    const OwnedTreeStopLimits limits{.clock = gate};
    co_return co_await stop_owned_process_tree(*tree, limits);
  };
  Status stopped = run_current_thread(both());
  EXPECT_FALSE(gate->stuck()) << "the stop held the runtime thread while ending the tree";
  EXPECT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(tree->child->try_wait(), kSignalledBit | SIGKILL);
}

TEST(OwnedProcessTree, WaitReturnsExitAndRefusesATransferredChild) {
  auto tree = spawn_in_job(ProcessOptions{.program = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(tree);
  EXPECT_EQ(run_current_thread(wait_owned_child_exit(*tree, 5ms)), 7u);

  tree->child.reset();
  auto waited = run_current_thread(wait_owned_child_exit(*tree));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().what(), "owned child already transferred to reaper");
}

}  // namespace
}  // namespace tavrin::platform
