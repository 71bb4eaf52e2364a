#include "platform/process_tree.hpp"

#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/process_guard.hpp"
#include "platform/tree_containment.hpp"

namespace tavrin::platform {
namespace {

std::mutex g_spawn_lock;
std::atomic<bool> g_spawn_lock_poisoned{false};
std::atomic<bool> g_sidecar_spawns_blocked{false};

// Set once by install_app_job; 0 means no app job.
std::atomic<uint32_t> g_app_job_limits{0};

}  // namespace

Status install_app_job() {
  uint32_t expected = 0;
  if (g_app_job_limits.load() != 0) return {};
  TAVRIN_RETURN_IF_ERROR(become_child_subreaper(), "install app job");
  g_app_job_limits.compare_exchange_strong(expected, kJobLimitKillOnJobClose);
  return {};
}

Status set_app_job_limits(uint32_t flags, std::string_view /*label*/) {
  uint32_t current = g_app_job_limits.load();
  while (current != 0 && !g_app_job_limits.compare_exchange_weak(current, flags)) {
  }
  return {};
}

std::optional<uint32_t> app_job_limits() {
  uint32_t current = g_app_job_limits.load();
  if (current == 0) return std::nullopt;
  return current;
}

void apply_app_job(ProcessOptions& options) {
  if (auto limits = app_job_limits(); limits && (*limits & kJobLimitSilentBreakawayOk)) options.breakaway = true;
}

Status begin_spawn_breakaway() {
  TAVRIN_ASSIGN_OR_RETURN(SpawnLockHold hold, take_process_spawn_lock());
  TAVRIN_RETURN_IF_ERROR(set_app_job_limits(kJobLimitKillOnJobClose | kJobLimitSilentBreakawayOk,
                                            "SILENT_BREAKAWAY_OK"));
  g_sidecar_spawns_blocked = true;
  return {};
}

Status end_spawn_breakaway() {
  TAVRIN_ASSIGN_OR_RETURN(SpawnLockHold hold, take_process_spawn_lock());
  TAVRIN_RETURN_IF_ERROR(set_app_job_limits(kJobLimitKillOnJobClose, "KILL_ON_JOB_CLOSE"));
  g_sidecar_spawns_blocked = false;
  return {};
}

Status check_sidecar_spawn_allowed() {
  if (g_sidecar_spawns_blocked.load()) return fail("app restart or update is in progress; sidecar spawn blocked");
  return {};
}

SpawnLockHold::SpawnLockHold(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

SpawnLockHold::~SpawnLockHold() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_spawn_lock_poisoned = true;
}

Result<SpawnLockHold> take_process_spawn_lock() {
  std::unique_lock lock(g_spawn_lock);
  if (g_spawn_lock_poisoned.load()) return fail("process spawn lock poisoned");
  return SpawnLockHold(std::move(lock));
}

Result<WorkerJob> contain_worker_process(const ChildProcess& child, std::string label) {
  // The worker already runs in a process group of its own that dies with this process; the group is
  // its job.
  if (!child.group_active()) {
    // A group that is gone was reaped already; the reaper thread stores the status a moment later.
    if (child.wait_for(std::chrono::seconds(2))) return WorkerJob{std::move(label), child.pgid()};
    return fail(fmt::format("Limit {} worker memory: the worker's process group is gone", label));
  }
  return WorkerJob{std::move(label), child.pgid()};
}

Result<uint32_t> watch_worker_process(const ChildProcess& child, const WorkerJob& /*job*/,
                                      const std::atomic<bool>& over_limit, std::string_view label,
                                      const WorkerWatchLimits& limits) {
  const Clock& clock = *limits.clock;
  const auto deadline = clock.monotonic_now() + limits.time;
  const std::string output_error = fmt::format("{} worker exceeded the output limit", label);
  if (over_limit.load()) return fail(output_error);

  std::optional<Error> candidate;
  for (;;) {
    if (auto status = child.try_wait()) return *status;
    auto peak = child.group_peak_memory();
    if (!peak) {
      candidate = Error(fmt::format("Monitor {} worker memory: {}", label, peak.error().what()));
      break;
    }
    if (*peak > limits.peak_memory_bytes) {
      candidate = Error(fmt::format("{} worker exceeded the memory limit", label));
      break;
    }
    if (clock.monotonic_now() >= deadline) return fail(fmt::format("{} extraction timed out", label));
    std::this_thread::sleep_for(limits.poll);
    if (over_limit.load()) return fail(output_error);
  }
  // A worker that ended while its limit was being read is reported by its exit, not by the limit.
  // Once its group is gone it has been reaped, and the reaper stores the status a moment later.
  const auto grace = child.group_active() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(2000);
  if (auto status = child.wait_for(grace)) return *status;
  return fail(std::move(*candidate));
}

Result<OwnedProcessTree> spawn_in_job(ProcessOptions options) {
  // Contained whatever the command asked and whatever the spawn gate lets other children do: an owned
  // tree must die with its owner, even one started while an update lets the installer out.
  options.breakaway = false;
  TAVRIN_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(options));
  OwnedProcessTree tree;
  tree.stdin_pipe = std::move(child.stdin_pipe());
  tree.stdout_pipe = std::move(child.stdout_pipe());
  tree.stderr_pipe = std::move(child.stderr_pipe());
  tree.child.emplace(std::move(child));
  return tree;
}

boost::asio::awaitable<Result<uint32_t>> wait_owned_child_exit(OwnedProcessTree& tree,
                                                              std::chrono::milliseconds poll) {
  if (!tree.child) co_return fail("owned child already transferred to reaper");
  for (;;) {
    if (auto status = tree.child->try_wait()) co_return *status;
    co_await sleep_for(poll);
  }
}

namespace {

// The text alone: callers show it as it is, after texts of their own.
Error descendants_left() { return Error("owned descendants did not exit", "timeout"); }

// Ends the processes of `scope` on the blocking threads: the freeze, kill and wait take up to the
// descendants' limit, which would hold the awaiting runtime thread (and every task queued on it) as long.
// Both are the awaiting caller's, alive until it resumes.
Task<std::vector<TreeSurvivor>> end_tree_off_runtime(const TreeScope& scope, const OwnedTreeStopLimits& limits) {
  const TreeEndLimits end_limits{.bound = limits.descendants, .clock = limits.clock};
  auto ending = [&scope, &end_limits] { return end_process_tree(scope, end_limits); };
  co_return co_await run_blocking(std::move(ending));
}

// What a keeper that holds this tree alone finds below itself once the tree's own stop is done: orphans
// reparented to it from a guard that was killed outright, say.
Task<Status> end_own_subtree(const OwnedTreeStopLimits& limits) {
  if (!limits.whole_subtree) co_return Status{};
  TreeScope below_this{.whole_subtree = true};
  std::vector<TreeSurvivor> left = co_await end_tree_off_runtime(below_this, limits);
  if (!left.empty()) co_return fail(descendants_left());
  co_return Status{};
}

boost::asio::awaitable<Status> stop_guarded_tree(OwnedProcessTree& tree, OwnedTreeStopLimits limits) {
  ChildProcess& guard = *tree.child;
  TAVRIN_CO_RETURN_IF_ERROR(guard.kill(SIGTERM));
  const Clock& clock = *limits.clock;
  const auto deadline = clock.monotonic_now() + limits.descendants + limits.child;
  std::optional<uint32_t> status;
  while (!(status = guard.try_wait())) {
    if (clock.monotonic_now() >= deadline) {
      (void)guard.kill_group(SIGKILL);
      Status rest = co_await end_own_subtree(limits);
      if (!rest) co_return rest;
      co_return fail(descendants_left());
    }
    co_await sleep_for(limits.poll);
  }
  // Whatever the guard could not end is reparented here when this process keeps the tree alone.
  Status rest = co_await end_own_subtree(limits);
  if (!rest) co_return rest;
  GuardEnd said = read_guard_end(tree);
  tree.guard_ended = std::move(said.ended);
  if (said.said && !said.gone && !limits.whole_subtree) {
    co_return fail(descendants_left());
  }
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> stop_owned_process_tree(OwnedProcessTree& tree, OwnedTreeStopLimits limits) {
  if (!tree.child) co_return fail("owned child already transferred to reaper");
  if (tree.guarded) co_return co_await stop_guarded_tree(tree, limits);

  // The child, everything below it whatever group or session it moved to, and what is left of its group;
  // for a keeper of this tree alone, everything below this process.
  TreeScope scope{.whole_subtree = limits.whole_subtree};
  if (!tree.child->try_wait()) scope.root = tree.child->pid();
  if (tree.child->group_active()) scope.group = tree.child->pgid();
  std::vector<TreeSurvivor> left = co_await end_tree_off_runtime(scope, limits);
  if (!left.empty()) co_return fail(descendants_left());

  const Clock& clock = *limits.clock;
  const auto child_deadline = clock.monotonic_now() + limits.child;
  while (!tree.child->try_wait()) {
    if (clock.monotonic_now() >= child_deadline) co_return fail("owned child did not exit", "timeout");
    co_await sleep_for(limits.poll);
  }
  co_return Status{};
}

namespace {

// The running processes of the tree, without the guard and its keeper.
std::vector<TreeSurvivor> named_members(const OwnedProcessTree& tree, bool whole_subtree) {
  if (!tree.child || tree.child->try_wait()) return whole_subtree ? tree_members({.whole_subtree = true}) : std::vector<TreeSurvivor>{};
  auto members = tree_members({.root = tree.child->pid(), .whole_subtree = whole_subtree});
  if (tree.guarded) {
    // The guard, and a keeper between it and the process it started.
    std::set<pid_t> helpers{tree.child->pid()};
    if (tree.guarded_pid) {
      if (auto parent = parent_of(*tree.guarded_pid); parent && *parent != tree.child->pid()) helpers.insert(*parent);
    }
    std::erase_if(members, [&](const TreeSurvivor& m) { return helpers.contains(m.pid); });
  }
  return members;
}

}  // namespace

boost::asio::awaitable<TreeStopReport> stop_owned_process_tree_naming(OwnedProcessTree& tree, OwnedTreeStopLimits limits) {
  const bool whole_subtree = limits.whole_subtree;
  const std::vector<TreeSurvivor> before = named_members(tree, whole_subtree);
  // Awaited on a statement of its own: an await inside a braced initializer loses its result with GCC.
  Status stopped = co_await stop_owned_process_tree(tree, std::move(limits));
  TreeStopReport report;
  report.status = std::move(stopped);
  const std::vector<TreeSurvivor> after = still_running(before);
  for (const TreeSurvivor& process : before) {
    if (std::find(after.begin(), after.end(), process) != after.end()) continue;
    report.ended.push_back(process);
  }
  // What the guard ended by itself before this stop looked (its child ended first, say).
  for (TreeSurvivor& process : tree.guard_ended) {
    const bool named = std::any_of(report.ended.begin(), report.ended.end(), [&](const TreeSurvivor& m) { return m.pid == process.pid; });
    if (!named) report.ended.push_back(std::move(process));
  }
  tree.guard_ended.clear();
  co_return report;
}

}  // namespace tavrin::platform
