#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform_test_util.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"

namespace tavrin::platform {
namespace {

using platform_test::read_line;
using ::tavrin::test::eventually;

using namespace std::chrono_literals;

// Reads a pipe to its end.
std::string read_pipe_to_end(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) return out;
  }
}

// A process counts as gone once it no longer exists or is a zombie waiting to be reaped.
bool process_gone(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat_file, text)) return true;
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

ChildProcess spawn_ok(ProcessOptions options) {
  auto child = spawn_process(options);
  if (!child) ADD_FAILURE() << child.error().what();
  return std::move(*child);
}

class ProcessTest : public ::testing::Test {
 protected:
  // Orphaned grandchildren come back to the test process and are reaped, as in the desktop process.
  static void SetUpTestSuite() { ASSERT_TRUE(become_child_subreaper()); }
};

TEST_F(ProcessTest, ExitStatusIsTheCodeOrSignalWithTheHighBit) {
  struct Case {
    const char* script;
    uint32_t status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", kSignalledBit | SIGTERM},
      {"kill -KILL $$", kSignalledBit | SIGKILL},
  };
  for (const auto& c : cases) {
    ChildProcess child = spawn_ok({.program = "/bin/sh", .args = {"-c", c.script}});
    EXPECT_EQ(child.wait(), c.status) << c.script;
  }
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheOneGivenAndMayBeEmpty) {
  ProcessOptions options{.program = "/usr/bin/env", .stdout_mode = Stdio::pipe};
  options.env.emplace();
  ChildProcess empty = spawn_ok(options);
  EXPECT_EQ(read_pipe_to_end(empty.stdout_pipe()), "");
  EXPECT_EQ(empty.wait(), 0u);

  options.env = std::map<std::string, std::string>{{"SystemRoot", "C:\\Windows"}, {"WINDIR", "x y"}};
  ChildProcess two = spawn_ok(options);
  EXPECT_EQ(read_pipe_to_end(two.stdout_pipe()), "SystemRoot=C:\\Windows\nWINDIR=x y\n");

  options.env = std::map<std::string, std::string>{{"A=B", "1"}};
  EXPECT_FALSE(spawn_process(options));
}

TEST_F(ProcessTest, PipesWorkingFolderAndNullStreams) {
  platform_test::ScopedHome home;
  ProcessOptions options{.program = "/bin/sh",
                         .args = {"-c", "pwd; cat; echo oops >&2"},
                         .cwd = home.root(),
                         .stdin_mode = Stdio::pipe,
                         .stdout_mode = Stdio::pipe,
                         .stderr_mode = Stdio::null};
  ChildProcess child = spawn_ok(options);
  ASSERT_EQ(::write(child.stdin_pipe().get(), "hello\n", 6), 6);
  child.stdin_pipe().reset();
  EXPECT_EQ(read_pipe_to_end(child.stdout_pipe()), home.root().string() + "\nhello\n");
  EXPECT_FALSE(child.stderr_pipe().valid());
  EXPECT_EQ(child.wait(), 0u);
}

TEST_F(ProcessTest, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor opened without CLOEXEC (as another thread might) and an ignored SIGPIPE must not
  // reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  std::string script = "test -e /proc/$$/fd/" + std::to_string(leaked) +
                       " && echo leaked || echo closed; grep SigIgn /proc/$$/status";
  ChildProcess child = spawn_ok({.program = "/bin/sh", .args = {"-c", script}, .stdout_mode = Stdio::pipe});
  std::string out = read_pipe_to_end(child.stdout_pipe());
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked);
  EXPECT_TRUE(out.starts_with("closed\n")) << out;
  unsigned long long ignored_mask = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored_mask & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST_F(ProcessTest, MissingProgramFailsAndLeavesNothing) {
  auto by_name = spawn_process({.program = "tavrin-no-such-program"});
  ASSERT_FALSE(by_name);
  EXPECT_NE(by_name.error().what().find("No such file"), std::string::npos) << by_name.error().what();
  auto by_path = spawn_process({.program = "/nonexistent/tavrin"});
  ASSERT_FALSE(by_path);
  EXPECT_NE(by_path.error().what().find("start /nonexistent/tavrin"), std::string::npos);
  auto not_executable = spawn_process({.program = "/etc/hostname"});
  EXPECT_FALSE(not_executable);
}

TEST_F(ProcessTest, KillingTheGroupEndsGrandchildrenToo) {
  ChildProcess child = spawn_ok({.program = "/bin/sh",
                                 .args = {"-c", "sleep 60 & echo $!; sleep 60 & echo $!; wait"},
                                 .stdout_mode = Stdio::pipe});
  pid_t first = std::stoi(read_line(child.stdout_pipe().get()));
  pid_t second = std::stoi(read_line(child.stdout_pipe().get()));
  EXPECT_TRUE(child.group_active());
  auto peak = child.group_peak_memory();
  ASSERT_TRUE(peak);
  EXPECT_GT(*peak, 0u);

  ASSERT_TRUE(child.kill_group());
  EXPECT_EQ(child.wait(), kSignalledBit | SIGKILL);
  EXPECT_TRUE(eventually([&] { return !child.group_active(); }));
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(process_gone(second));
  EXPECT_TRUE(child.kill_group());  // an empty group is no error
}

TEST_F(ProcessTest, DroppingTheChildKillsItsGroupUnlessReleased) {
  pid_t dropped_pid;
  {
    ChildProcess dropped = spawn_ok({.program = "sleep", .args = {"60"}});
    dropped_pid = dropped.pid();
  }
  EXPECT_TRUE(eventually([&] { return process_gone(dropped_pid); }));

  ChildProcess kept = spawn_ok({.program = "sleep", .args = {"60"}});
  std::optional<ChildProcess> moved(std::move(kept));
  moved->release();
  pid_t kept_pid = moved->pid();
  moved.reset();
  EXPECT_FALSE(process_gone(kept_pid));
  ::kill(kept_pid, SIGKILL);
}

TEST_F(ProcessTest, ChildStartedFromAThreadThatEndsStaysAlive) {
  std::optional<ChildProcess> child;
  std::thread([&] { child.emplace(spawn_ok({.program = "sleep", .args = {"60"}})); }).join();
  ASSERT_TRUE(child);
  // A death signal tied to the ended thread would have fired at once.
  EXPECT_FALSE(child->wait_for(200ms).has_value());
  EXPECT_FALSE(process_gone(child->pid()));
}

TEST_F(ProcessTest, PeakMemoryAndAddressSpaceLimit) {
  ProcessOptions options{.program = "/bin/sh", .args = {"-c", "ulimit -v; read line; exit 0"}};
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.address_space_limit = 256ull << 20;
  ChildProcess child = spawn_ok(options);
  EXPECT_EQ(read_line(child.stdout_pipe().get()), std::to_string(256 << 10));  // KiB
  auto peak = child.peak_memory();
  ASSERT_TRUE(peak) << peak.error().what();
  EXPECT_GT(*peak, 0u);
  child.stdin_pipe().reset();
  EXPECT_EQ(child.wait(), 0u);
  EXPECT_FALSE(child.peak_memory());
}

TEST_F(ProcessTest, ExitCallbackRunsOnceWithTheStatus) {
  std::promise<uint32_t> seen;
  ChildProcess child = spawn_ok({.program = "/bin/sh", .args = {"-c", "exit 7"}});
  child.on_exit([&](uint32_t status) { seen.set_value(status); });
  EXPECT_EQ(seen.get_future().get(), 7u);
  int late = -1;
  child.on_exit([&](uint32_t status) { late = static_cast<int>(status); });
  EXPECT_EQ(late, 7);
}

TEST(ProcessCoexistence, ChildrenForkedByOtherCodeAreLeftForTheirOwnWait) {
  int subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
  if (subreaper != 0) {
    // ProcessTest made this process a subreaper, which collects every child by design: the test runs again
    // in a process of its own (a forked child is no subreaper).
    test::run_this_test_alone();
    return;
  }
  ChildProcess ours = spawn_ok({.program = "sleep", .args = {"60"}});
  pid_t foreign = ::fork();
  if (foreign == 0) ::_exit(5);
  ASSERT_GT(foreign, 0);
  ASSERT_TRUE(eventually([&] { return process_gone(foreign); }));
  // With the foreign zombie first in line, our own child is still collected.
  ASSERT_TRUE(ours.kill());
  EXPECT_EQ(ours.wait(), kSignalledBit | SIGKILL);
  int raw = 0;
  ASSERT_EQ(::waitpid(foreign, &raw, 0), foreign);
  EXPECT_EQ(WEXITSTATUS(raw), 5);
}

TEST(ProcessReaper, AThreadThatCannotStartFailsEverySpawnWithItsErrorInsteadOfAborting) {
  test::ProgramRun run = test::run_program(TAVRIN_PLATFORM_TEST_HELPER, {"no-threads-spawn"});
  ASSERT_EQ(run.status, 0u) << run.out << run.err;
  EXPECT_EQ(run.out,
            "start the process spawner thread: Resource temporarily unavailable\n"
            "start the process spawner thread: Resource temporarily unavailable\n"
            "1\n");
}

// The helper program starts `sleep 60` through this layer, prints its pid and waits.
struct HelperWithChild {
  ChildProcess helper;
  pid_t grandchild;
};

HelperWithChild start_helper(bool breakaway) {
  ProcessOptions options{.program = TAVRIN_PLATFORM_TEST_HELPER, .args = {"spawn-child"}};
  if (breakaway) options.args.push_back("--breakaway");
  options.stdout_mode = Stdio::pipe;
  ChildProcess helper = spawn_ok(options);
  std::string line = read_line(helper.stdout_pipe().get());
  pid_t pid = std::atoi(line.c_str());
  EXPECT_GT(pid, 0) << line;
  return {std::move(helper), pid};
}

// The system call the process's reaper thread waits in, or -1 while it cannot be told.
long reaper_syscall() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "tavrin-child-re") continue;
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    if (syscall >> number) return number;
  }
  return -1;
}

// A subreaper with no child left sleeps until it forks one; a child it did not fork (a library's spawn,
// an orphan handed to it by the kernel) that ends meanwhile is still collected, not left a zombie.
TEST_F(ProcessTest, AChildForkedElsewhereIsCollectedWhileTheReaperHasNoOtherChild) {
  ChildProcess first = spawn_ok({.program = "/bin/true"});
  EXPECT_EQ(first.wait(), 0u);
  ASSERT_TRUE(eventually([] { return reaper_syscall() == SYS_futex; })) << "the reaper sleeps with no child";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// The desktop program becomes a subreaper before it spawns anything; an application its launcher forks
// that ends is collected all the same.
TEST_F(ProcessTest, ASubreaperThatSpawnedNothingCollectsAChildItForked) {
  ProcessOptions options{.program = TAVRIN_PLATFORM_TEST_HELPER, .args = {"subreaper-fork"}};
  options.stdout_mode = Stdio::pipe;
  ChildProcess helper = spawn_ok(options);
  const pid_t pid = std::atoi(read_line(helper.stdout_pipe().get()).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(ProcessTest, ChildOfAKilledParentDies) {
  HelperWithChild started = start_helper(false);
  EXPECT_FALSE(process_gone(started.grandchild));
  ASSERT_EQ(::kill(started.helper.pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(started.grandchild); }));
}

TEST_F(ProcessTest, BreakawayChildSurvivesItsParentInASessionOfItsOwn) {
  HelperWithChild started = start_helper(true);
  EXPECT_EQ(::getsid(started.grandchild), started.grandchild);
  ASSERT_EQ(::kill(started.helper.pid(), SIGKILL), 0);
  started.helper.wait();
  EXPECT_FALSE(eventually([&] { return process_gone(started.grandchild); }, 300ms));
  ::kill(started.grandchild, SIGKILL);
}

}  // namespace
}  // namespace tavrin::platform
