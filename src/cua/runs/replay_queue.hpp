// The workflow replays that run inside the desktop process: a bounded list of the latest runs, each with
// its public snapshot, its run log, the profile that owns it and the token that stops it. It holds no run
// back; it only tracks them for `workflow_replay_snapshots`, `workflow:replay-state` and stop requests.
// Each run belongs to the profile that started it, so one account never sees nor stops another's. The
// desktop keeps its one queue with the application.
//
//   auto ticket = register_replay_run(app, run_id, "invoice", token);
//   ... record_replay_event(app, *ticket, "workflow:replay-progress", payload) ...
//   finish_replay_run(app, *ticket, outcome);
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::cua {

inline constexpr std::size_t kReplayQueueKeep = 20;
inline constexpr std::size_t kReplayLogLines = 1000;
inline constexpr std::size_t kReplayLogEvents = 2000;

struct ReplayRunEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

struct ReplayRunSnapshot {
  std::int64_t run_id = 0;
  std::string name;
  std::string status;  // "running", then "ok", "partial", "cancelled", "unknown" or "error"
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::vector<std::string> logs;
  std::vector<ReplayRunEvent> events;
  std::optional<WorkflowReplayOutcome> outcome;
  std::optional<std::string> error;
};
// {"runId","name","status","startedAt","finishedAt","logs","events","outcome","error"}, nulls written.
nlohmann::ordered_json replay_snapshot_json(const ReplayRunSnapshot& snapshot);
// "ok" for "success"; the other outcome words as they are.
std::string replay_status_word(std::string_view outcome_status);

struct InProcessReplayRun {
  std::filesystem::path profile;  // the owning account's profile folder
  std::int64_t run_id = 0;
  ReplayRunSnapshot snapshot;
  CancelToken cancel;  // ends the run
};

struct InProcessReplayQueue {
  std::mutex mutex;
  std::deque<InProcessReplayRun> runs;  // guarded by mutex, oldest first
};

struct ReplayRunTicket {
  std::filesystem::path owner;
  std::int64_t run_id = 0;
};
using ReplayRunResultText = std::variant<WorkflowReplayOutcome, std::string>;  // an outcome or an error text

// The queue's own steps, with the owner and the time given; they answer the snapshot to announce.
ReplayRunSnapshot register_replay_run_in(InProcessReplayQueue& queue, const ReplayRunTicket& ticket,
                                         std::string name, CancelToken cancel, std::int64_t now_ms);
std::optional<ReplayRunSnapshot> finish_replay_run_in(InProcessReplayQueue& queue, const ReplayRunTicket& ticket,
                                                      ReplayRunResultText result, std::int64_t now_ms);
std::vector<ReplayRunSnapshot> replay_snapshots_in(InProcessReplayQueue& queue, const std::filesystem::path& owner);
// Appends to the run log of the ticket's running entry: a "workflow:replay-progress" message to its
// lines, any other event to its events, each list dropping its oldest when full. False when no entry
// of the ticket is running.
bool record_replay_event_in(InProcessReplayQueue& queue, const ReplayRunTicket& ticket, std::string_view event,
                            const nlohmann::ordered_json& payload);
// The entry is the ticket's run and still running (same id, same profile folder).
bool find_running_replay_run(const ReplayRunTicket& ticket, const InProcessReplayRun& entry);
// Cancels the token of the owner's oldest running entry with that id; false when there is none.
bool cancel_replay_run_in(InProcessReplayQueue& queue, const std::filesystem::path& owner, std::int64_t run_id);
// Cancels the token of every running entry, whichever profile owns it: the program is leaving.
void cancel_every_replay_run_in(InProcessReplayQueue& queue);

// The same on the application's queue, for the signed-in profile, announcing "workflow:replay-state" to
// the interface after the lock is let go, stamped by `clock`. Registration fails with the account's text,
// or when the application keeps no queue.
[[nodiscard]] Result<ReplayRunTicket> register_replay_run(const platform::framework::AppHandle& app,
                                                          std::int64_t run_id, std::string name, CancelToken cancel,
                                                          const tavrin::Clock& clock = real_clock());
void finish_replay_run(const platform::framework::AppHandle& app, const ReplayRunTicket& ticket,
                       ReplayRunResultText result, const tavrin::Clock& clock = real_clock());
[[nodiscard]] Result<std::vector<ReplayRunSnapshot>> list_replay_snapshots(InProcessReplayQueue& queue);
// Records the event in the ticket's run log (when it still runs), then emits it to the interface.
void record_replay_event(const platform::framework::AppHandle& app, const ReplayRunTicket& ticket,
                         std::string_view event, const nlohmann::ordered_json& payload);

// Cancels the first run of the signed-in profile with that id whose status is "running"; false when
// there is none (or no signed-in profile).
bool cancel_in_process_replay(InProcessReplayQueue& queue, std::uint64_t run_id);
// The same on the application's queue; false when it keeps none.
bool cancel_in_process_replay(const platform::framework::AppHandle& app, std::uint64_t run_id);

}  // namespace tavrin::cua
