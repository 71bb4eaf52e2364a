// The stop sentinels: a file "tavrin-record-stop" or "tavrin-replay-stop" in the profile's cache/ipc
// through which another process asks a running recording or replay to stop, and the recording's watcher
// thread that turns such a file into its stop request (a replay's is ReplayStopSentinel).
//
//   std::thread([=] { watch_record_stop_sentinel(stopped, stop_requested, timings.poll); });
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "cua/broker.hpp"
#include "cua/record/flags.hpp"

namespace tavrin::cua::record {

inline constexpr std::chrono::milliseconds kStopSentinelPoll{150};

// The sentinel file of that kind; none while no account is signed in.
std::optional<std::filesystem::path> stop_signal_path(WorkflowSessionKind kind);
// True when the control folder is unknown (a session without an account stops at once) or when the file
// was there; the file is deleted then (a failed delete still counts).
bool take_stop_signal(WorkflowSessionKind kind);
// Deletes the kind's file when it can, so that a stale request cannot end a new session.
void clear_stop_signal(WorkflowSessionKind kind);
// Writes "stop" into the kind's file: "Sign in before controlling a workflow" without a control folder.
[[nodiscard]] Status write_stop_sentinel(WorkflowSessionKind kind);

// Body of the thread "recording-stop-sentinel": every `poll` until `stopped` is raised, a consumed record
// sentinel raises `stop_requested` and ends the watch.
void watch_record_stop_sentinel(SharedFlag stopped, SharedFlag stop_requested,
                                std::chrono::milliseconds poll = kStopSentinelPoll);

}  // namespace tavrin::cua::record
