// Child processes that cannot outlive this process (the Linux stand-in for Job Objects).
//
// Every child is forked by one long-lived spawner thread: PR_SET_PDEATHSIG fires when the *thread*
// that forked a child ends, so forking from short-lived pool threads would kill children at random.
// Each child runs in a process group of its own with PR_SET_PDEATHSIG(SIGKILL); "terminate the job"
// kills that group and "no active processes" means the group is empty. A breakaway child gets a session
// of its own and no death signal, so it survives this process. One reaper thread collects the exits of
// the children started here; once this process is a child subreaper it collects every exited child,
// orphaned descendants included, so from then on no other code may wait for children of its own.
//
//   ProcessOptions options{.program = "/usr/bin/pdftotext", .args = {"-", "-"}};
//   options.env.emplace();  // an empty environment
//   options.stdin_mode = options.stdout_mode = Stdio::pipe;
//   TAVRIN_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(options), "Start PDF worker");
//   ...
//   uint32_t status = child.wait();  // exit code, or kSignalledBit | signal
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

// Set in an exit status when the process was ended by a signal; the low bits hold the signal number.
inline constexpr uint32_t kSignalledBit = 0x80000000u;

enum class Stdio {
  inherit,  // the same stream as this process
  null,     // /dev/null
  pipe,     // a pipe whose other end the ChildProcess holds
  fd,       // a descriptor given in ProcessOptions::stdio_fds; the caller keeps owning it
};

struct ProcessOptions {
  // A path, or a bare name looked up in this process's PATH.
  std::filesystem::path program = {};
  // The arguments after argv[0].
  std::vector<std::string> args = {};
  // argv[0]; the program as given when absent.
  std::optional<std::string> arg0 = {};
  // Absent: this process's environment. Present (possibly empty): exactly these variables.
  std::optional<std::map<std::string, std::string>> env = {};
  // Absent: this process's working folder.
  std::optional<std::filesystem::path> cwd = {};
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // For Stdio::fd, the descriptors of standard input, output and error, in that order.
  int stdio_fds[3] = {-1, -1, -1};
  // RLIMIT_AS for the child, in bytes.
  std::optional<uint64_t> address_space_limit = {};
  // A session of its own and no death signal: the child survives this process and is not killed
  // when its ChildProcess is dropped.
  bool breakaway = false;
  // The signal a contained child's group gets when this process ends or its ChildProcess is dropped. A
  // child that must clean up after itself (a supervisor, a guard) asks for SIGTERM and handles it.
  int death_signal = 9;
  // A descriptor of this process that the child gets as its descriptor 3 (a keeper's report pipe, when
  // its standard error is the child's); the caller keeps owning it. None when -1.
  int extra_fd = -1;
  // PR_SET_NO_NEW_PRIVS before exec: set-user-id and file capabilities give the child nothing.
  bool no_new_privileges = false;
  // The child may start threads but no process (fork, vfork and a clone that makes a process fail with
  // EPERM, from before exec on), so nothing it starts can leave its group and outlive it. Implies
  // no_new_privileges. Where the kernel refuses the filter the child starts without it.
  bool no_child_processes = false;
  // Permission bits added to the child's umask (this process's, inherited): 022 keeps what it creates from
  // being writable by others even when this process runs with umask 0.
  unsigned umask_bits = 0;
};

namespace process_detail {
struct ExitState;
}

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Sends the child's group its death signal (like closing a kill-on-close job), unless it broke away or
  // was released.
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // The process group; equal to pid().
  pid_t pgid() const noexcept { return pid_; }

  // This process's ends of the pipes asked for (invalid otherwise); move them out to own them.
  UniqueFd& stdin_pipe() noexcept { return stdin_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }

  // The exit status once the child has ended: the exit code, or kSignalledBit | signal.
  std::optional<uint32_t> try_wait() const;
  uint32_t wait() const;
  std::optional<uint32_t> wait_for(std::chrono::milliseconds timeout) const;
  // Calls `callback` once with the exit status: on the reaper thread, or at once when the child has
  // already ended. It must be short and must neither start nor wait for a process, since the reaper
  // is busy while it runs: post to an executor to await the exit.
  void on_exit(std::function<void(uint32_t)> callback) const;

  // Sends `signal` to the child alone.
  [[nodiscard]] Status kill(int signal = 9) const;
  // Sends `signal` to the whole group ("terminate the job"). A group already empty is no error.
  [[nodiscard]] Status kill_group(int signal = 9) const;
  // False once no process of the group is left running (exited members awaiting their reaper do not count).
  bool group_active() const;

  // Peak resident memory (VmHWM) of the child in bytes; fails once it has ended.
  [[nodiscard]] Result<uint64_t> peak_memory() const;
  // The largest peak resident memory of any live process of the group; 0 when none is left.
  [[nodiscard]] Result<uint64_t> group_peak_memory() const;

  // Lets the child run on when this object is dropped.
  void release() noexcept { released_ = true; }

 private:
  friend Result<ChildProcess> spawn_process(const ProcessOptions& options);
  ChildProcess() = default;

  pid_t pid_ = -1;
  int drop_signal_ = 9;
  bool breakaway_ = false;
  bool released_ = false;
  std::shared_ptr<process_detail::ExitState> state_;
  UniqueFd stdin_, stdout_, stderr_;
};

// This process's environment, one entry a name (the first where a name repeats); entries with no name
// are left out. The base a child's own environment is made from.
std::map<std::string, std::string> process_environment();

// The executable a child of that program name would run: a path as it is, a bare name looked up in PATH as
// a start does. Fails when none is found.
[[nodiscard]] Result<std::string> find_program(const std::filesystem::path& program);

// Starts a child as described above. Failures: the program cannot be found or executed, pipes or the
// fork fail; nothing is left running after a failure.
[[nodiscard]] Result<ChildProcess> spawn_process(const ProcessOptions& options);

// Makes this process the child subreaper: orphaned descendants are handed to it (and reaped here)
// instead of to init. Call once at desktop start-up.
[[nodiscard]] Status become_child_subreaper();

// Kills every process group started here that did not break away (orderly exit), each with its
// death signal. Also runs at exit.
void kill_all_child_groups();

// The running processes below `ancestor` in the process tree (children, their children, ...), from
// /proc; zombies are left out, though the processes below them are not.
std::vector<pid_t> live_descendants(pid_t ancestor);
// Whether any process is left below `ancestor`, zombies not yet reaped included.
bool has_descendants(pid_t ancestor);
}  // namespace tavrin::platform
