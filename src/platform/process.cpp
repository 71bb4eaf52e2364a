#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/take_entry.hpp"

extern char** environ;

namespace tavrin::platform {
namespace process_detail {

struct ExitState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<uint32_t> status;
  std::vector<std::function<void(uint32_t)>> callbacks;
  // Set once the group is known to be empty: from then on its id may belong to someone else and is
  // never signalled again.
  std::atomic<bool> group_gone = false;
};

uint32_t encode_status(int raw) {
  if (WIFSIGNALED(raw)) return kSignalledBit | static_cast<uint32_t>(WTERMSIG(raw));
  return static_cast<uint32_t>(WEXITSTATUS(raw));
}

// Children and groups started here. The spawner holds `mutex` from just before the fork until the new
// pid is registered, so the reaper can never collect a child it does not know yet.
struct Registry {
  std::mutex mutex;
  std::condition_variable child_added;
  uint64_t generation = 0;  // raised on every fork; wakes the reaper when it had nothing to wait for
  std::unordered_map<pid_t, std::shared_ptr<ExitState>> running;
  struct Group {
    std::weak_ptr<ExitState> state;
    bool breakaway = false;
    int exit_signal = SIGKILL;  // what the group gets when this process ends
  };
  std::map<pid_t, Group> groups;  // groups started here whose members may still live
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: its threads outlive static destruction
  return *instance;
}

// Marks `pgid` as gone when no process of it is left. Called with the registry's mutex held.
void forget_group_if_empty(Registry& reg, pid_t pgid) {
  auto it = reg.groups.find(pgid);
  if (it == reg.groups.end()) return;
  if (::kill(-pgid, 0) == 0 || errno != ESRCH) return;
  if (auto state = it->second.state.lock()) state->group_gone = true;
  reg.groups.erase(it);
}

pid_t read_pgrp(pid_t pid);

void record_exit(pid_t pid, int raw) {
  std::shared_ptr<ExitState> state;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto taken = take_entry(reg.running, pid);
    if (!taken) return;  // an orphaned grandchild, or a child nobody tracks any more
    state = std::move(*taken);
    forget_group_if_empty(reg, pid);
  }
  std::vector<std::function<void(uint32_t)>> callbacks;
  uint32_t status = encode_status(raw);
  {
    std::lock_guard lock(state->mutex);
    state->status = status;
    callbacks.swap(state->callbacks);
  }
  state->done.notify_all();
  for (auto& callback : callbacks) callback(status);
}

// Set once this process is a child subreaper: from then on every exited child is ours to collect,
// including orphaned descendants nobody tracks.
std::atomic<bool> collect_all_children = false;
// How often a subreaper without children looks for ones it gained without forking them.
constexpr std::chrono::milliseconds kSubreaperLook{250};

bool is_tracked(pid_t pid) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.running.contains(pid);
}

// Collects the tracked children that have ended, without touching anyone else's.
void reap_exited_children() {
  std::vector<pid_t> pids;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& entry : reg.running) pids.push_back(entry.first);
  }
  for (pid_t pid : pids) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) record_exit(pid, raw);
  }
}

[[noreturn]] void run_child_reaper() {
  // The kernel keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), "tavrin-child-re");
  Registry& reg = registry();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(reg.mutex);
      seen = reg.generation;
    }
    // Look at the next ended child without collecting it: a child forked by other code (a test
    // framework, a library) is left for that code's own wait.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == 0 && info.si_pid > 0) {
      pid_t pid = info.si_pid;
      if (collect_all_children.load() || is_tracked(pid)) {
        // A zombie still shows its group; once it is collected the group may have emptied.
        pid_t pgrp = read_pgrp(pid);
        int raw = 0;
        if (::waitpid(pid, &raw, 0) == pid) record_exit(pid, raw);
        if (pgrp > 0 && pgrp != pid) {
          std::lock_guard lock(reg.mutex);
          forget_group_if_empty(reg, pgrp);
        }
      } else {
        // That foreign child stays first in line until its owner collects it; meanwhile poll ours.
        reap_exited_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (errno == ECHILD) {
      // No child at all: sleep until the spawner forks one. A subreaper also gains children it did not
      // fork (an application the desktop's launcher started, an orphan the kernel hands over), and no
      // fork of ours announces those: it looks again now and then, so that they never stay zombies.
      std::unique_lock lock(reg.mutex);
      if (collect_all_children.load()) {
        reg.child_added.wait_for(lock, kSubreaperLook, [&] { return reg.generation != seen; });
      } else {
        reg.child_added.wait(lock, [&] { return reg.generation != seen; });
      }
    }
  }
}

// The one thread that forks, and the reaper. Neither is ever stopped or joined: the kernel sends a child
// its parent-death signal (PR_SET_PDEATHSIG) when the thread that forked it ends, not the process, so the
// forking thread must last as long as the process, or every child would be killed with it; the spawner
// that holds them is made once and never freed, so their handles are kept for the life of the process.
class Spawner {
 public:
  // Starts the forking thread, then the reaper. A thread that cannot be started is the error, and the
  // spawner is then never used: a thread already started just waits on its empty queue.
  Status start() {
    const char* starting = "start the process spawner thread";
    try {
      forker_ = std::thread([this] { run(); });
      starting = "start the process reaper thread";
      reaper_ = std::thread(run_child_reaper);
    } catch (const std::system_error& e) {
      return fail(errno_error(starting, e.code().value()));
    }
    return {};
  }

  template <class F>
  auto call(F&& work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::forward<F>(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void run() {
    pthread_setname_np(pthread_self(), "tavrin-spawner");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::thread forker_;
  std::thread reaper_;
};

// The spawner, or the error its threads failed to start with; made once, on the first spawn, and never
// tried again, so that every later spawn fails the same way.
Result<Spawner*> spawner() {
  static const Result<Spawner*> instance = []() -> Result<Spawner*> {
    // Kept also when a thread failed to start: one that did start waits on it for good.
    static Spawner* const created = new Spawner();
    if (Status started = created->start(); !started) return fail(std::move(started).error());
    std::atexit(kill_all_child_groups);
    return created;
  }();
  return instance;
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls are made.
struct Prepared {
  std::string program;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool has_cwd = false;
  std::optional<uint64_t> address_space_limit;
  bool breakaway = false;
  Stdio modes[3] = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
  int fds[3] = {-1, -1, -1};
  int death_signal = SIGKILL;
  bool no_new_privileges = false;
  bool no_child_processes = false;
  int extra_fd = -1;
  mode_t umask_bits = 0;
};

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> resolve_program(const std::filesystem::path& program) {
  std::string name = program.string();
  if (name.empty()) return fail(errno_error("empty program name", ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(errno_error(name, ENOENT));
}

Result<Prepared> prepare(const ProcessOptions& options) {
  Prepared p;
  TAVRIN_ASSIGN_OR_RETURN(p.program, resolve_program(options.program));
  p.argv_storage.push_back(options.arg0 ? *options.arg0 : options.program.string());
  for (const auto& arg : options.args) p.argv_storage.push_back(arg);
  if (options.env) {
    for (const auto& [key, value] : *options.env) {
      if (key.empty() || key.find('=') != std::string::npos)
        return fail(fmt::format("invalid environment variable name '{}'", key), "invalid_input");
      p.env_storage.push_back(key + "=" + value);
    }
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) p.env_storage.emplace_back(*entry);
  }
  for (const auto& arg : p.argv_storage) {
    if (arg.find('\0') != std::string::npos) return fail("argument contains a NUL character", "invalid_input");
  }
  for (auto& s : p.argv_storage) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_storage) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  if (options.cwd) {
    p.cwd = options.cwd->string();
    p.has_cwd = true;
  }
  p.address_space_limit = options.address_space_limit;
  p.breakaway = options.breakaway;
  p.modes[0] = options.stdin_mode;
  p.modes[1] = options.stdout_mode;
  p.modes[2] = options.stderr_mode;
  for (int i = 0; i < 3; ++i) {
    p.fds[i] = options.stdio_fds[i];
    if (p.modes[i] == Stdio::fd && p.fds[i] < 0) return fail("no descriptor given for a standard stream", "invalid_input");
  }
  p.death_signal = options.death_signal;
  p.no_new_privileges = options.no_new_privileges || options.no_child_processes;
  p.no_child_processes = options.no_child_processes;
  p.extra_fd = options.extra_fd;
  p.umask_bits = static_cast<mode_t>(options.umask_bits & 0777);
  return p;
}

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
constexpr std::uint32_t kNativeAudit = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kNrFork = __NR_fork;
constexpr std::uint32_t kNrVfork = __NR_vfork;
#else
constexpr std::uint32_t kNativeAudit = AUDIT_ARCH_AARCH64;
// No fork or vfork call here (the C library forks through clone): clone3, answered before, stands in.
constexpr std::uint32_t kNrFork = __NR_clone3;
constexpr std::uint32_t kNrVfork = __NR_clone3;
#endif
// Threads pass, processes do not: clone only with CLONE_THREAD; clone3, whose flags sit in memory the
// filter cannot read, answers ENOSYS so that the C library falls back to clone. Calls of another
// architecture's table (and the x32 numbers) are refused, so they cannot go round the check.
constexpr sock_filter kNoChildProcesses[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeAudit, 0, 9),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 7, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 7, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrFork, 5, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNrVfork, 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 2),
    // The low half of the flags (little-endian).
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
};

// In the child after fork: async-signal-safe.
void forbid_child_processes() {
  sock_fprog program{static_cast<unsigned short>(sizeof kNoChildProcesses / sizeof kNoChildProcesses[0]),
                     const_cast<sock_filter*>(kNoChildProcesses)};
  (void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}
#else
void forbid_child_processes() {}
#endif

// Reports why the child could not exec, through the CLOEXEC error pipe, and ends it.
[[noreturn]] void child_fail(int error_pipe, int err) {
  ssize_t ignored = ::write(error_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_after_fork(const Prepared& p, pid_t parent, const int sources[3], int error_pipe) {
  auto die = [error_pipe](int err) { child_fail(error_pipe, err); };
  if (p.breakaway) {
    if (::setsid() < 0) die(errno);
  } else {
    if (::setpgid(0, 0) != 0) die(errno);
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) die(errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  if (p.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals (SIGPIPE, typically) stay ignored across exec; children get the defaults.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (p.address_space_limit) {
    struct rlimit limit{static_cast<rlim_t>(*p.address_space_limit), static_cast<rlim_t>(*p.address_space_limit)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) die(errno);
  }
  int src[3] = {sources[0], sources[1], sources[2]};
  // A source that is itself 0..3 could be overwritten by an earlier dup2: move it out of the way.
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && src[i] < 4 && src[i] != i) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 4);
      if (src[i] < 0) die(errno);
    }
  }
  int extra = p.extra_fd;
  if (extra >= 0 && extra < 4) {
    extra = ::fcntl(extra, F_DUPFD_CLOEXEC, 4);
    if (extra < 0) die(errno);
  }
  if (extra >= 0 && ::dup2(extra, 3) < 0) die(errno);
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    if (src[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) die(errno);
    } else if (::dup2(src[i], i) < 0) {
      die(errno);
    }
  }
  if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) die(errno);
  if (p.umask_bits != 0) {
    // Read by setting it: the child is single-threaded here, so nothing else sees the moment between.
    const mode_t inherited = ::umask(0);
    ::umask(inherited | p.umask_bits);
  }
  // Nothing but the three streams (and the extra descriptor) may reach the child, whichever thread
  // opened it without CLOEXEC.
  close_descriptors_on_exec(extra >= 0 ? 4 : 3);
  // Last, so that nothing above is refused; the filter stays on across exec.
  if (p.no_child_processes) forbid_child_processes();
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  child_fail(error_pipe, errno);
}

struct Spawned {
  pid_t pid = -1;
  std::shared_ptr<ExitState> state;
  UniqueFd ends[3];  // this process's ends of the pipes
  int exec_errno = 0;
};

Result<Spawned> fork_child(const Prepared& p) {
  UniqueFd child_ends[3];
  Spawned out;
  for (int i = 0; i < 3; ++i) {
    if (p.modes[i] == Stdio::pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("create pipe", errno));
      // Standard input: the child reads fds[0]. Output streams: the child writes fds[1].
      if (i == 0) {
        child_ends[i].reset(fds[0]);
        out.ends[i].reset(fds[1]);
      } else {
        child_ends[i].reset(fds[1]);
        out.ends[i].reset(fds[0]);
      }
    } else if (p.modes[i] == Stdio::null) {
      child_ends[i].reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!child_ends[i]) return fail(errno_error("open /dev/null", errno));
    }
  }
  int error_fds[2];
  if (::pipe2(error_fds, O_CLOEXEC) != 0) return fail(errno_error("create pipe", errno));
  UniqueFd error_read(error_fds[0]);
  UniqueFd error_write(error_fds[1]);
  int sources[3] = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
  for (int i = 0; i < 3; ++i) {
    if (p.modes[i] == Stdio::fd) sources[i] = p.fds[i];
  }
  const pid_t parent = ::getpid();

  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    pid_t pid = ::fork();
    if (pid < 0) return fail(errno_error("fork", errno));
    if (pid == 0) child_after_fork(p, parent, sources, error_write.get());
    out.pid = pid;
    out.state = std::make_shared<ExitState>();
    reg.running.emplace(pid, out.state);
    // Forget groups that have emptied, so that their ids are never signalled once reused.
    for (auto it = reg.groups.begin(); it != reg.groups.end();) forget_group_if_empty(reg, (it++)->first);
    reg.groups[pid] = Registry::Group{out.state, p.breakaway, p.death_signal};
    ++reg.generation;
  }
  reg.child_added.notify_all();
  error_write.reset();
  for (auto& end : child_ends) end.reset();

  int err = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) out.exec_errno = err;
  return out;
}

uint64_t read_vm_hwm(pid_t pid, bool& found) {
  found = false;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      found = true;
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// The state letter and process group of `pid` from /proc/<pid>/stat; false when unreadable.
bool read_state_and_pgrp(pid_t pid, char& state, pid_t& group) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat_file, text);
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
  group = static_cast<pid_t>(pgrp);
  return true;
}

// Whether a member of process group `group` still runs. Members that have exited stay in the group as
// zombies until their reaper (which for orphans may be any ancestor) collects them; they no longer count.
bool group_has_running_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool running = false;
  bool broken_off = false;
  for (;;) {
    // Only readdir's own errno counts: the reads below may set it for a process that just went away.
    errno = 0;
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      broken_off = errno != 0;
      break;
    }
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char state = 0;
    pid_t member_group = -1;
    if (!read_state_and_pgrp(static_cast<pid_t>(pid), state, member_group) || member_group != group) continue;
    if (state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  // A listing that broke off may have missed a member: as unsure as one that could not be opened.
  if (broken_off) running = true;
  ::closedir(proc);
  return running;
}

// The process group of `pid` from /proc/<pid>/stat; -1 when unreadable.
pid_t read_pgrp(pid_t pid) {
  char state = 0;
  pid_t group = -1;
  return read_state_and_pgrp(pid, state, group) ? group : -1;
}

}  // namespace process_detail

using namespace process_detail;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      drop_signal_(other.drop_signal_),
      breakaway_(other.breakaway_),
      released_(other.released_),
      state_(std::move(other.state_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    drop_signal_ = other.drop_signal_;
    breakaway_ = other.breakaway_;
    released_ = other.released_;
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !breakaway_ && !released_) (void)kill_group(drop_signal_);
}

std::optional<uint32_t> ChildProcess::try_wait() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

uint32_t ChildProcess::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->status.has_value(); });
  return *state_->status;
}

std::optional<uint32_t> ChildProcess::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->done.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

void ChildProcess::on_exit(std::function<void(uint32_t)> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->status) {
    uint32_t status = *state_->status;
    lock.unlock();
    callback(status);
    return;
  }
  state_->callbacks.push_back(std::move(callback));
}

Status ChildProcess::kill(int signal) const {
  // Once reaped, the pid may belong to someone else.
  if (try_wait()) return {};
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return fail(errno_error("kill child", errno));
  return {};
}

Status ChildProcess::kill_group(int signal) const {
  // While any member lives the kernel keeps the group id from being reused; once the group was seen
  // empty the id is never signalled again.
  if (!group_active()) return {};
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) return fail(errno_error("kill process group", errno));
  return {};
}

bool ChildProcess::group_active() const {
  if (pid_ <= 0 || state_->group_gone) return false;
  if (::kill(-pid_, 0) == 0) return group_has_running_member(pid_);
  if (errno != ESRCH) return true;  // EPERM: a member exists that we may not signal
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  state_->group_gone = true;
  reg.groups.erase(pid_);
  return false;
}

Result<uint64_t> ChildProcess::peak_memory() const {
  bool found = false;
  uint64_t bytes = read_vm_hwm(pid_, found);
  if (!found || try_wait()) return fail(fmt::format("process {} has ended", pid_), "not_found");
  return bytes;
}

Result<uint64_t> ChildProcess::group_peak_memory() const {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail(errno_error("open /proc", errno));
  uint64_t peak = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (read_pgrp(static_cast<pid_t>(pid)) != pid_) continue;
    bool found = false;
    peak = std::max(peak, read_vm_hwm(static_cast<pid_t>(pid), found));
  }
  ::closedir(proc);
  return peak;
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    vars.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return vars;
}

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  // First, before anything else is looked at: a reaper that could not start fails every spawn alike.
  TAVRIN_ASSIGN_OR_RETURN(Spawner * forker, spawner());
  const std::string what = fmt::format("start {}", options.program.string());
  TAVRIN_ASSIGN_OR_RETURN(Prepared prepared, prepare(options), what);
  TAVRIN_ASSIGN_OR_RETURN(Spawned spawned, forker->call([&] { return fork_child(prepared); }), what);
  ChildProcess child;
  child.pid_ = spawned.pid;
  child.drop_signal_ = options.death_signal;
  child.breakaway_ = options.breakaway;
  child.state_ = std::move(spawned.state);
  if (spawned.exec_errno != 0) {
    child.wait();
    return fail(errno_error(what, spawned.exec_errno));
  }
  child.stdin_ = std::move(spawned.ends[0]);
  child.stdout_ = std::move(spawned.ends[1]);
  child.stderr_ = std::move(spawned.ends[2]);
  return child;
}

Status become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail(errno_error("prctl(PR_SET_CHILD_SUBREAPER)", errno));
  collect_all_children = true;
  // Children come to a subreaper before it spawns any (an orphan, an application the desktop's launcher
  // forks): the reaper that collects them starts now, not with the first spawn.
  TAVRIN_ASSIGN_OR_RETURN(Spawner * started, spawner(), "collect the children of a subreaper");
  (void)started;
  return {};
}

namespace {

// The processes below `ancestor`, from /proc; zombies only when asked for, though the processes below
// them are always walked.
std::vector<pid_t> descendants_of(pid_t ancestor, bool with_zombies) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::set<pid_t> zombies;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string text;
    std::getline(stat_file, text);
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // A zombie is walked through: a killed multi-threaded process shows its leader as a zombie while its
    // other threads still exit, and its children keep it as their parent until then.
    if (state == 'Z' || state == 'X') zombies.insert(static_cast<pid_t>(pid));
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> pending{ancestor};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    auto it = children.find(next);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (with_zombies || !zombies.contains(child)) found.push_back(child);
      pending.push_back(child);
    }
  }
  return found;
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t ancestor) { return descendants_of(ancestor, false); }

bool has_descendants(pid_t ancestor) { return !descendants_of(ancestor, true).empty(); }

Result<std::string> find_program(const std::filesystem::path& program) { return resolve_program(program); }

void kill_all_child_groups() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto it = reg.groups.begin(); it != reg.groups.end();) {
    auto state = it->second.state.lock();
    if (!it->second.breakaway && !(state && state->group_gone)) ::kill(-it->first, it->second.exit_signal);
    it = it->second.breakaway ? std::next(it) : reg.groups.erase(it);
  }
}

}  // namespace tavrin::platform
