#include "model_supervisor/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "model_supervisor/server_process.hpp"
#include "model_supervisor/timings.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/tree_containment.hpp"
#include "platform/unique_fd.hpp"
#include "support/run_program.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace tavrin::model_supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ended, or ended and waiting for a parent that is not ours to collect it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat_file, text);
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

using ::tavrin::test::eventually;

std::optional<pid_t> read_pid(const fs::path& path) {
  std::ifstream in(path);
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

class Supervisor : public ::testing::Test {
 protected:
  // The supervisor host with `args`, its standard input a pipe held here (the owner pipe).
  platform::ChildProcess start(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                               bool owner_mode = false) {
    platform::ProcessOptions options{.program = test::built_program("tavrin_supervisor_host")};
    options.args.push_back(owner_mode ? "owner" : "--model-supervisor");
    options.args.insert(options.args.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      auto eq = text.find('=');
      if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env["FAKE_LLAMA_RECORD_DIR"] = records_.path().string();
    // Generous stop limits: killed sanitizer-built processes can take seconds to go on a loaded machine.
    env["TAVRIN_TIMINGS"] =
        R"({"supervisor_poll_ms": 5, "supervisor_stop_descendants_ms": 20000, "supervisor_stop_child_ms": 20000})";
    for (auto& [name, value] : extra) env[name] = value;
    options.env = std::move(env);
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = owner_mode ? platform::Stdio::pipe : platform::Stdio::inherit;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child) << child.error().what();
    return std::move(*child);
  }

  std::vector<std::string> fake_server() const { return {test::built_program("fake_llama_server").string(), "--port", "0"}; }

  // The server's pid and its two descendants, once the fake has written them.
  std::vector<pid_t> tree_pids() {
    std::vector<pid_t> pids;
    EXPECT_TRUE(eventually([&] {
      return read_pid(records_ / "grandchild-0.pid") && read_pid(records_ / "groupchild-0.pid") &&
             fs::exists(records_ / "launch-0.json");
    }));
    std::ifstream launch(records_ / "launch-0.json");
    std::string text((std::istreambuf_iterator<char>(launch)), {});
    auto at = text.find("\"pid\":");
    if (at != std::string::npos) pids.push_back(static_cast<pid_t>(std::stol(text.substr(at + 6))));
    for (const char* name : {"grandchild-0.pid", "groupchild-0.pid"}) {
      if (auto pid = read_pid(records_ / name)) pids.push_back(*pid);
    }
    EXPECT_EQ(pids.size(), 3u);
    return pids;
  }

  static void expect_all_gone(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "pid " << pid << " survived";
  }

  test::TempDir records_{"tavrin-supervisor"};
};

TEST_F(Supervisor, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    uint32_t code;
    std::string stderr_start;  // the supervisor's own line ("" for none at all)
  };
  const std::string fake = test::built_program("fake_llama_server").string();
  const Case cases[] = {
      {{}, {}, 2, ""},
      {{"/nonexistent/llama-server", "--port", "0"}, {}, 1, "model supervisor spawn failed: "},
      {{fake, "--port", "0"}, {{"FAKE_LLAMA_MODE", "crash"}, {"FAKE_LLAMA_EXIT_CODE", "3"}}, 0,
       "supervised model exited with exit code: 3\n"},
      {{fake, "--port", "0"}, {{"FAKE_LLAMA_MODE", "crash"}, {"FAKE_LLAMA_EXIT_CODE", "0"}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    platform::ChildProcess child = start(c.args, c.env);
    std::string err = read_all(child.stderr_pipe().get());  // the owner pipe stays open meanwhile
    EXPECT_EQ(child.wait(), c.code);
    if (c.stderr_start.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.stderr_start, 0), 0u) << err;
    }
  }
}

TEST_F(Supervisor, ClosingTheOwnerPipeEndsTheServerAndEveryDescendant) {
  const fs::path tree_records = records_ / "trees";
  platform::ChildProcess child = start(
      fake_server(), {{"FAKE_LLAMA_MODE", "grandchild"}, {std::string(platform::kTreeRecordsVariable), tree_records.string()}});
  const std::vector<pid_t> tree = tree_pids();
  for (pid_t pid : tree) EXPECT_FALSE(process_gone(pid));
  // Where the supervisor writes the tree down is its own business: the server gets the owner's environment.
  std::ifstream launch(records_ / "launch-0.json");
  const std::string launched((std::istreambuf_iterator<char>(launch)), {});
  EXPECT_NE(launched.find("\"FAKE_LLAMA_MODE\""), std::string::npos) << launched;
  EXPECT_EQ(launched.find(std::string(platform::kTreeRecordsVariable)), std::string::npos) << launched;
  child.stdin_pipe().reset();
  EXPECT_EQ(child.wait(), 0u);
  expect_all_gone(tree);
  // A clean stop is no news for the server's log: only the server's own lines are there.
  const std::string err = read_all(child.stderr_pipe().get());
  EXPECT_EQ(err.find("model supervisor"), std::string::npos) << err;
}

TEST_F(Supervisor, AStopSignalIsForwardedAndEndsTheTree) {
  platform::ChildProcess child = start(fake_server(), {{"FAKE_LLAMA_MODE", "grandchild,ignore-term"}});
  const std::vector<pid_t> tree = tree_pids();
  ASSERT_TRUE(child.kill(SIGTERM));
  EXPECT_EQ(child.wait(), 0u);
  expect_all_gone(tree);
}

TEST_F(Supervisor, KillingTheOwnerLeavesNoProcessBehind) {
  platform::ChildProcess owner = start(fake_server(), {{"FAKE_LLAMA_MODE", "grandchild"}}, true);
  std::string line;
  char c = 0;
  while (::read(owner.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t supervisor = static_cast<pid_t>(std::stol(line));
  std::vector<pid_t> tree = tree_pids();
  tree.push_back(supervisor);
  ASSERT_TRUE(owner.kill(SIGKILL));
  owner.wait();
  expect_all_gone(tree);
}

// A supervisor killed outright cannot end anything itself: the keeper below it ends the server, the
// server's descendant in a session of its own and the one in its group.
TEST_F(Supervisor, KillingTheSupervisorOutrightLeavesNoProcessBehind) {
  platform::ChildProcess child = start(fake_server(), {{"FAKE_LLAMA_MODE", "grandchild,ignore-term"}});
  const std::vector<pid_t> tree = tree_pids();
  ASSERT_TRUE(child.kill(SIGKILL));
  EXPECT_EQ(child.wait(), platform::kSignalledBit | SIGKILL);
  expect_all_gone(tree);
}

// The desktop, the supervisor and the keeper killed at once: the server's tree is written down, and the
// next launch's keeper ends what is left of it beside the new server's start, and names it in the log.
TEST_F(Supervisor, ASweepEndsWhatAWholeChainKilledAtOnceLeftRunning) {
  test::TempDir records;
  platform::ChildProcess child = start(fake_server(), {{"FAKE_LLAMA_MODE", "grandchild,ignore-term"},
                                                       {std::string(platform::kTreeRecordsVariable), records.path().string()}});
  const std::vector<pid_t> tree = tree_pids();
  fs::path file;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(records.path())) file = entry.path();
    auto record = platform::read_tree_record(file);
    return record && record->keeper && record->members.size() >= tree.size();
  }));
  const pid_t keeper = platform::read_tree_record(file)->keeper->pid;
  ASSERT_TRUE(child.kill(SIGSTOP));
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(child.kill(SIGKILL));
  child.wait();
  ASSERT_TRUE(eventually([&] { return process_gone(keeper); }));
  ASSERT_FALSE(process_gone(tree[1])) << "the server's descendant in a session of its own outlives the chain";

  platform::ChildProcess next = start(fake_server(), {{std::string(platform::kTreeRecordsVariable), records.path().string()}});
  std::string pending;
  std::string note;
  while (!note.starts_with("an earlier process tree")) {
    auto line = test::read_line(next.stderr_pipe().get(), pending);
    ASSERT_TRUE(line) << line.error().what();
    note = *line;
  }
  EXPECT_TRUE(note.starts_with("an earlier process tree left processes running; ended at start-up: ")) << note;
  EXPECT_NE(note.find(std::to_string(tree[1]) + " "), std::string::npos) << note;
  expect_all_gone(tree);
  EXPECT_FALSE(fs::exists(file));
  next.stdin_pipe().reset();
  EXPECT_EQ(next.wait(), 0u);
}

// The owner's pipe held here: its end is the owner's going; a watch destroyed before it leaves no thread.
TEST(OwnerWatch, SeesTheOwnersEndAndEndsWithTheWatch) {
  const auto watching = [] {
    const std::vector<std::string> names = test::other_thread_names();
    // The kernel keeps 15 characters of a thread's name.
    return std::find(names.begin(), names.end(), std::string("model-owner-watch").substr(0, 15)) != names.end();
  };
  for (const bool owner_leaves : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    platform::UniqueFd write_end(fds[1]);
    {
      OwnerWatch watch;
      ASSERT_TRUE(watch.start(read_end.get()));
      ASSERT_TRUE(eventually(watching));
      ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
      if (owner_leaves) {
        write_end.reset();
        EXPECT_TRUE(eventually([&] { return watch.owner_gone(); })) << "the pipe's end is the owner's going";
      } else {
        int unread = 1;
        ASSERT_TRUE(eventually([&] { return ::ioctl(read_end.get(), FIONREAD, &unread) == 0 && unread == 0; }));
        EXPECT_FALSE(watch.owner_gone()) << "bytes from the owner mean nothing";
      }
    }
    // Joined by the watch's destructor, even with the owner's pipe still open.
    EXPECT_TRUE(eventually([&] { return !watching(); }, 1s)) << "owner_leaves " << owner_leaves;
  }
}

TEST(SupervisorStatusText, PlatformWording) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(platform::kSignalledBit | 9), "signal: 9");
}

TEST_F(Supervisor, WaitReportsTheSupervisorsExit) {
  {
    platform::ChildProcess child = start(fake_server());
    platform::UniqueFd pipe = std::move(child.stdin_pipe());
    ServerProcess server(std::move(child), std::move(pipe));
    EXPECT_TRUE(run_current_thread(wait_model_supervisor(server)));
  }
  {
    platform::ChildProcess child = start({"/nonexistent/llama-server"});
    platform::UniqueFd pipe = std::move(child.stdin_pipe());
    ServerProcess server(std::move(child), std::move(pipe));
    Status waited = run_current_thread(wait_model_supervisor(server));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().what(), "model supervisor exited with exit code: 1");
  }
}

}  // namespace
}  // namespace tavrin::model_supervisor

namespace tavrin::model_supervisor {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorTimingsFromOverrides, OnlyTheStopLimitsMayGrow) {
  auto overrides = TimingOverrides::parse(R"({"supervisor_stop_descendants_ms": 99999, "supervisor_stop_child_ms": 5000,
                                              "local_health_probe_ms": 99999, "asr_readiness_ms": 10})");
  ASSERT_TRUE(overrides);
  const SupervisorTimings timings = supervisor_timings(*overrides);
  EXPECT_EQ(timings.stop_descendants, 30s);
  EXPECT_EQ(timings.stop_child, 5s);
  EXPECT_EQ(timings.health_probe, 3s);
  EXPECT_EQ(timings.asr_readiness, 10ms);
}

}  // namespace
}  // namespace tavrin::model_supervisor
