// Ending a whole process tree, whatever its members did to leave it: a new process group, a session of
// their own (setsid, nohup), a double fork that orphans them, SIGTERM ignored.
//
// The mechanism is the child subreaper (PR_SET_CHILD_SUBREAPER): a keeper process that is a subreaper
// gets every orphan of the tree below it reparented to itself instead of to init, so a walk of /proc
// from the keeper down finds every member. Members are first frozen (SIGSTOP, which cannot be caught or
// ignored, so nobody forks while the walk goes on), then killed, then waited for on pidfds. It needs no
// privilege and works in every session; a PID namespace needs unprivileged user namespaces and breaks
// set-user-id programs in the tree, and a delegated cgroup is missing in most sessions. Without a
// subreaper (the fallback) the walk still follows the tree's ancestry and its process group, so only a
// member orphaned into a session of its own is out of reach.
//
// Every kill goes through a pidfd opened before and checked after the member was confirmed in the tree,
// so a process id reused by a process this program did not start is never signalled.
//
//   TreeScope scope{.root = child.pid(), .group = child.pgid()};
//   std::vector<TreeSurvivor> left = end_process_tree(scope, {.bound = 2s});
//   if (!left.empty()) return fail("owned descendants did not exit");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform {

// Which processes a tree holds.
struct TreeScope {
  // The tree's first process, a child of this process: it and every process below it. None when -1.
  pid_t root = -1;
  // Its process group: members orphaned while still in the group are found by it. None when -1.
  pid_t group = -1;
  // Every process below this one: for a keeper (a subreaper) that holds this tree alone, where orphans
  // come back to it whatever session they moved to.
  bool whole_subtree = false;
  // Processes below this one that are not part of the tree (a keeper's own helpers).
  std::vector<pid_t> keep = {};
};

struct TreeEndLimits {
  // How long the freeze, the kill and the wait for the exits may take together.
  std::chrono::milliseconds bound = std::chrono::seconds(2);
  // The pause between two looks at members that are not yet frozen.
  std::chrono::milliseconds poll = std::chrono::milliseconds(2);
  std::shared_ptr<const Clock> clock = shared_real_clock();
};

// A member still running when the bound passed.
struct TreeSurvivor {
  pid_t pid = -1;
  std::string name;  // its command name, as /proc shows it
  friend bool operator==(const TreeSurvivor&, const TreeSurvivor&) = default;
};

// Freezes and kills every member of the tree until none is left running or the bound passes; the
// members still running at the end (none: the tree is gone). Exited members awaiting their reaper do
// not count.
std::vector<TreeSurvivor> end_process_tree(const TreeScope& scope, const TreeEndLimits& limits = {});
// The running members of a tree, without touching them.
std::vector<TreeSurvivor> tree_members(const TreeScope& scope);
// Those of `processes` still running under the same name.
std::vector<TreeSurvivor> still_running(const std::vector<TreeSurvivor>& processes);
// A running process's parent.
std::optional<pid_t> parent_of(pid_t pid);
// "4242 sleep, 4250 node": for an error text.
std::string describe_survivors(const std::vector<TreeSurvivor>& survivors);

enum class ContainmentMechanism {
  child_subreaper,  // every member is found, whatever session it moved to
  process_groups,   // the tree's ancestry and group only
};

// Which mechanism holds for trees kept by this process: the subreaper once it became one.
ContainmentMechanism containment_mechanism();
// What the mechanism covers, and what is lost without the subreaper, for the status report.
std::string_view containment_summary(ContainmentMechanism mechanism);

// A tree's record: the keeper and every member it saw, each by its id, its start time and its executable,
// written as they are seen, so that a later start can end what a crash left running (all of the owner,
// its guard and the keeper killed at once) and only that: a process whose id was handed on differs in its
// start time or executable and is never touched. "ended" closes a record whose tree is gone.
//
//   keeper 4242 123456 /usr/bin/Tavrin
//   member 4243 123460 /usr/bin/node
//   gone 4243 node
//   ended
// ("gone" names what the keeper's end ended, for the owner to say.)
struct RecordedProcess {
  pid_t pid = -1;
  uint64_t started = 0;  // clock ticks after boot
  std::string exe;
  friend bool operator==(const RecordedProcess&, const RecordedProcess&) = default;
};

struct TreeRecord {
  std::optional<RecordedProcess> keeper;
  std::vector<RecordedProcess> members;
  std::vector<TreeSurvivor> gone;
  bool ended = false;
};

// A running process as a record names it; nothing when it is gone or cannot be looked at.
std::optional<RecordedProcess> recorded_process(pid_t pid);
[[nodiscard]] Result<TreeRecord> read_tree_record(const std::filesystem::path& file);

// The keeper's writer: the keeper's own line at the start, then each member below it the first time a
// look finds it, and "ended" once the tree is gone.
class TreeRecorder {
 public:
  [[nodiscard]] static Result<TreeRecorder> open(const std::filesystem::path& file);
  // Records the members below this process not recorded yet; whether there were any.
  bool look();
  // Closes the record: what the end ended, then "ended".
  void ended(const std::vector<TreeSurvivor>& gone = {});

 private:
  UniqueFd fd_;
  std::set<std::tuple<pid_t, uint64_t, std::string>> seen_;
};

struct TreeSweep {
  bool keeper_running = false;  // the tree is still kept: nothing was touched
  std::vector<TreeSurvivor> ended;
  std::vector<TreeSurvivor> left;
};
// Ends what a record proves to be its tree's, when its keeper is gone: each recorded member still running
// with the same start time and executable, and what runs below it. A record without members, one that
// says "ended", or one whose tree is now gone is removed; one with members left stays for the next look.
[[nodiscard]] Result<TreeSweep> sweep_tree_record(const std::filesystem::path& file, const TreeEndLimits& limits = {});
// Every record (*.tree) of a folder swept: one text for each that had something to end or could not end
// everything ("<label> left processes running; ended at start-up: 4242 llama-server"), for the log.
std::vector<std::string> sweep_tree_records(const std::filesystem::path& folder, std::string_view label,
                                            const TreeEndLimits& limits = {});

}  // namespace tavrin::platform
