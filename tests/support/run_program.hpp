// Runs a program to its end for a test and collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavrin::test {

struct ProgramRun {
  uint32_t status = 0;  // exit code, or 0x80000000 | signal
  std::string out;
  std::string err;
};

// This process's environment, variable by variable.
std::map<std::string, std::string> process_environment();

// Starts `options` with its standard output discarded and its standard error written to the file `err`
// (created or emptied), so that a failed test can show what the program said.
Result<platform::ChildProcess> spawn_logging_to(platform::ProcessOptions options, const std::filesystem::path& err);

// `env` is added to this process's environment; a value of std::nullopt removes the variable.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       const std::string& input = {});

// The first executable `name` in the folders of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// A program built into the same folder as the running test executable.
std::filesystem::path built_program(const std::string& name);

// Runs the current test again, alone, in a fresh process of this executable, and expects it to pass there:
// for a test that needs what another test of its batch has set process-wide (an account, a subreaper).
// `launcher` (a program and its arguments, as `unshare --net`) runs the executable when given; `env` is
// added to the fresh process's environment.
void run_this_test_alone(const std::vector<std::string>& launcher = {},
                         const std::map<std::string, std::optional<std::string>>& env = {});

// For a test that changes what the process keeps for good (the account context set, a lock poisoned):
// true in the fresh process of this executable that runs the current test alone, where it goes on;
// elsewhere it runs the test there, expects it to pass, and answers false (`if (!in_fresh_process()) return;`).
bool in_fresh_process();

// A variable of the environment that every process of a test's tree inherits, so that the test finds any
// of them left behind, whatever group or session it moved to. Those still running at the end are killed.
class ProcessMarker {
 public:
  ProcessMarker();
  ~ProcessMarker();
  ProcessMarker(const ProcessMarker&) = delete;
  ProcessMarker& operator=(const ProcessMarker&) = delete;

  static constexpr const char* kName = "TAVRIN_TEST_MARKER";
  const std::string& value() const { return value_; }
  // The running processes whose environment holds the marker (a zombie has no environment left).
  std::vector<pid_t> running() const;

 private:
  std::string value_;
};

// A process the test started that no group or marker of the test ends (one that broke away, say): killed
// and reaped however the test leaves, an ASSERT's early return included, so that it neither outlives the
// test nor holds the runner's output open.
class KilledOnExit {
 public:
  explicit KilledOnExit(platform::ChildProcess child) : child_(std::move(child)) {}
  ~KilledOnExit() {
    if (!child_.try_wait()) (void)child_.kill(9);
    (void)child_.wait();
  }
  KilledOnExit(const KilledOnExit&) = delete;
  KilledOnExit& operator=(const KilledOnExit&) = delete;

  platform::ChildProcess* operator->() { return &child_; }
  platform::ChildProcess& operator*() { return child_; }

 private:
  platform::ChildProcess child_;
};

// The next line of `fd` (a pipe of a running program), `pending` keeping what came after it; fails when the
// stream ends or no line comes within a limit that only stops a broken test from hanging.
Result<std::string> read_line(int fd, std::string& pending);

}  // namespace tavrin::test
