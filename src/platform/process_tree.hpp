// Containment of the desktop program's children in three layers, on the process layer of process.hpp:
//  - the app job: the desktop process adopts orphaned descendants and every child it starts dies with
//    it, unless started while the spawn gate is open (those break away and survive the exit);
//  - the spawn gate: while an update installs, an account transition runs or Time machine data is
//    deleted, sidecar children are refused;
//  - per-child jobs: an extraction worker watched for time, memory and output, and an owned process
//    tree (agent runtime, model supervisor, MCP servers) that is waited for and stopped as a whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"
#include "platform/tree_containment.hpp"

namespace tavrin::platform {

// The app job's limit flags, with the values callers pass around.
inline constexpr uint32_t kJobLimitBreakawayOk = 0x0800;
inline constexpr uint32_t kJobLimitSilentBreakawayOk = 0x1000;
inline constexpr uint32_t kJobLimitKillOnJobClose = 0x2000;
inline constexpr uint32_t kJobLimitDieOnUnhandledException = 0x0400;

// Puts the desktop process in charge of its children (child subreaper; children die with it). Once.
[[nodiscard]] Status install_app_job();
// Changes the app job's limits; does nothing when there is no app job.
[[nodiscard]] Status set_app_job_limits(uint32_t flags, std::string_view label);
// The current limits of the app job, or nothing when it was not installed.
std::optional<uint32_t> app_job_limits();
// Lets `options` follow the app job: while silent breakaway is on, the child leaves the job.
void apply_app_job(ProcessOptions& options);

// Opens and closes the spawn gate; both change the limits and the flag together under the spawn lock.
[[nodiscard]] Status begin_spawn_breakaway();
[[nodiscard]] Status end_spawn_breakaway();
// The gate check of sidecar spawn paths: fails with "app restart or update is in progress; sidecar
// spawn blocked" while the gate is open.
[[nodiscard]] Status check_sidecar_spawn_allowed();
// The process-wide spawn lock, held. Every holder takes it through take_process_spawn_lock: a holder that
// ends by an exception while holding it leaves what it was doing (a change of the job's limits, a start)
// half done, so the lock is marked poisoned and every later taking fails with "process spawn lock
// poisoned" for the rest of the process.
class SpawnLockHold {
 public:
  SpawnLockHold(SpawnLockHold&&) = default;
  SpawnLockHold& operator=(SpawnLockHold&&) = delete;
  ~SpawnLockHold();

 private:
  friend Result<SpawnLockHold> take_process_spawn_lock();
  explicit SpawnLockHold(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_ = 0;  // in flight when taken: more at the release means the holder is unwinding
};
[[nodiscard]] Result<SpawnLockHold> take_process_spawn_lock();

// An extraction worker's own job.
struct WorkerJob {
  std::string label;
  pid_t pgid = -1;
};

struct WorkerWatchLimits {
  std::chrono::milliseconds time = std::chrono::seconds(20);
  uint64_t peak_memory_bytes = 536'870'912;
  std::chrono::milliseconds poll = std::chrono::milliseconds(10);
  // RLIMIT_AS of the worker: a backstop for an allocation burst between two polls of its peak.
  uint64_t address_space_bytes = 4'294'967'296;
  // What `time` is measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

[[nodiscard]] Result<WorkerJob> contain_worker_process(const ChildProcess& child, std::string label);
// Blocks until the worker exits (its exit status) or breaks a limit (the limit's error text).
[[nodiscard]] Result<uint32_t> watch_worker_process(const ChildProcess& child, const WorkerJob& job,
                                                    const std::atomic<bool>& over_limit, std::string_view label,
                                                    const WorkerWatchLimits& limits = {});

// A child with its descendants in a job of their own; dropping it kills whatever is left.
struct OwnedProcessTree {
  std::optional<ChildProcess> child;  // empty once handed to the background reaper
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;
  // The child is a guard (process_guard.hpp) that ends the tree below it when told with SIGTERM.
  bool guarded = false;
  // For a guarded tree: the process the guard started, as it reported it.
  std::optional<pid_t> guarded_pid;
  // For a guarded tree: the guard's report, whose last line says whether the guard left its tree gone.
  UniqueFd guard_report;
  // For a guarded tree, once stopped: what the guard said its end ended.
  std::vector<TreeSurvivor> guard_ended = {};
};

struct OwnedTreeStopLimits {
  std::chrono::milliseconds descendants = std::chrono::seconds(2);
  std::chrono::milliseconds child = std::chrono::seconds(2);
  std::chrono::milliseconds poll = std::chrono::milliseconds(20);
  // For a subreaper that owns this tree alone (the model supervisor, the runtime guard): every live
  // descendant of this process counts as part of the job and is killed, so a grandchild that was
  // orphaned into a session of its own and reparented here cannot survive.
  bool whole_subtree = false;
  // What the limits are measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// Starts a prepared command as an owned process tree (its standard streams as the options ask). It never
// breaks away, whatever the options or the spawn gate say: the tree dies with this process.
[[nodiscard]] Result<OwnedProcessTree> spawn_in_job(ProcessOptions options);
// Polls until the owned child has exited; its exit status.
boost::asio::awaitable<Result<uint32_t>> wait_owned_child_exit(OwnedProcessTree& tree,
                                                              std::chrono::milliseconds poll = std::chrono::milliseconds(20));
// Ends every process of the tree (tree_containment.hpp: the child and everything below it, whatever
// group or session it moved to, and what is left of its group), then waits for the child. A guarded tree
// is ended by its guard: the guard's exit within both limits means the tree is gone, unless its report says
// descendants were left (its exit code is its child's own). Fails with "owned descendants did not exit"
// whenever any process of the tree is left, and "owned child did not exit" when the child outlives its limit.
boost::asio::awaitable<Status> stop_owned_process_tree(OwnedProcessTree& tree, OwnedTreeStopLimits limits = {});

// A stop's outcome with what it ended: the tree's processes that ran before it and do not after, a
// guarded tree's guard and keeper left out (they are this program's own helpers).
struct TreeStopReport {
  Status status;
  std::vector<TreeSurvivor> ended;
};
boost::asio::awaitable<TreeStopReport> stop_owned_process_tree_naming(OwnedProcessTree& tree,
                                                                      OwnedTreeStopLimits limits = {});

}  // namespace tavrin::platform
