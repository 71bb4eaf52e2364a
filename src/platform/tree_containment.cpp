#include "platform/tree_containment.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace tavrin::platform {
namespace {
namespace tree_containment_impl {

struct ProcEntry {
  pid_t ppid = -1;
  pid_t pgrp = -1;
  char state = '?';
  uint64_t started = 0;
  std::string name;
  bool running() const { return state != 'Z' && state != 'X'; }
};

bool read_entry(pid_t pid, ProcEntry& out) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(stat_file, text)) return false;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  long ppid = 0, pgrp = 0;
  unsigned long long started = 0;
  // Fields 3 to 5, then the start time, field 22.
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &out.state, &ppid, &pgrp, &started) != 4) {
    return false;
  }
  out.started = started;
  out.ppid = static_cast<pid_t>(ppid);
  out.pgrp = static_cast<pid_t>(pgrp);
  out.name = text.substr(open + 1, close - open - 1);
  return true;
}

std::map<pid_t, ProcEntry> scan_processes() {
  std::map<pid_t, ProcEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcEntry read;
    if (read_entry(static_cast<pid_t>(pid), read)) table.emplace(static_cast<pid_t>(pid), std::move(read));
  }
  ::closedir(proc);
  return table;
}

// The members of the tree in `table`, exited ones included (the walk goes through them: a killed
// multi-threaded leader shows as a zombie while its children still hang below it).
std::set<pid_t> select_members(const std::map<pid_t, ProcEntry>& table, const TreeScope& scope) {
  const pid_t self = ::getpid();
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, entry] : table) children[entry.ppid].push_back(pid);
  std::set<pid_t> members;
  std::vector<pid_t> pending;
  if (scope.whole_subtree) pending.push_back(self);
  if (scope.root > 0) {
    // The root must still be this process's own child: once collected its id may be someone else's.
    if (auto it = table.find(scope.root); it != table.end() && it->second.ppid == self) {
      members.insert(scope.root);
      pending.push_back(scope.root);
    }
  }
  if (scope.group > 0) {
    for (const auto& [pid, entry] : table) {
      if (entry.pgrp == scope.group && pid != self && members.insert(pid).second) pending.push_back(pid);
    }
  }
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    auto it = children.find(next);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (child == self || std::find(scope.keep.begin(), scope.keep.end(), child) != scope.keep.end()) continue;
      if (members.insert(child).second) pending.push_back(child);
    }
  }
  return members;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_through(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

bool pidfd_exited(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

// A member held through a pidfd: it can be signalled without reaching a process that took its id.
struct Held {
  UniqueFd pidfd;
  bool stopped = false;
};

// Opens a pidfd for `pid` and checks, after the open, that it is still the member the scan saw: still
// related to the tree as before, and not exited since (so its id was not handed on in between).
UniqueFd hold_member(pid_t pid, const ProcEntry& seen, const std::set<pid_t>& members, const TreeScope& scope) {
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return {};
  ProcEntry now;
  if (!read_entry(pid, now) || !now.running()) return {};
  const bool related = now.ppid == seen.ppid || members.contains(now.ppid) || now.ppid == ::getpid() ||
                       (scope.group > 0 && now.pgrp == scope.group);
  if (!related || pidfd_exited(pidfd.get())) return {};
  return pidfd;
}

std::vector<TreeSurvivor> running_members(const std::map<pid_t, ProcEntry>& table, const std::set<pid_t>& members) {
  std::vector<TreeSurvivor> running;
  for (pid_t pid : members) {
    auto it = table.find(pid);
    if (it != table.end() && it->second.running()) running.push_back({pid, it->second.name});
  }
  return running;
}

int wait_ms_until(MonotonicTime deadline, const Clock& clock) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.monotonic_now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return ec ? std::string() : exe.string();
}

// A line names a process; an executable with a line break in its name cannot be recorded faithfully.
std::string record_line(std::string_view kind, const RecordedProcess& process) {
  if (process.exe.find('\n') != std::string::npos) return {};
  return fmt::format("{} {} {} {}\n", kind, process.pid, process.started, process.exe);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The processes below this one, read from each thread's children list, which costs a few reads per
// member instead of a walk of every process; the whole table where the kernel keeps no such lists.
std::vector<pid_t> own_subtree() {
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  std::vector<pid_t> pending{self};
  std::set<pid_t> visited{self};
  bool lists = false;
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    DIR* tasks = ::opendir(fmt::format("/proc/{}/task", next).c_str());
    if (tasks == nullptr) continue;
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream children(fmt::format("/proc/{}/task/{}/children", next, task->d_name));
      if (!children) continue;
      lists = true;
      long child = 0;
      while (children >> child) {
        if (child > 0 && visited.insert(static_cast<pid_t>(child)).second) {
          found.push_back(static_cast<pid_t>(child));
          pending.push_back(static_cast<pid_t>(child));
        }
      }
    }
    ::closedir(tasks);
  }
  if (lists) return found;
  const auto table = scan_processes();
  const std::set<pid_t> members = select_members(table, TreeScope{.whole_subtree = true});
  return {members.begin(), members.end()};
}

// Still the process the record names: the same id, start time and executable, and not exited.
bool is_recorded(const std::map<pid_t, ProcEntry>& table, const RecordedProcess& process) {
  auto it = table.find(process.pid);
  return it != table.end() && it->second.running() && it->second.started == process.started &&
         exe_of(process.pid) == process.exe;
}

}  // namespace tree_containment_impl
}  // namespace

using namespace tree_containment_impl;

std::vector<TreeSurvivor> tree_members(const TreeScope& scope) {
  const auto table = scan_processes();
  return running_members(table, select_members(table, scope));
}

std::vector<TreeSurvivor> end_process_tree(const TreeScope& scope, const TreeEndLimits& limits) {
  const Clock& clock = *limits.clock;
  const auto start = clock.monotonic_now();
  const auto deadline = start + limits.bound;
  // A member that cannot be frozen (stuck in the kernel) is killed unfrozen after half the bound.
  const auto freeze_deadline = start + limits.bound / 2;
  std::map<pid_t, Held> held;
  auto kill_held = [&held] {
    for (auto& [pid, member] : held) (void)send_through(member.pidfd.get(), SIGKILL);
  };
  for (;;) {
    auto table = scan_processes();
    const std::set<pid_t> members = select_members(table, scope);
    std::vector<TreeSurvivor> running = running_members(table, members);
    if (running.empty()) return {};
    if (clock.monotonic_now() >= deadline) {
      kill_held();
      return running;
    }

    // Freeze: nobody forks once stopped, so when a look finds every member frozen and none new, the
    // set is complete.
    bool settled = true;
    for (const TreeSurvivor& member : running) {
      auto it = held.find(member.pid);
      if (it != held.end() && pidfd_exited(it->second.pidfd.get())) {
        held.erase(it);  // gone; its id may have been handed on
        it = held.end();
      }
      if (it == held.end()) {
        UniqueFd pidfd = hold_member(member.pid, table.at(member.pid), members, scope);
        if (!pidfd) {
          settled = false;  // it ended or moved meanwhile: look again
          continue;
        }
        it = held.emplace(member.pid, Held{std::move(pidfd)}).first;
        settled = false;
      }
      if (!it->second.stopped) {
        it->second.stopped = send_through(it->second.pidfd.get(), SIGSTOP);
        settled = false;
      }
      const char state = table.at(member.pid).state;
      if (state != 'T' && state != 't') settled = false;
    }
    if (!settled && clock.monotonic_now() < freeze_deadline) {
      std::this_thread::sleep_for(limits.poll);
      continue;
    }

    // Every member frozen: kill them all, then wait for their exits on the pidfds.
    kill_held();
    std::vector<pollfd> waits;
    for (auto& [pid, member] : held) waits.push_back({member.pidfd.get(), POLLIN, 0});
    while (!waits.empty() && clock.monotonic_now() < deadline) {
      const int ready = ::poll(waits.data(), waits.size(), wait_ms_until(deadline, clock));
      if (ready < 0 && errno != EINTR) break;
      std::erase_if(waits, [](const pollfd& fd) { return fd.revents != 0; });
    }
    held.clear();
  }
}

std::vector<TreeSurvivor> still_running(const std::vector<TreeSurvivor>& processes) {
  std::vector<TreeSurvivor> running;
  for (const TreeSurvivor& process : processes) {
    ProcEntry entry;
    if (read_entry(process.pid, entry) && entry.running() && entry.name == process.name) running.push_back(process);
  }
  return running;
}

std::optional<pid_t> parent_of(pid_t pid) {
  ProcEntry entry;
  if (!read_entry(pid, entry) || !entry.running()) return std::nullopt;
  return entry.ppid;
}

std::optional<RecordedProcess> recorded_process(pid_t pid) {
  ProcEntry entry;
  if (!read_entry(pid, entry) || !entry.running()) return std::nullopt;
  std::string exe = exe_of(pid);
  if (exe.empty()) return std::nullopt;
  return RecordedProcess{pid, entry.started, std::move(exe)};
}

Result<TreeRecord> read_tree_record(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail(errno_error("read process tree record " + file.string(), errno));
  TreeRecord record;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "ended") {
      record.ended = true;
      continue;
    }
    if (line.starts_with("gone ")) {
      const std::size_t space = line.find(' ', 5);
      long pid = 0;
      if (space != std::string::npos && std::from_chars(line.data() + 5, line.data() + space, pid).ptr == line.data() + space &&
          pid > 0) {
        record.gone.push_back({static_cast<pid_t>(pid), line.substr(space + 1)});
      }
      continue;
    }
    std::istringstream fields(line);
    std::string kind;
    long pid = 0;
    unsigned long long started = 0;
    if (!(fields >> kind >> pid >> started) || pid <= 0 || (kind != "keeper" && kind != "member")) continue;
    std::string exe;
    std::getline(fields, exe);
    if (exe.size() < 2 || exe[0] != ' ') continue;  // a line cut short by a crash
    RecordedProcess process{static_cast<pid_t>(pid), started, exe.substr(1)};
    if (kind == "keeper") {
      record.keeper = std::move(process);
    } else {
      record.members.push_back(std::move(process));
    }
  }
  return record;
}

Result<TreeRecorder> TreeRecorder::open(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The keeper's line is in the file from its first moment, so a sweep never takes a record being
  // started for one left empty by a crash.
  auto self = recorded_process(::getpid());
  if (!self) return fail("write process tree record " + file.string() + ": this process cannot be looked at");
  const std::filesystem::path temporary = file.string() + ".new";
  TreeRecorder recorder;
  recorder.fd_.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!recorder.fd_) return fail(errno_error("open process tree record " + file.string(), errno));
  if (!write_all(recorder.fd_.get(), record_line("keeper", *self)) || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(errno_error("write process tree record " + file.string(), error));
  }
  return recorder;
}

bool TreeRecorder::look() {
  bool found = false;
  for (pid_t pid : own_subtree()) {
    ProcEntry entry;
    if (!read_entry(pid, entry) || !entry.running()) continue;
    // Written again once it runs another program: a sweep knows it by what it runs now.
    std::string exe = exe_of(pid);
    if (exe.empty() || !seen_.insert({pid, entry.started, exe}).second) continue;
    (void)write_all(fd_.get(), record_line("member", {pid, entry.started, std::move(exe)}));
    found = true;
  }
  return found;
}

void TreeRecorder::ended(const std::vector<TreeSurvivor>& gone) {
  std::string text;
  for (const TreeSurvivor& process : gone) {
    if (process.name.find('\n') == std::string::npos) text += fmt::format("gone {} {}\n", process.pid, process.name);
  }
  (void)write_all(fd_.get(), text + "ended\n");
}

Result<TreeSweep> sweep_tree_record(const std::filesystem::path& file, const TreeEndLimits& limits) {
  TAVRIN_ASSIGN_OR_RETURN(TreeRecord record, read_tree_record(file));
  TreeSweep sweep;
  auto remove = [&file] {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  };
  if (!record.keeper) return sweep;  // not a record this program wrote
  if (record.ended || record.members.empty()) {
    if (!record.ended && recorded_process(record.keeper->pid) == record.keeper) {
      sweep.keeper_running = true;
      return sweep;
    }
    remove();
    return sweep;
  }
  const Clock& clock = *limits.clock;
  const auto deadline = clock.monotonic_now() + limits.bound;
  std::map<pid_t, Held> held;
  std::map<pid_t, std::string> names;
  for (bool first = true;; first = false) {
    const auto table = scan_processes();
    if (first && record.keeper && is_recorded(table, *record.keeper)) {
      sweep.keeper_running = true;
      return sweep;
    }
    // The recorded members still running as recorded, and what runs below them: processes they started.
    std::set<pid_t> proven;
    for (const RecordedProcess& member : record.members) {
      if (is_recorded(table, member)) proven.insert(member.pid);
    }
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, entry] : table) children[entry.ppid].push_back(pid);
    std::vector<pid_t> pending(proven.begin(), proven.end());
    while (!pending.empty()) {
      const pid_t next = pending.back();
      pending.pop_back();
      if (auto it = children.find(next); it != children.end()) {
        for (pid_t child : it->second) {
          if (child != ::getpid() && proven.insert(child).second) pending.push_back(child);
        }
      }
    }
    std::erase_if(held, [](const auto& entry) { return pidfd_exited(entry.second.pidfd.get()); });
    bool settled = true;
    for (pid_t pid : proven) {
      const ProcEntry& entry = table.at(pid);
      if (!entry.running()) continue;
      names.emplace(pid, entry.name);
      if (held.contains(pid)) continue;
      UniqueFd pidfd(open_pidfd(pid));
      ProcEntry now;
      // Checked after the open: the same process as the scan saw, so the pidfd holds it.
      if (!pidfd || !read_entry(pid, now) || now.started != entry.started || pidfd_exited(pidfd.get())) continue;
      const bool stopped = send_through(pidfd.get(), SIGSTOP);
      held.emplace(pid, Held{std::move(pidfd), stopped});
      settled = false;
    }
    if (held.empty()) break;
    if (!settled && clock.monotonic_now() < deadline) {
      std::this_thread::sleep_for(limits.poll);
      continue;
    }
    std::vector<pollfd> waits;
    for (auto& [pid, member] : held) {
      (void)send_through(member.pidfd.get(), SIGKILL);
      waits.push_back({member.pidfd.get(), POLLIN, 0});
    }
    while (!waits.empty() && clock.monotonic_now() < deadline) {
      const int ready = ::poll(waits.data(), waits.size(), wait_ms_until(deadline, clock));
      if (ready < 0 && errno != EINTR) break;
      std::erase_if(waits, [](const pollfd& fd) { return fd.revents != 0; });
    }
    for (auto& [pid, member] : held) {
      const auto name = names.find(pid);
      TreeSurvivor process{pid, name == names.end() ? std::string() : name->second};
      (pidfd_exited(member.pidfd.get()) ? sweep.ended : sweep.left).push_back(std::move(process));
    }
    break;
  }
  if (sweep.left.empty()) remove();
  return sweep;
}

std::vector<std::string> sweep_tree_records(const std::filesystem::path& folder, std::string_view label,
                                            const TreeEndLimits& limits) {
  std::vector<std::string> notes;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // Stepped with an error code: a read that fails part-way ends the sweep as one that cannot start.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    if (entry.path().extension() != ".tree") continue;
    auto swept = sweep_tree_record(entry.path(), limits);
    if (!swept) {
      notes.push_back(fmt::format("{}: {}", label, swept.error().what()));
      continue;
    }
    if (!swept->ended.empty()) {
      notes.push_back(fmt::format("{} left processes running; ended at start-up: {}", label, describe_survivors(swept->ended)));
    }
    if (!swept->left.empty()) {
      notes.push_back(fmt::format("{} left processes that could not be ended: {}", label, describe_survivors(swept->left)));
    }
  }
  return notes;
}

std::string describe_survivors(const std::vector<TreeSurvivor>& survivors) {
  std::string text;
  for (const TreeSurvivor& survivor : survivors) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {}", survivor.pid, survivor.name);
  }
  return text;
}

ContainmentMechanism containment_mechanism() {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0) return ContainmentMechanism::child_subreaper;
  return ContainmentMechanism::process_groups;
}

std::string_view containment_summary(ContainmentMechanism mechanism) {
  switch (mechanism) {
    case ContainmentMechanism::child_subreaper:
      return "child subreaper: every process a child starts is ended with it, also one that moved to a "
             "session or process group of its own";
    case ContainmentMechanism::process_groups:
      return "process groups only: without a child subreaper, a process that a child started in a session of "
             "its own and then left behind outlives it";
  }
  return {};
}

}  // namespace tavrin::platform
