// The agent runtime never runs as a direct child of the desktop process: a guard process (this program
// started with --tavrin-runtime-guard) starts it in an owned process tree, relays the desktop's input to
// it and lets it write straight into the guard's own output pipes. Each start is a runtime generation
// whose life is written into a receipt file, from which any later reader can tell whether that
// generation's runtime is confirmed gone.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto runtime, platform::runtime_command(executable));
//   runtime.args = {"app-server", "--strict-config"};
//   TAVRIN_ASSIGN_OR_RETURN(auto guard, build_runtime_guard_command(std::move(runtime), home, generation));
//   TAVRIN_ASSIGN_OR_RETURN(platform::ChildProcess child, spawn_runtime_guard(std::move(guard)));
//   // talk to the runtime over child's pipes; closing its stdin stops the generation
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "platform/process_guard.hpp"
#include "platform/tree_containment.hpp"

namespace tavrin::codex {

// One generation's receipt, `runtime-generations/<generation>.json` under the receipt root.
struct Receipt {
  std::string generation;
  std::string status;  // "pending", "running", "stopped" or "unknown"
  std::optional<uint32_t> guard_pid = {};
  std::optional<uint32_t> native_pid = {};
  std::optional<std::string> error = {};
  // When the guard process started, as the system records it (clock ticks after boot), to tell the guard
  // from a later process that reuses its id.
  std::optional<uint64_t> guard_started = {};
  // What the generation's end ended, the runtime and every process of its tree (stored after the other
  // keys, and only when there is something to name, so older readers see the receipt they know).
  std::vector<platform::TreeSurvivor> ended = {};
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A generation is a UUID text: 32 hex digits, hyphenated, braced or behind "urn:uuid:".
bool is_runtime_generation(std::string_view generation);
// "invalid runtime generation" for anything else; the text is used verbatim in the file name.
[[nodiscard]] Result<std::filesystem::path> runtime_receipt_path(const std::filesystem::path& root,
                                                                 std::string_view generation);
// Compact JSON, keys in a fixed order, absent values as null.
std::string encode_runtime_receipt(const Receipt& receipt);
[[nodiscard]] Result<Receipt> decode_runtime_receipt(std::string_view text);
// Replaces the whole receipt (owner-only, atomically) at the path of its own generation.
[[nodiscard]] Status write_runtime_receipt(const std::filesystem::path& root, const Receipt& receipt);
// Records the end of a generation: "stopped" with the run error, or "unknown" with "native cleanup failed:
// <cleanup error>", in which case the cleanup error itself is the result.
[[nodiscard]] Status finish_runtime_receipt(const std::filesystem::path& root, Receipt receipt,
                                            const std::optional<std::string>& cleanup_error,
                                            const std::optional<std::string>& run_error);
// Whether the generation's runtime is confirmed gone; a missing receipt is "no". A guard that is gone
// confirms it only when the tree's record (runtime_tree_record_path) proves the tree gone too, or when no
// runtime was ever started; the receipt of a guard that went without finishing it is then corrected to
// what is known: "stopped", or "unknown" naming what still runs.
// It never waits: while the guard is gone and its keeper is still ending the tree, the answer is "no" and
// the receipt is left as it is.
[[nodiscard]] Result<bool> runtime_cleanup_confirmed(const std::filesystem::path& root, std::string_view generation);
// The same, but a keeper still ending the tree is awaited (on the awaiting coroutine's executor, which goes
// on serving other work) for up to `keeper_wait`; one still running then counts as a survivor.
Task<Result<bool>> await_runtime_cleanup_confirmed(std::filesystem::path root, std::string generation,
                                                   std::chrono::milliseconds keeper_wait = std::chrono::seconds(5));
// Whether the receipt's guard has exited or its id now belongs to another process.
bool guard_process_gone(const Receipt& receipt);
// The record of the generation's tree, written by the runtime's keeper beside the receipt.
[[nodiscard]] Result<std::filesystem::path> runtime_tree_record_path(const std::filesystem::path& root,
                                                                     std::string_view generation);
// The start-up sweep of earlier generations: ends what their records prove was left running when the
// desktop, the guard and the keeper were all killed at once, and corrects their receipts. One text per
// generation that had something to end or could not end everything, for the log.
std::vector<std::string> sweep_runtime_generations(const std::filesystem::path& root);
// "runtime generation <g> ended: 4242 codex, 4250 sleep", and what its receipt says still ran when it
// could not end everything; nothing when the receipt names nothing.
std::optional<std::string> describe_generation_end(const Receipt& receipt);
// The same, read from the generation's receipt.
std::optional<std::string> generation_end_note(const std::filesystem::path& root, std::string_view generation);

// Long timers of the guard, replaceable by tests.
struct GuardTimings {
  std::chrono::milliseconds queue_stall = std::chrono::seconds(30);
  std::chrono::milliseconds exit_poll = std::chrono::milliseconds(20);
  std::chrono::milliseconds descendants_limit = std::chrono::seconds(2);
  std::chrono::milliseconds child_limit = std::chrono::seconds(2);
};

inline constexpr std::size_t kGuardChunkBytes = 8192;
inline constexpr std::size_t kGuardQueueChunks = 128;

// The guard command for a prepared runtime command: writes the "pending" receipt first, then this
// program with the guard arguments, the runtime's working folder and environment, and three pipes.
[[nodiscard]] Result<platform::ProcessOptions> build_runtime_guard_command(platform::ProcessOptions runtime,
                                                                           const std::filesystem::path& receipt_root,
                                                                           const std::string& generation);
// Starts the guard outside the desktop's containment (it must outlive a dying desktop long enough to
// stop the runtime and write the receipt), holding the process spawn lock throughout; refused while
// sidecar spawns are blocked.
[[nodiscard]] Result<platform::ChildProcess> spawn_runtime_guard(platform::ProcessOptions guard);

// The guard mode's entry: the arguments after the flag; 0 success, 1 failure, 2 malformed arguments.
int run_runtime_guard_executor(std::span<const std::string> args);

// The receipt once the guard mode's run has ended by an exception whose text is `failure`. While this
// process has not yet written the generation's receipt, nothing was started: "stopped" with "guard executor
// could not start: <failure>". After that the runtime may have been started and its end is unconfirmed: a
// receipt naming it becomes "unknown" with "native cleanup failed: <failure>", one naming none is left to
// the cleanup check. True when this process had written the receipt.
bool record_guard_exception(const std::filesystem::path& root, const std::string& generation,
                            std::string_view failure);

struct GuardIo {
  int input_fd = 0;  // what is relayed to the runtime's standard input
  GuardTimings timings = {};
  // The runtime runs under a keeper (the process guard mode of this program): a child subreaper whose
  // death signal ends the whole runtime tree when this guard is killed outright. Without one the runtime
  // is this process's own child, and only what stays below it or in its group is ended.
  std::optional<platform::ProcessGuard> keeper = {};
  // This process is a child subreaper that holds the runtime's tree alone (the guard mode): whatever is
  // below it when the runtime stops is part of the tree and is ended too.
  bool keeps_subtree = false;
};
// The guard's body: runs the runtime until it exits, the input ends or a relay fails, then stops its
// whole process tree and finishes the receipt: "stopped" only when no process of the tree is left, else
// "unknown" with the processes still running.
Task<Status> run_runtime_guard(std::filesystem::path receipt_root, std::string generation, std::filesystem::path program,
                               std::vector<std::string> args, GuardIo io = {});

// The running program's path ("could not resolve our own path: <error>").
[[nodiscard]] Result<std::filesystem::path> own_executable_path();
// Every computer tool name, in order, when the policy withholds computer tools from agents; else none.
std::vector<std::string> withheld_computer_tool_names(bool computer_tools_offered,
                                                      const std::vector<std::string>& computer_tool_names);

}  // namespace tavrin::codex
