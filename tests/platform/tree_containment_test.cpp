#include "platform/tree_containment.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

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

// Bounds that only end a test that already fails: a loaded machine may take seconds to freeze and reap a
// tree, and a passing stop goes on as soon as the tree is gone.
OwnedTreeStopLimits patient_stop() {
  return {.descendants = test::kEventuallyLimit, .child = test::kEventuallyLimit, .poll = 1ms};
}
constexpr ProcessGuardTimings kPatientKeeper{.reap = test::kEventuallyLimit};

// The running members of `tree` named `name`.
std::ptrdiff_t members_named(const OwnedProcessTree& tree, std::string_view name) {
  const std::vector<TreeSurvivor> members = tree_members({.root = tree.child->pid(), .group = tree.child->pgid()});
  return std::count_if(members.begin(), members.end(), [&](const TreeSurvivor& m) { return m.name == name; });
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
  auto spawned = spawn_process(outside_options);
  ASSERT_TRUE(spawned) << spawned.error().what();
  test::KilledOnExit outside(std::move(*spawned));

  auto tree = spawn_in_job(hiding_tree(marker, false));
  ASSERT_TRUE(tree) << tree.error().what();
  ASSERT_NO_FATAL_FAILURE(await_leaves(tree->stdout_pipe.get(), 4));
  ASSERT_GE(marker.running().size(), 6u) << "the shell, the TERM-ignoring one and four sleeps";
  // A leaf says "up" just before it becomes a sleep: on a loaded machine it may still be its shell.
  ASSERT_TRUE(test::eventually([&] { return members_named(*tree, "sleep") == 4; }));

  // Named while they run; a bound of nothing touches none of them.
  const std::vector<TreeSurvivor> members = tree_members({.root = tree->child->pid(), .group = tree->child->pgid()});
  EXPECT_GE(members.size(), 6u);
  EXPECT_EQ(std::count_if(members.begin(), members.end(), [](const TreeSurvivor& m) { return m.name == "sleep"; }), 4);
  Status cut_short = run_current_thread(stop_owned_process_tree(*tree, {.descendants = 0ms, .poll = 1ms}));
  ASSERT_FALSE(cut_short);
  // The text alone: callers put it after texts of their own.
  EXPECT_EQ(cut_short.error().what(), "owned descendants did not exit");
  EXPECT_EQ(cut_short.error().code(), "timeout");
  EXPECT_GE(marker.running().size(), 6u);

  Status stopped = run_current_thread(stop_owned_process_tree(*tree, patient_stop()));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
  EXPECT_EQ(tree->child->try_wait(), kSignalledBit | SIGKILL);

  EXPECT_FALSE(outside->try_wait()) << "a process outside the tree was ended";
}

// Under a keeper (the program's process guard), even a member orphaned into a session of its own is
// reparented to the keeper and ended; the keeper says which process it started.
TEST(TreeContainment, AKeeperEndsAMemberOrphanedIntoASessionOfItsOwn) {
  test::ProcessMarker marker;
  const ProcessGuard keeper{.program = TAVRIN_PLATFORM_TEST_HELPER, .timings = kPatientKeeper};
  auto tree = spawn_guarded_in_job(hiding_tree(marker, true), keeper);
  ASSERT_TRUE(tree) << tree.error().what();
  ASSERT_TRUE(tree->guarded_pid);
  EXPECT_NE(*tree->guarded_pid, tree->child->pid());
  ASSERT_NO_FATAL_FAILURE(await_leaves(tree->stdout_pipe.get(), 5));
  const std::vector<pid_t> running = marker.running();
  EXPECT_NE(std::find(running.begin(), running.end(), *tree->guarded_pid), running.end());

  Status stopped = run_current_thread(stop_owned_process_tree(*tree, patient_stop()));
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
  ASSERT_NO_FATAL_FAILURE(await_leaves(tree->stdout_pipe.get(), 5));
  const std::vector<pid_t> members = marker.running();
  ASSERT_GE(members.size(), 8u) << "the keeper, the shells and five sleeps";

  ASSERT_TRUE(tree->child->kill(SIGKILL));
  EXPECT_EQ(tree->child->wait(), kSignalledBit | SIGKILL);
  EXPECT_TRUE(all_end(members));
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
}

// The owner, its guard and the keeper killed at once: the tree went to whoever adopts orphans, and a
// later sweep of the keeper's record ends exactly the members it wrote down, and then what runs below them.
// The keeper writes members down as they appear, not on its slowest interval (an hour here): a chain killed
// right after a member's start still leaves it proven.
TEST(TreeContainment, ASweepEndsWhatARecordProvesItsOwnAfterTheWholeChainWasKilled) {
  test::TempDir records;
  test::ProcessMarker marker;
  auto tree = spawn_guarded_in_job(hiding_tree(marker, true),
                                   {.program = TAVRIN_PLATFORM_TEST_HELPER, .timings = {.record = 1h}, .records = records.path()});
  ASSERT_TRUE(tree) << tree.error().what();
  ASSERT_NO_FATAL_FAILURE(await_leaves(tree->stdout_pipe.get(), 5));
  std::filesystem::path file;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(records.path())) file = entry.path();
    auto record = read_tree_record(file);
    return record && record->keeper &&
           std::count_if(record->members.begin(), record->members.end(),
                         [](const RecordedProcess& m) { return m.exe.ends_with("/sleep"); }) == 5;
  }));
  const pid_t guard = tree->child->pid();
  const pid_t keeper = read_tree_record(file)->keeper->pid;
  // Frozen first, so that neither ends the tree before both are gone.
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  tree->child->wait();
  EXPECT_TRUE(all_end({keeper}));
  ASSERT_GE(marker.running().size(), 5u) << "the sleeps outlive their keeper";

  auto swept = sweep_tree_record(file);
  ASSERT_TRUE(swept) << swept.error().what();
  EXPECT_FALSE(swept->keeper_running);
  EXPECT_EQ(swept->left, std::vector<TreeSurvivor>());
  EXPECT_EQ(std::count_if(swept->ended.begin(), swept->ended.end(), [](const TreeSurvivor& m) { return m.name == "sleep"; }), 5);
  EXPECT_TRUE(all_end(marker.running()));
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
  EXPECT_FALSE(std::filesystem::exists(file)) << "a swept record whose tree is gone is removed";
}

// A record never proves a process it does not name exactly: a reused id (another start time or another
// executable) is left alone, and so is everything while the keeper it names still runs.
TEST(TreeContainment, ASweepNeverTouchesAProcessTheRecordDoesNotProve) {
  test::TempDir records;
  ProcessOptions options{.program = "sleep", .args = {"1007"}};
  options.breakaway = true;
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned) << spawned.error().what();
  test::KilledOnExit other(std::move(*spawned));
  // Once it runs sleep itself, not the program that forked it.
  ASSERT_TRUE(test::eventually([&] {
    auto seen = recorded_process(other->pid());
    return seen && seen->exe.ends_with("sleep");
  }));
  const RecordedProcess seen = *recorded_process(other->pid());
  const RecordedProcess self = *recorded_process(::getpid());
  auto line = [](std::string_view kind, const RecordedProcess& p) {
    return fmt::format("{} {} {} {}\n", kind, p.pid, p.started, p.exe);
  };
  struct Case {
    std::string name, text;
    bool keeper_running;
  };
  const Case cases[] = {
      {"another start time", line("keeper", {1, 1, "/gone"}) + line("member", {seen.pid, seen.started + 1, seen.exe}), false},
      {"another executable", line("keeper", {1, 1, "/gone"}) + line("member", {seen.pid, seen.started, "/bin/other"}), false},
      {"its keeper still runs", line("keeper", self) + line("member", seen), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = records.path() / "some.tree";
    ASSERT_TRUE(atomic_write_file(file, c.text));
    auto swept = sweep_tree_record(file);
    ASSERT_TRUE(swept) << swept.error().what();
    EXPECT_EQ(swept->keeper_running, c.keeper_running);
    EXPECT_EQ(swept->ended, std::vector<TreeSurvivor>());
    EXPECT_FALSE(other->try_wait()) << "a process the record does not prove was ended";
  }
}

// A keeper exits as its child did, so a server's own exit code 3 is not "tree left": that is said on the
// keeper's report alone, and an owner that is no subreaper reads the stop from it, with what was left, or
// with what the keeper ended once its server had gone.
TEST(TreeContainment, AKeepersOwnerReadsWhetherTheTreeIsGoneFromItsReportNotItsExitCode) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds reap;
    bool stopped;
  };
  const Case cases[] = {
      {"the server exits with 3", "setsid sh -c 'echo up; exec sleep 1011' & read line; exit 3", test::kEventuallyLimit, true},
      {"members are left", "trap '' TERM; sh -c 'trap \"\" TERM; echo up; exec sleep 1008' & wait", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProcessMarker marker;
    ProcessOptions options{.program = "/bin/sh", .args = {"-c", c.script}};
    options.env = process_environment();
    (*options.env)[test::ProcessMarker::kName] = marker.value();
    options.stdin_mode = options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::null;
    auto tree = spawn_guarded_in_job(options, {.program = TAVRIN_PLATFORM_TEST_HELPER, .timings = {.reap = c.reap}, .keeper = true});
    ASSERT_TRUE(tree) << tree.error().what();
    ASSERT_NO_FATAL_FAILURE(await_leaves(tree->stdout_pipe.get(), 1));
    if (c.stopped) {
      tree->stdin_pipe.reset();
      std::optional<std::uint32_t> ended;
      EXPECT_TRUE(test::eventually([&] { return (ended = tree->child->try_wait()).has_value(); }))
          << "the keeper did not end once its server had";
      EXPECT_EQ(ended, std::optional<std::uint32_t>(3u)) << "the keeper ends as its server did";
    }
    TreeStopReport report = run_current_thread(stop_owned_process_tree_naming(*tree, patient_stop()));
    const Status& stopped = report.status;
    if (c.stopped) {
      EXPECT_TRUE(stopped) << stopped.error().what();
      EXPECT_FALSE(report.ended.empty()) << "the sleep the keeper ended once its server was gone";
      EXPECT_EQ(marker.running(), std::vector<pid_t>());
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().what(), "owned descendants did not exit");
      // What the keeper left may still be ending by its death signal.
      const std::vector<pid_t> left = marker.running();
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      EXPECT_TRUE(all_end(left));
    }
  }
}

// A keeper given a folder of records ends, beside its own start, what an earlier record there proves was
// left running; a running keeper's record is left alone, and its own goes with its tree.
TEST(TreeContainment, AKeeperOfAFolderEndsWhatAnEarlierRecordThereProves) {
  test::TempDir records;
  ProcessOptions left_options{.program = "sleep", .args = {"1009"}};
  left_options.breakaway = true;
  auto spawned = spawn_process(left_options);
  ASSERT_TRUE(spawned) << spawned.error().what();
  test::KilledOnExit left(std::move(*spawned));
  ASSERT_TRUE(test::eventually([&] {
    auto seen = recorded_process(left->pid());
    return seen && seen->exe.ends_with("sleep");
  }));
  const RecordedProcess member = *recorded_process(left->pid());
  const RecordedProcess self = *recorded_process(::getpid());
  ASSERT_TRUE(atomic_write_file(records.path() / "earlier.tree",
                                fmt::format("keeper 1 1 /gone\nmember {} {} {}\n", member.pid, member.started, member.exe)));
  ASSERT_TRUE(atomic_write_file(records.path() / "running.tree", fmt::format("keeper {} {} {}\n", self.pid, self.started, self.exe)));

  ProcessOptions options{.program = "/bin/sh", .args = {"-c", "exec cat"}};
  options.stdin_mode = options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  const ProcessGuard keeper{.program = TAVRIN_PLATFORM_TEST_HELPER, .timings = kPatientKeeper, .keeper = true, .records = records.path()};
  auto tree = spawn_guarded_in_job(options, keeper);
  ASSERT_TRUE(tree) << tree.error().what();
  EXPECT_EQ(left->wait_for(test::kEventuallyLimit), kSignalledBit | SIGKILL) << "the earlier record's member is ended";
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(records.path() / "earlier.tree"); }));
  EXPECT_TRUE(std::filesystem::exists(records.path() / "running.tree")) << "a running keeper's record stays";

  tree->stdin_pipe.reset();
  EXPECT_EQ(tree->child->wait(), 0u);
  Status stopped = run_current_thread(stop_owned_process_tree(*tree, patient_stop()));
  EXPECT_TRUE(stopped) << stopped.error().what();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(records.path())) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"running.tree"}) << "the keeper's own record goes with its tree";
}

// A guard told to stop tells its keeper first, which ends the tree itself and removes its record: nothing
// is left for a later sweep to read.
TEST(TreeContainment, AGuardsStopLetsItsKeeperCloseItsRecord) {
  test::TempDir records;
  test::ProcessMarker marker;
  auto tree = spawn_guarded_in_job(hiding_tree(marker, true),
                                   {.program = TAVRIN_PLATFORM_TEST_HELPER, .timings = kPatientKeeper, .records = records.path()});
  ASSERT_TRUE(tree) << tree.error().what();
  ASSERT_NO_FATAL_FAILURE(await_leaves(tree->stdout_pipe.get(), 5));
  ASSERT_FALSE(std::filesystem::is_empty(records.path()));
  Status stopped = run_current_thread(stop_owned_process_tree(*tree, patient_stop()));
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
  EXPECT_TRUE(std::filesystem::is_empty(records.path())) << "the keeper removed its record";
}

TEST(TreeContainment, SurvivorsAreDescribedForAnErrorText) {
  EXPECT_EQ(describe_survivors({}), "");
  EXPECT_EQ(describe_survivors({{4242, "sleep"}, {4250, "node server"}}), "4242 sleep, 4250 node server");
}

}  // namespace
}  // namespace tavrin::platform
