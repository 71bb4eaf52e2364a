#include "platform/process_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/system.hpp"
#include "platform/tree_containment.hpp"

namespace tavrin::platform {
namespace {
namespace process_guard_impl {

constexpr std::string_view kStartedLine = "started";
constexpr std::string_view kFailedPrefix = "failed: ";
// The guard's last line on its report, once its tree is ended or could not be: what it exits with is the
// child's own end (a keeper's is the child's exit code), so whether the tree is gone is said here alone,
// with what the end ended ("tree gone: 4242 sleep, 4250 node").
constexpr std::string_view kTreeGoneLine = "tree gone";
constexpr std::string_view kTreeLeftPrefix = "tree left: ";
// The shortest pause between two looks for new members, after a start or a look that found one; looks that
// find nothing slow down to the record interval.
constexpr std::chrono::milliseconds kFirstRecordLook{5};
// How often a keeper with a record checks whether any process was started at all since its last look.
constexpr std::chrono::milliseconds kForkCheck{10};

struct GuardRun {
  ProcessGuardTimings timings;
  std::optional<std::filesystem::path> cwd;
  std::filesystem::path program;
  std::vector<std::string> args;
  // The start report goes to this descriptor, and the child gets the guard's standard error; by default
  // the report is the guard's standard error and the child's is discarded.
  int report_fd = STDERR_FILENO;
  bool keeper = false;
  std::optional<std::filesystem::path> record;
  std::optional<std::filesystem::path> records;
  // The guard process's own clock: its waits for the drain and the reap.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

std::optional<std::chrono::milliseconds> parse_ms(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// --drain-ms N --reap-ms N --poll-ms N [--cwd FOLDER] -- PROGRAM [ARGUMENTS...]
Result<GuardRun> parse_guard_args(std::span<const std::string> args) {
  GuardRun run;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; i += 2) {
    if (args[i] == "--keeper") {
      run.keeper = true;
      --i;
      continue;
    }
    if (i + 1 >= args.size()) return fail("guard option " + args[i] + " has no value");
    const std::string& value = args[i + 1];
    if (args[i] == "--cwd") {
      run.cwd = value;
      continue;
    }
    if (args[i] == "--record" || args[i] == "--records") {
      (args[i] == "--record" ? run.record : run.records) = value;
      continue;
    }
    if (args[i] == "--report-fd") {
      if (value != "3") return fail("invalid guard option " + args[i]);
      run.report_fd = 3;
      continue;
    }
    std::chrono::milliseconds* field = args[i] == "--drain-ms"  ? &run.timings.eof_drain
                                       : args[i] == "--reap-ms" ? &run.timings.reap
                                       : args[i] == "--poll-ms" ? &run.timings.poll
                                       : args[i] == "--record-ms" ? &run.timings.record
                                                                : nullptr;
    auto ms = parse_ms(value);
    if (field == nullptr || !ms) return fail("invalid guard option " + args[i]);
    *field = *ms;
  }
  if (i + 1 >= args.size()) return fail("the guard has no program to run");
  run.program = args[i + 1];
  run.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
  return run;
}

void report_line(int fd, std::string_view line) {
  std::string text = std::string(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Once the start is reported, the report keeps a descriptor of its own for the last line alone, and
// standard error goes nowhere: nothing else written later can fill a pipe nobody reads.
int keep_report(int fd) {
  if (fd != STDERR_FILENO) return fd;
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  return kept;
}

int ms_until(MonotonicTime deadline, const Clock& clock) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.monotonic_now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

enum class End { child_exited, input_drained, stop_signal };

// Waits for the first end of the child's run. The input is watched for its client hanging up (a pipe's
// last writer gone, a socket's peer shut down) without reading it: the bytes stay for the child.
// The newest process id the system handed out, the last field of /proc/loadavg: it moves on with every
// process started anywhere, so while it stays the same no member can have appeared.
long newest_pid() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* last = std::strrchr(text, ' ');
  return last == nullptr ? -1 : std::strtol(last + 1, nullptr, 10);
}

// A keeper with a record looks for new members at once; then whenever a process was started anywhere (or
// among its children something changed: an exit there hands it the exited one's orphans), at most as often
// as looks keep finding members, and at least every record interval. A member is written down within
// moments of its start while the machine starts few processes; on a machine that starts many, the looks
// that find nothing slow down towards the record interval.
End wait_for_end(int stop_signals, int child_exit, int child_changes, const ProcessGuardTimings& timings,
                 const Clock& clock, TreeRecorder* recorder) {
  bool watch_input = true;
  std::optional<MonotonicTime> drain_deadline;
  const auto first_gap = std::min(kFirstRecordLook, timings.record);
  std::chrono::milliseconds gap = first_gap;
  MonotonicTime last_look = clock.monotonic_now();
  long seen_pid = -1;
  bool changed = true;
  bool first = true;
  for (;;) {
    if (recorder != nullptr) {
      const auto now = clock.monotonic_now();
      const long newest = newest_pid();
      // Unknown (no such file): every pause may have started one.
      changed = changed || newest != seen_pid || newest < 0;
      if (first || (changed && now - last_look >= gap) || now - last_look >= timings.record) {
        first = false;
        seen_pid = newest;
        changed = false;
        last_look = now;
        gap = recorder->look() ? first_gap : std::min(gap * 2, timings.record);
      }
    }
    pollfd fds[4] = {{stop_signals, POLLIN, 0},
                     {child_exit, POLLIN, 0},
                     {watch_input ? STDIN_FILENO : -1, POLLRDHUP, 0},
                     {recorder != nullptr ? child_changes : -1, POLLIN, 0}};
    int wait = drain_deadline ? ms_until(*drain_deadline, clock) : -1;
    if (recorder != nullptr) {
      const int look = static_cast<int>(std::min(kForkCheck, timings.record).count());
      wait = wait < 0 ? look : std::min(wait, look);
    }
    const int ready = ::poll(fds, 4, wait);
    if (ready < 0 && errno != EINTR) return End::stop_signal;
    if (fds[0].revents != 0) return End::stop_signal;
    if (fds[1].revents != 0) return End::child_exited;
    if (fds[3].revents != 0) {
      signalfd_siginfo info{};
      while (::read(child_changes, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      changed = true;
      gap = first_gap;
    }
    if (fds[2].revents & POLLNVAL) {
      watch_input = false;  // no input at all: nothing to hang up
    } else if (fds[2].revents & (POLLHUP | POLLRDHUP | POLLERR)) {
      watch_input = false;
      drain_deadline = clock.monotonic_now() + timings.eof_drain;
    }
    if (drain_deadline && clock.monotonic_now() >= *drain_deadline) return End::input_drained;
  }
}

// Ends every descendant, whatever session it moved to (this process is their subreaper); those still
// running at the bound.
std::vector<TreeSurvivor> end_tree(const ProcessGuardTimings& timings, const std::shared_ptr<const Clock>& clock) {
  return end_process_tree(TreeScope{.whole_subtree = true}, {.bound = timings.reap, .clock = clock});
}

// A keeper given a folder of records ends, beside its own start, what the records of earlier keepers whose
// whole chain was killed prove was left running, and says so on its standard error (the owner's log).
// Records of running keepers, its own included, are left alone.
void sweep_earlier_records(const std::filesystem::path& folder, bool say) {
  for (const std::string& note : sweep_tree_records(folder, "an earlier process tree")) {
    if (say) report_line(STDERR_FILENO, note);
  }
}

// A keeper whose child ended by itself ends the same way, so that its owner sees the child's own end.
void end_like(uint32_t status) {
  if ((status & kSignalledBit) == 0) std::_Exit(static_cast<int>(status & 0xff));
  const int signal = static_cast<int>(status & ~kSignalledBit);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace process_guard_impl
}  // namespace

using namespace process_guard_impl;

ProcessOptions guarded_command(const ProcessOptions& child, const ProcessGuard& guard) {
  ProcessOptions command{.program = guard.program};
  const auto count = [](std::chrono::milliseconds ms) { return std::to_string(ms.count()); };
  command.args = {std::string(kProcessGuardMode), "--drain-ms", count(guard.timings.eof_drain),
                  "--reap-ms", count(guard.timings.reap), "--poll-ms", count(guard.timings.poll)};
  if (guard.keeper) command.args.push_back("--keeper");
  if (guard.record || guard.records) {
    command.args.insert(command.args.end(), {guard.record ? "--record" : "--records",
                                             (guard.record ? *guard.record : *guard.records).string(),
                                             "--record-ms", count(guard.timings.record)});
  }
  if (child.stderr_mode == Stdio::inherit) {
    command.args.push_back("--report-fd");
    command.args.push_back("3");
  }
  if (child.cwd) {
    // The guard itself stays where it was started, so a missing folder is the child's start error.
    command.args.push_back("--cwd");
    command.args.push_back(child.cwd->string());
  }
  command.args.push_back("--");
  command.args.push_back(child.program.string());
  command.args.insert(command.args.end(), child.args.begin(), child.args.end());
  command.env = child.env;
  command.stdin_mode = child.stdin_mode;
  command.stdout_mode = child.stdout_mode;
  command.stdio_fds[0] = child.stdio_fds[0];
  command.stdio_fds[1] = child.stdio_fds[1];
  command.stderr_mode = child.stderr_mode == Stdio::inherit ? Stdio::inherit : Stdio::pipe;
  command.breakaway = child.breakaway;
  command.death_signal = SIGTERM;
  return command;
}

Result<OwnedProcessTree> spawn_guarded_in_job(ProcessOptions child, const ProcessGuard& guard) {
  ProcessOptions command = guarded_command(child, guard);
  UniqueFd report;
  UniqueFd report_end;
  if (command.stderr_mode == Stdio::inherit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("create guard report pipe", errno));
    report.reset(fds[0]);
    report_end.reset(fds[1]);
    command.extra_fd = report_end.get();
  }
  auto spawned = spawn_in_job(std::move(command));
  report_end.reset();
  if (!spawned) return fail(spawned.error());
  OwnedProcessTree tree = std::move(*spawned);
  tree.guarded = true;
  // The report is one line, written as soon as the guard has started the child or failed to.
  if (!report) report = std::move(tree.stderr_pipe);
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(report.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || line.size() >= 4096) break;
    line.push_back(c);
  }
  if (line.starts_with(kStartedLine)) {
    int pid = 0;
    const char* digits = line.data() + kStartedLine.size() + 1;
    const char* end = line.data() + line.size();
    if (line.size() > kStartedLine.size() + 1 && std::from_chars(digits, end, pid).ptr == end && pid > 0) {
      tree.guarded_pid = pid;
    }
    tree.guard_report = std::move(report);
    return tree;
  }
  if (line.starts_with(kFailedPrefix)) {
    // The guard ends on its own after a failed start.
    (void)tree.child->wait_for(std::chrono::seconds(2));
    return fail(line.substr(kFailedPrefix.size()));
  }
  return fail("the process guard did not start its child");
}

GuardEnd read_guard_end(OwnedProcessTree& tree) {
  if (!tree.guard_report) return {};
  // Read once the guard has exited: whatever it wrote is there, and nothing more will come.
  const int flags = ::fcntl(tree.guard_report.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(tree.guard_report.get(), F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(tree.guard_report.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 8192) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  tree.guard_report.reset();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string_view last = std::string_view(text).substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  if (last == kTreeGoneLine) return {.said = true, .gone = true};
  if (last.starts_with(std::string(kTreeGoneLine) + ": ")) {
    GuardEnd end{.said = true, .gone = true};
    std::string_view rest = last.substr(kTreeGoneLine.size() + 2);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(", ");
      const std::string_view one = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      const std::size_t space = one.find(' ');
      int pid = 0;
      if (space == std::string_view::npos || std::from_chars(one.data(), one.data() + space, pid).ptr != one.data() + space) continue;
      end.ended.push_back({pid, std::string(one.substr(space + 1))});
    }
    return end;
  }
  if (last.starts_with(kTreeLeftPrefix)) {
    return {.said = true, .gone = false, .left = std::string(last.substr(kTreeLeftPrefix.size()))};
  }
  return {};
}

int run_process_guard(std::span<const std::string> args) {
  auto run = parse_guard_args(args);
  if (!run) {
    report_line(STDERR_FILENO, std::string(kFailedPrefix) + run.error().what());
    return kGuardMalformed;
  }
  const int report = run->report_fd;
  // Blocked before any thread starts, so that every thread inherits the mask and the signals reach
  // the descriptor below instead of ending the guard with its tree still running.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  sigset_t changes;
  sigemptyset(&changes);
  sigaddset(&changes, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &changes, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd stop_signals(::signalfd(-1, &stops, SFD_CLOEXEC));
  UniqueFd child_changes(::signalfd(-1, &changes, SFD_CLOEXEC | SFD_NONBLOCK));
  auto child_exit = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  if (!stop_signals || !child_changes || !*child_exit) {
    report_line(report, std::string(kFailedPrefix) + std::strerror(errno));
    return kGuardStartFailed;
  }
  if (Status subreaper = become_child_subreaper(); !subreaper) {
    report_line(report, std::string(kFailedPrefix) + subreaper.error().what());
    return kGuardStartFailed;
  }

  ProcessOptions options{.program = run->program, .args = run->args};
  options.cwd = run->cwd;
  options.stderr_mode = report == STDERR_FILENO ? Stdio::null : Stdio::inherit;
  // A guard puts a keeper between itself and the child; a keeper starts the child itself.
  std::optional<ProcessGuard> keeper;
  if (!run->keeper) {
    auto self = executable_for_child();
    if (!self) {
      report_line(report, std::string(kFailedPrefix) + "resolve the keeper: " + self.error().what());
      return kGuardStartFailed;
    }
    keeper = ProcessGuard{.program = *self, .timings = run->timings, .keeper = true, .record = run->record,
                          .records = run->records};
  }
  // A keeper writes its tree down; nothing is started without it, or a crash could leave what no later
  // start can prove its own.
  std::optional<TreeRecorder> recorder;
  std::optional<std::filesystem::path> record_file;
  if (run->keeper && (run->record || run->records)) {
    record_file = run->record ? *run->record
                              : *run->records / fmt::format("{}-{}.tree", ::getpid(),
                                                            recorded_process(::getpid()).value_or(RecordedProcess{}).started);
    auto opened = TreeRecorder::open(*record_file);
    if (!opened) {
      report_line(report, std::string(kFailedPrefix) + opened.error().what());
      return kGuardStartFailed;
    }
    recorder = std::move(*opened);
  }
  std::optional<ChildProcess> child;
  pid_t started = -1;
  if (keeper) {
    auto tree = spawn_guarded_in_job(options, *keeper);
    if (!tree) {
      report_line(report, std::string(kFailedPrefix) + tree.error().what());
      return kGuardStartFailed;
    }
    started = tree->guarded_pid.value_or(tree->child->pid());
    child = std::move(tree->child);
  } else {
    auto spawned = spawn_process(options);
    if (!spawned) {
      report_line(report, std::string(kFailedPrefix) + spawned.error().what());
      return kGuardStartFailed;
    }
    started = spawned->pid();
    child = std::move(*spawned);
  }
  report_line(report, fmt::format("{} {}", kStartedLine, started));
  const UniqueFd last_report(keep_report(report));
  child->on_exit([child_exit](uint32_t) {
    const uint64_t one = 1;
    (void)!::write(child_exit->get(), &one, sizeof one);
  });
  std::jthread sweep;
  if (recorder && run->records) {
    sweep = std::jthread([folder = *run->records, say = report != STDERR_FILENO] { sweep_earlier_records(folder, say); });
  }

  const End end = wait_for_end(stop_signals.get(), child_exit->get(), child_changes.get(), run->timings, *run->clock,
                               recorder ? &*recorder : nullptr);
  if (recorder) recorder->look();
  // What the end finds running, without a guard's own keeper: the owner names what it ended.
  std::vector<TreeSurvivor> before = tree_members(TreeScope{.whole_subtree = true});
  if (!run->keeper) std::erase_if(before, [&](const TreeSurvivor& m) { return m.pid == child->pid(); });
  // A guard's keeper is told first, so that it ends its tree itself and closes its record; whatever is
  // left is ended below, the keeper included.
  if (!run->keeper && end != End::child_exited && child->kill(SIGTERM)) (void)child->wait_for(run->timings.reap);
  const std::vector<TreeSurvivor> left = end_tree(run->timings, run->clock);
  if (sweep.joinable()) sweep.join();
  if (!left.empty()) {
    if (last_report) report_line(last_report.get(), std::string(kTreeLeftPrefix) + describe_survivors(left));
    return kGuardTreeLeft;
  }
  const std::vector<TreeSurvivor> after = still_running(before);
  std::erase_if(before, [&](const TreeSurvivor& m) { return std::find(after.begin(), after.end(), m) != after.end(); });
  if (last_report) {
    report_line(last_report.get(), before.empty() ? std::string(kTreeGoneLine)
                                                  : fmt::format("{}: {}", kTreeGoneLine, describe_survivors(before)));
  }
  if (recorder) {
    recorder->ended(before);
    std::error_code ec;
    if (!run->record) std::filesystem::remove(*record_file, ec);
  }
  if (end != End::child_exited) return kGuardChildFailed;
  const std::optional<uint32_t> status = child->try_wait();
  if (!status) return kGuardChildFailed;
  if (run->keeper) end_like(*status);
  return *status == 0u ? kGuardChildSucceeded : kGuardChildFailed;
}

}  // namespace tavrin::platform
