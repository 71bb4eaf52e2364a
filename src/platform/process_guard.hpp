// A guard process: this program in its guard mode, standing between an owner and a child (a user's MCP
// server) whose whole tree must end with it. The guard is a child subreaper, so a descendant that leaves
// the child's group or session is still reparented to it, never to init. It ends the tree (every live
// descendant killed, then reaped) at every end: the child exits; the client closes the child's input and
// the child has not ended within the drain bound; SIGTERM, SIGINT or SIGHUP; its own parent dies (its
// death signal is SIGTERM). The guard starts the child under a keeper (the same mode, as `keeper`): a
// second subreaper whose death signal ends the tree when the guard itself is killed outright.
//
//   ProcessOptions server{.program = "/usr/bin/node", .args = {"server.js"}};
//   server.stdin_mode = server.stdout_mode = Stdio::pipe;
//   TAVRIN_ASSIGN_OR_RETURN(OwnedProcessTree tree, spawn_guarded_in_job(std::move(server), guard));
//   ...  // talk over tree.stdin_pipe and tree.stdout_pipe
//   Status stopped = co_await stop_owned_process_tree(tree);  // SIGTERM to the guard, which ends the tree
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_containment.hpp"

namespace tavrin::platform {

// The folder a process that starts a kept tree is given for the tree's record (ProcessGuard::records),
// in its environment: the model supervisor's.
inline constexpr std::string_view kTreeRecordsVariable = "TAVRIN_TREE_RECORDS";

// The first argument that runs this program as a guard.
inline constexpr std::string_view kProcessGuardMode = "--tavrin-process-guard";

// The guard's exit codes.
inline constexpr int kGuardChildSucceeded = 0;  // the child exited with 0 and the tree is gone
inline constexpr int kGuardChildFailed = 1;     // the child ended otherwise (killed by the guard included)
inline constexpr int kGuardMalformed = 2;
inline constexpr int kGuardTreeLeft = 3;        // a guard's: descendants still ran when the reap bound passed
inline constexpr int kGuardStartFailed = 127;

struct ProcessGuardTimings {
  // After the client closed the child's input: how long the child may go on (its output still flowing)
  // before the tree is killed.
  std::chrono::milliseconds eof_drain{2'000};
  // How long the guard goes on killing and reaping the tree before it gives up.
  std::chrono::milliseconds reap{2'000};
  std::chrono::milliseconds poll{20};
  // How often a keeper with a record looks for new members to write down.
  std::chrono::milliseconds record{250};
};

struct ProcessGuard {
  // A program whose entry hands kProcessGuardMode to run_process_guard (this program, in production).
  std::filesystem::path program;
  ProcessGuardTimings timings = {};
  // It is the keeper of a tree whose owner already holds it (a guard, the runtime guard, the model
  // supervisor): it starts the child itself, and when the child exits on its own it ends the same way
  // (its exit code, or its signal), once the rest of the tree is gone.
  bool keeper = false;
  // The tree's record (tree_containment.hpp), written by the keeper: this file, kept with "ended" once the
  // tree is gone; or a file of its own in this folder, removed once the tree is gone.
  std::optional<std::filesystem::path> record = {};
  std::optional<std::filesystem::path> records = {};
};

// The guard's command for `child`: the child's environment, working folder, standard input and output;
// a pipe for the guard's start report as its standard error; SIGTERM as its death signal. The child's own
// standard error is discarded.
[[nodiscard]] ProcessOptions guarded_command(const ProcessOptions& child, const ProcessGuard& guard);

// Starts `child` under a guard, in the app job like spawn_in_job, and waits until the guard has started
// it. Fails with the child's own start error, or when the guard does not report a start.
[[nodiscard]] Result<OwnedProcessTree> spawn_guarded_in_job(ProcessOptions child, const ProcessGuard& guard);

// What a guard's report said of its tree as it ended: a keeper exits as its child did, so this is the only
// word on whether the tree is gone. Nothing said: the guard was killed or its report was not kept.
struct GuardEnd {
  bool said = false;
  bool gone = false;
  std::string left = {};  // "4242 sleep, 4250 node" when not gone
  std::vector<TreeSurvivor> ended = {};  // what the guard's end ended, when gone
};
// Read once the guard has exited; the report is closed afterwards.
GuardEnd read_guard_end(OwnedProcessTree& tree);

// The guard mode: the arguments after kProcessGuardMode; one of the exit codes above.
int run_process_guard(std::span<const std::string> args);

}  // namespace tavrin::platform
