#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/containment.hpp"
#include "codex/codex_test_support.hpp"
#include "codex/config.hpp"
#include "core/files.hpp"
#include "core/version.hpp"
#include "platform/process_query.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_containment.hpp"
#include "platform/runtime_command.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* kGuardGeneration = "5f0c3c1e-2b7a-4c8e-8f00-1a2b3c4d5e6f";

using ::tavrin::test::eventually;

// A runtime whose commands hide the way an agent's shell commands do: a session of their own, nohup, a
// double fork, SIGTERM ignored, and one orphaned into a session of its own (third argument "orphan").
// Each leaf writes "up" to the fifo of the first argument; every process carries the marker of the
// second. The runtime itself reads its input until it ends, unless the fourth argument is "deaf".
constexpr const char* kHidingRuntime =
    "export TAVRIN_TEST_MARKER=\"$2\"\n"
    "exec 3>\"$1\" 2>/dev/null\n"
    "setsid sh -c 'echo up >&3; exec sleep 1001' &\n"
    "nohup sh -c 'echo up >&3; exec sleep 1002' >/dev/null &\n"
    "(sh -c 'echo up >&3; exec sleep 1003' &) &\n"
    "sh -c 'trap \"\" TERM; sh -c \"echo up >&3; exec sleep 1004\" & wait' &\n"
    "[ \"$3\" = orphan ] && (setsid sh -c 'trap \"\" TERM; echo up >&3; exec sleep 1005' &) &\n"
    "exec 3>&-\n"
    "[ \"$4\" = deaf ] && exec sleep 1000\n"
    "exec cat > /dev/null\n";

// The fifo the leaves report on, opened for reading and writing so that it neither blocks nor ends.
struct LeafReports {
  explicit LeafReports(const fs::path& path) : path(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
  }
  ~LeafReports() { ::close(fd); }
  void await(int leaves) {
    for (int i = 0; i < leaves; ++i) {
      auto line = test::read_line(fd, pending);
      ASSERT_TRUE(line) << line.error().what();
      ASSERT_EQ(*line, "up");
    }
  }
  fs::path path;
  int fd = -1;
  std::string pending;
};

// Waits, on pidfds, until every one of `pids` has ended; false when one is still there after a limit that
// only stops a broken test from hanging.
bool all_end(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;  // already gone
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 60'000);
    ::close(pidfd);
    if (ready != 1) return false;
  }
  return true;
}

// Ends what a test left running on purpose, by its marker.
void end_marked(const test::ProcessMarker& marker) {
  const std::vector<pid_t> left = marker.running();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(all_end(left));
}

bool process_gone(pid_t pid) {
  auto snapshot = platform::query_process(pid);
  return snapshot && (!*snapshot || (*snapshot)->exited);
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  TempDir temp;
  ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path root = temp.path() / "Tavrin" / "profiles" / "u1" / "codex";

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = temp.path() / name;
    EXPECT_TRUE(atomic_write_file(path, "#!/bin/sh\n" + body, {.mode = 0700}));
    return path;
  }
  Receipt receipt() {
    return decode_runtime_receipt(read_file(runtime_receipt_path(root, kGuardGeneration).value()).value()).value();
  }
  // The guard program over a runtime whose commands hide (kHidingRuntime, with the orphan), once all five
  // leaves run.
  std::optional<platform::ChildProcess> start_hiding_guard_program(const test::ProcessMarker& marker, LeafReports& leaves) {
    auto command = platform::runtime_command(script("hiding", kHidingRuntime));
    if (!command) return std::nullopt;
    command->args = {leaves.path.string(), marker.value(), "orphan"};
    auto options = build_runtime_guard_command(std::move(*command), root, kGuardGeneration);
    if (!options) return std::nullopt;
    options->program = test::built_program("Tavrin");
    auto guard = spawn_runtime_guard(std::move(*options));
    if (!guard) {
      ADD_FAILURE() << guard.error().what();
      return std::nullopt;
    }
    leaves.await(5);
    return std::move(*guard);
  }
  // Runs the guard body on a thread of its own, reading from the pipe the test writes to.
  std::future<Status> start_guard(const fs::path& program, std::vector<std::string> args, int input_fd,
                                  GuardTimings timings = {}, bool kept = false) {
    return std::async(std::launch::async, [=, this] {
      GuardIo io{.input_fd = input_fd, .timings = timings};
      if (kept) io.keeper = platform::ProcessGuard{.program = test::built_program("Tavrin"), .keeper = true};
      return run_current_thread(run_runtime_guard(root, kGuardGeneration, program, args, io));
    });
  }
};

// Ends the guard's input when a failed assertion leaves the test early, so that the guard's future, which
// waits for the guard, is not left waiting for an end of input that never comes.
struct InputEnd {
  int& fd;
  ~InputEnd() {
    if (fd >= 0) ::close(fd);
  }
  void now() {
    ::close(fd);
    fd = -1;
  }
};

TEST_F(GuardTest, RelaysInputUnchangedAndStopsAtTheEndOfInput) {
  const fs::path out = temp.path() / "received";
  const fs::path runtime = script("runtime", "exec cat > \"$1\"\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = start_guard(runtime, {out.string()}, fds[0]);
  InputEnd input_end{fds[1]};

  std::string sent;
  for (int i = 0; sent.size() < 3 * kGuardChunkBytes + 123; ++i) sent += std::to_string(i) + ",";
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_TRUE(eventually([&] { return read_file(out).value_or("").size() == sent.size(); }));
  EXPECT_EQ(read_file(out).value(), sent);
  const Receipt running = receipt();
  EXPECT_EQ(running.status, "running");
  ASSERT_TRUE(running.native_pid);
  EXPECT_EQ(running.guard_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(running.guard_started);

  input_end.now();
  const Status ended = guard.get();
  ::close(fds[0]);
  EXPECT_TRUE(ended) << ended.error().what();
  const Receipt stopped = receipt();
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.error, std::nullopt);
  EXPECT_EQ(stopped.native_pid, running.native_pid);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*running.native_pid)));
  EXPECT_TRUE(runtime_cleanup_confirmed(root, kGuardGeneration).value_or(false));
}

TEST_F(GuardTest, RuntimeThatExitsByItselfEndsTheRunWithoutError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = start_guard(script("runtime", "exit 3\n"), {}, fds[0]);
  const Status ended = guard.get();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(ended) << ended.error().what();
  EXPECT_EQ(receipt().status, "stopped");
  EXPECT_EQ(receipt().error, std::nullopt);
}

// However the runtime's commands hid, the end of input ends all of them, and the receipt says "stopped"
// only then: under a keeper even the orphan in a session of its own, and what is left below a runtime
// that ended at the end of its input; without one what stays below the runtime or in its group; cut
// short, the receipt names what was still running.
TEST_F(GuardTest, TheEndOfInputEndsEveryProcessTheRuntimeStarted) {
  struct Case {
    const char* name;
    bool kept;
    bool orphan;
    GuardTimings timings;
    bool stopped;
  };
  const Case cases[] = {
      {"kept", true, true, {}, true},
      {"own child", false, false, {}, true},
      {"cut short", false, false, {.descendants_limit = std::chrono::milliseconds(0)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProcessMarker marker;
    LeafReports leaves(temp.path() / (std::string("leaves-") + (c.kept ? "k" : "o") + std::to_string(c.stopped)));
    const fs::path runtime = script("hiding", kHidingRuntime);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::vector<std::string> args = {leaves.path.string(), marker.value(), c.orphan ? "orphan" : "-",
                                           c.kept ? "-" : "deaf"};
    auto guard = start_guard(runtime, args, fds[0], c.timings, c.kept);
    InputEnd input_end{fds[1]};
    leaves.await(c.orphan ? 5 : 4);
    ASSERT_GE(marker.running().size(), c.orphan ? 6u : 5u);
    // The receipt names the runtime itself, not its keeper (the guard may write it after the leaves report).
    ASSERT_TRUE(eventually([&] { return receipt().native_pid.has_value(); }));
    std::ifstream cmdline("/proc/" + std::to_string(*receipt().native_pid) + "/cmdline");
    const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(command.starts_with(c.kept ? "cat" : "sleep")) << command;

    input_end.now();
    const Status ended = guard.get();
    ::close(fds[0]);
    const Receipt last = receipt();
    if (c.stopped) {
      EXPECT_TRUE(ended) << ended.error().what();
      EXPECT_EQ(last.status, "stopped");
      EXPECT_EQ(last.error, std::nullopt);
      EXPECT_EQ(marker.running(), std::vector<pid_t>());
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().what(), "owned descendants did not exit");
      EXPECT_EQ(last.status, "unknown");
      ASSERT_TRUE(last.error);
      EXPECT_EQ(last.error, "native cleanup failed: owned descendants did not exit");
      end_marked(marker);
    }
  }
}

TEST_F(GuardTest, RuntimeThatStopsReadingIsDetectedAsAStall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = start_guard(script("runtime", "exec sleep 1000\n"), {}, fds[0], {.queue_stall = std::chrono::milliseconds(20)});
  // More than the runtime's pipe and the whole queue can hold; the writes end once the guard lets go.
  std::thread writer([fd = fds[1]] {
    const std::string block(65536, 'x');
    for (int i = 0; i < 64; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
  });
  const Status ended = guard.get();
  ::close(fds[0]);
  writer.join();
  ::close(fds[1]);
  EXPECT_TRUE(ended) << ended.error().what();
  EXPECT_EQ(receipt().status, "stopped");
  EXPECT_EQ(receipt().error, "native input queue is stalled");
}

TEST_F(GuardTest, RelativeRuntimePathStopsTheGenerationAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Status ended = start_guard("runtime.exe", {}, fds[0]).get();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().what(), "runtime path must be absolute: runtime.exe");
  EXPECT_EQ(receipt().status, "stopped");
  EXPECT_EQ(receipt().error, "runtime path must be absolute: runtime.exe");
}

TEST_F(GuardTest, GuardModeRefusesMalformedArgumentsWithoutWriting) {
  const fs::path program = test::built_program("Tavrin");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--tavrin-runtime-guard", root.string(), kGuardGeneration},
        std::vector<std::string>{"--tavrin-runtime-guard", root.string(), "not-a-uuid", "/bin/true"}}) {
    auto run = test::run_program(program, args);
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(GuardTest, SpawnIsRefusedWhileSidecarSpawnsAreBlocked) {
  auto command = platform::runtime_command(script("runtime", "exit 0\n"));
  ASSERT_TRUE(command);
  auto guard = build_runtime_guard_command(std::move(*command), root, kGuardGeneration);
  ASSERT_TRUE(guard) << guard.error().what();
  EXPECT_EQ(receipt().status, "pending");
  EXPECT_EQ(guard->args.front(), "--tavrin-runtime-guard");
  ASSERT_TRUE(platform::begin_spawn_breakaway());
  auto refused = spawn_runtime_guard(*guard);
  ASSERT_TRUE(platform::end_spawn_breakaway());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "app restart or update is in progress; sidecar spawn blocked");
}

// The guard program itself, told to stop or killed outright: no process the runtime started is left,
// wherever it hid; a stop says "stopped", a killed guard writes nothing more.
TEST_F(GuardTest, TheGuardProgramLeavesNoProcessOfTheTree) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    test::ProcessMarker marker;
    LeafReports leaves(temp.path() / (killed ? "leaves-killed" : "leaves-stopped"));
    std::optional<platform::ChildProcess> guard = start_hiding_guard_program(marker, leaves);
    ASSERT_TRUE(guard);
    const std::vector<pid_t> tree = marker.running();
    ASSERT_GE(tree.size(), 6u);
    ASSERT_TRUE(eventually([&] { return receipt().native_pid.has_value(); }));
    EXPECT_FALSE(runtime_cleanup_confirmed(root, kGuardGeneration).value_or(true));

    if (killed) {
      ASSERT_TRUE(guard->kill(SIGKILL));
    } else {
      guard->stdin_pipe().reset();
    }
    const uint32_t status = guard->wait();
    EXPECT_TRUE(all_end(tree));
    EXPECT_EQ(marker.running(), std::vector<pid_t>());
    if (killed) {
      EXPECT_EQ(status, platform::kSignalledBit | SIGKILL);
      EXPECT_EQ(receipt().status, "running") << "a killed guard writes nothing more";
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(receipt().status, "stopped");
      EXPECT_EQ(receipt().error, std::nullopt);
    }
    EXPECT_TRUE(run_current_thread(await_runtime_cleanup_confirmed(root, kGuardGeneration)).value_or(false));
    EXPECT_EQ(receipt().status, "stopped") << "the killed guard's receipt is corrected once its tree is proven gone";
    // The receipt names what the end ended (the guard's stop, or the keeper of a killed guard): the five
    // sleeps the runtime's commands left.
    const auto ended = receipt().ended;
    EXPECT_EQ(std::count_if(ended.begin(), ended.end(), [](const auto& p) { return p.name == "sleep"; }), 5);
  }
}

// The desktop, the guard and the keeper killed at once: nothing is left to end the runtime's tree, so the
// next launch's sweep ends what the tree's record proves, names it, and corrects the receipt.
TEST_F(GuardTest, TheNextLaunchEndsWhatAGenerationKilledWholeLeftRunning) {
  test::ProcessMarker marker;
  LeafReports leaves(temp.path() / "leaves");
  std::optional<platform::ChildProcess> guard = start_hiding_guard_program(marker, leaves);
  ASSERT_TRUE(guard);
  const fs::path record = runtime_tree_record_path(root, kGuardGeneration).value();
  ASSERT_TRUE(eventually([&] {
    auto read = platform::read_tree_record(record);
    return read && std::count_if(read->members.begin(), read->members.end(),
                                 [](const auto& m) { return m.exe.ends_with("/sleep"); }) == 5;
  }));
  const pid_t keeper = platform::read_tree_record(record)->keeper->pid;
  // Frozen first, so that neither ends the tree before both are gone.
  ASSERT_TRUE(guard->kill(SIGSTOP));
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(guard->kill(SIGKILL));
  guard->wait();
  ASSERT_TRUE(all_end({keeper}));
  ASSERT_GE(marker.running().size(), 5u) << "the sleeps outlive the whole chain";
  EXPECT_EQ(receipt().status, "running");

  const std::vector<std::string> notes = sweep_runtime_generations(root);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("runtime generation " + std::string(kGuardGeneration) +
                                   " left processes running; ended at start-up: "))
      << notes[0];
  EXPECT_NE(notes[0].find(" sleep"), std::string::npos) << notes[0];
  EXPECT_TRUE(all_end(marker.running()));
  EXPECT_EQ(marker.running(), std::vector<pid_t>());
  const Receipt corrected = receipt();
  EXPECT_EQ(corrected.status, "stopped");
  EXPECT_EQ(std::count_if(corrected.ended.begin(), corrected.ended.end(), [](const auto& p) { return p.name == "sleep"; }), 5);
  EXPECT_TRUE(runtime_cleanup_confirmed(root, kGuardGeneration).value_or(false));
  EXPECT_EQ(sweep_runtime_generations(root), std::vector<std::string>()) << "a second sweep finds nothing";
}

struct Confirming {
  Result<bool> confirmed = false;
  bool finished = false;
  AsyncEvent done;
};

Task<void> confirm_into(fs::path root, std::shared_ptr<Confirming> confirming) {
  Task<Result<bool>> awaiting = await_runtime_cleanup_confirmed(root, kGuardGeneration, std::chrono::hours(1));
  confirming->confirmed = co_await std::move(awaiting);
  confirming->finished = true;
  confirming->done.set();
}

// Starts the confirmation, then, on the same thread, ends the keeper it awaits; whether this coroutine ran
// while the confirmation was waiting.
Task<bool> end_keeper_while_confirming(fs::path root, platform::ChildProcess& keeper, std::shared_ptr<Confirming> confirming) {
  spawn(co_await boost::asio::this_coro::executor, confirm_into(root, confirming), "confirmation");
  co_await sleep_for(std::chrono::milliseconds(0));
  const bool served = !confirming->finished;
  (void)keeper.kill(SIGKILL);
  auto done = confirming->done.wait();
  (void)co_await std::move(done);
  co_return served;
}

// A gone guard whose keeper still ends the tree: the quick check says "not yet" and writes nothing, and the
// awaited confirmation waits for the keeper without holding the thread it runs on, then reads the record.
TEST_F(GuardTest, AConfirmationAwaitsAnEndingKeeperWithoutHoldingItsThread) {
  platform::ProcessOptions options{.program = "sleep", .args = {"1010"}};
  auto keeper = platform::spawn_process(options);
  ASSERT_TRUE(keeper) << keeper.error().what();
  ASSERT_TRUE(eventually([&] {
    auto seen = platform::recorded_process(keeper->pid());
    return seen && seen->exe.ends_with("sleep");
  }));
  const platform::RecordedProcess kept = *platform::recorded_process(keeper->pid());
  platform::ProcessOptions true_options{.program = "/bin/true"};
  auto gone = platform::spawn_process(true_options);
  ASSERT_TRUE(gone);
  gone->wait();
  const Receipt running{.generation = kGuardGeneration, .status = "running",
                        .guard_pid = static_cast<uint32_t>(gone->pid()), .native_pid = 8};
  ASSERT_TRUE(write_runtime_receipt(root, running));
  ASSERT_TRUE(atomic_write_file(runtime_tree_record_path(root, kGuardGeneration).value(),
                                fmt::format("keeper {} {} {}\n", kept.pid, kept.started, kept.exe)));

  EXPECT_EQ(runtime_cleanup_confirmed(root, kGuardGeneration).value_or(true), false);
  EXPECT_EQ(receipt(), running) << "nothing is written while the keeper still ends the tree";

  auto confirming = std::make_shared<Confirming>();
  EXPECT_TRUE(run_current_thread(end_keeper_while_confirming(root, *keeper, confirming)))
      << "the thread was held by the wait";
  ASSERT_TRUE(confirming->confirmed) << confirming->confirmed.error().what();
  EXPECT_TRUE(*confirming->confirmed);
  EXPECT_EQ(receipt().status, "stopped");
}

// The pinned runtime through the guard program: the handshake passes the relay both ways, and closing the
// guard's input is an orderly stop.
TEST_F(GuardTest, PinnedRuntimeRunsUnderTheGuard) {
  const auto package = test_support::pinned_runtime_package();
  if (!package) TAVRIN_PEER_MISSING(package.error().what());
  ASSERT_TRUE(ensure_home_dirs(root));
  auto command = platform::runtime_command(test_support::pinned_runtime_executable(*package));
  ASSERT_TRUE(command) << command.error().what();
  command->args = {"app-server", "--strict-config"};
  command->env = test_support::runtime_test_environment(root);
  auto options = build_runtime_guard_command(std::move(*command), root, kGuardGeneration);
  ASSERT_TRUE(options);
  options->program = test::built_program("Tavrin");
  options->stderr_mode = platform::Stdio::null;
  auto guard = spawn_runtime_guard(std::move(*options));
  ASSERT_TRUE(guard) << guard.error().what();

  const std::string initialize =
      R"({"id":0,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
      R"("clientInfo":{"name":"tavrin","title":"Tavrin","version":")" + std::string(kAppVersion) + R"("}}})"
      "\n";
  ASSERT_EQ(::write(guard->stdin_pipe().get(), initialize.data(), initialize.size()),
            static_cast<ssize_t>(initialize.size()));
  std::string pending;
  std::string reply;
  do {
    auto line = test_support::read_line(guard->stdout_pipe().get(), pending);
    ASSERT_TRUE(line) << line.error().what();
    reply = *line;
  } while (reply.find("\"id\"") == std::string::npos);
  const auto answer = nlohmann::json::parse(reply);
  EXPECT_EQ(answer["id"], 0);
  EXPECT_TRUE(answer["result"].contains("codexHome")) << reply;
  const auto native = receipt().native_pid;
  ASSERT_TRUE(native);

  guard->stdin_pipe().reset();
  EXPECT_EQ(guard->wait(), 0u);
  EXPECT_EQ(receipt().status, "stopped");
  EXPECT_EQ(receipt().error, std::nullopt);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*native)));
}

}  // namespace
}  // namespace tavrin::codex
