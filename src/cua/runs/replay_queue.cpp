#include "cua/runs/replay_queue.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/clock.hpp"
#include "core/json_array.hpp"
#include "database/record_fields.hpp"
#include "platform/account_context.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::ordered_json;

std::int64_t now_millis(const tavrin::Clock& clock) { return static_cast<std::int64_t>(unix_millis(clock.system_now())); }

// Path equality component by component, so that "a/b" and "a//b" name one owner.
bool same_owner(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

template <class T>
void push_bounded(std::vector<T>& list, T item, std::size_t limit) {
  if (list.size() >= limit) list.erase(list.begin());
  list.push_back(std::move(item));
}

}  // namespace

std::string replay_status_word(std::string_view outcome_status) {
  return outcome_status == "success" ? std::string("ok") : std::string(outcome_status);
}

ordered_json replay_snapshot_json(const ReplayRunSnapshot& snapshot) {
  ordered_json out =
      database::record_json(snapshot, TAVRIN_RECORD_FIELDS(run_id, name, status, started_at, finished_at, logs));
  out["events"] = json_array_of(snapshot.events, [](const ReplayRunEvent& event) {
    ordered_json item = ordered_json::object();
    item["event"] = event.event;
    item["payload"] = event.payload;
    return item;
  });
  out["outcome"] = snapshot.outcome ? replay_outcome_record(*snapshot.outcome) : ordered_json(nullptr);
  out["error"] = snapshot.error ? ordered_json(*snapshot.error) : ordered_json(nullptr);
  return out;
}

bool find_running_replay_run(const ReplayRunTicket& ticket, const InProcessReplayRun& entry) {
  return entry.run_id == ticket.run_id && entry.snapshot.status == "running" && same_owner(entry.profile, ticket.owner);
}

ReplayRunSnapshot register_replay_run_in(InProcessReplayQueue& queue, const ReplayRunTicket& ticket, std::string name,
                                         CancelToken cancel, std::int64_t now_ms) {
  InProcessReplayRun entry;
  entry.profile = ticket.owner;
  entry.run_id = ticket.run_id;
  entry.snapshot.run_id = ticket.run_id;
  entry.snapshot.name = std::move(name);
  entry.snapshot.status = "running";
  entry.snapshot.started_at = now_ms;
  entry.cancel = std::move(cancel);
  ReplayRunSnapshot announced = entry.snapshot;
  std::lock_guard lock(queue.mutex);
  // Running entries stay, however many there are: their stop token must remain reachable.
  while (queue.runs.size() >= kReplayQueueKeep) {
    auto finished = std::find_if(queue.runs.begin(), queue.runs.end(),
                                 [](const InProcessReplayRun& run) { return run.snapshot.status != "running"; });
    if (finished == queue.runs.end()) break;
    queue.runs.erase(finished);
  }
  queue.runs.push_back(std::move(entry));
  return announced;
}

std::optional<ReplayRunSnapshot> finish_replay_run_in(InProcessReplayQueue& queue, const ReplayRunTicket& ticket,
                                                      ReplayRunResultText result, std::int64_t now_ms) {
  std::lock_guard lock(queue.mutex);
  for (auto run = queue.runs.rbegin(); run != queue.runs.rend(); ++run) {
    if (!find_running_replay_run(ticket, *run)) continue;
    ReplayRunSnapshot& snapshot = run->snapshot;
    snapshot.finished_at = now_ms;
    if (auto* error = std::get_if<std::string>(&result)) {
      snapshot.status = "error";
      snapshot.error = std::move(*error);
    } else {
      auto& outcome = std::get<WorkflowReplayOutcome>(result);
      snapshot.status = replay_status_word(outcome.status);
      snapshot.outcome = std::move(outcome);
    }
    return snapshot;
  }
  return std::nullopt;
}

std::vector<ReplayRunSnapshot> replay_snapshots_in(InProcessReplayQueue& queue, const std::filesystem::path& owner) {
  std::vector<ReplayRunSnapshot> snapshots;
  std::lock_guard lock(queue.mutex);
  for (const InProcessReplayRun& run : queue.runs) {
    if (same_owner(run.profile, owner)) snapshots.push_back(run.snapshot);
  }
  return snapshots;
}

bool record_replay_event_in(InProcessReplayQueue& queue, const ReplayRunTicket& ticket, std::string_view event,
                            const ordered_json& payload) {
  std::lock_guard lock(queue.mutex);
  for (auto run = queue.runs.rbegin(); run != queue.runs.rend(); ++run) {
    if (!find_running_replay_run(ticket, *run)) continue;
    if (event == "workflow:replay-progress") {
      auto message = payload.find("message");
      if (message != payload.end() && message->is_string()) {
        push_bounded(run->snapshot.logs, message->get<std::string>(), kReplayLogLines);
      }
    } else {
      push_bounded(run->snapshot.events, ReplayRunEvent{std::string(event), payload}, kReplayLogEvents);
    }
    return true;
  }
  return false;
}

bool cancel_replay_run_in(InProcessReplayQueue& queue, const std::filesystem::path& owner, std::int64_t run_id) {
  std::lock_guard lock(queue.mutex);
  for (const InProcessReplayRun& run : queue.runs) {
    if (run.run_id == run_id && run.snapshot.status == "running" && same_owner(run.profile, owner)) {
      run.cancel.cancel();
      return true;
    }
  }
  return false;
}

void cancel_every_replay_run_in(InProcessReplayQueue& queue) {
  std::lock_guard lock(queue.mutex);
  for (const InProcessReplayRun& run : queue.runs) {
    if (run.snapshot.status == "running") run.cancel.cancel();
  }
}

Result<ReplayRunTicket> register_replay_run(const platform::framework::AppHandle& app, std::int64_t run_id,
                                            std::string name, CancelToken cancel, const tavrin::Clock& clock) {
  auto queue = app.try_state<InProcessReplayQueue>();
  if (!queue) return fail("the application keeps no replay queue");
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path owner, platform::current_profile_dir());
  ReplayRunTicket ticket{std::move(owner), run_id};
  ReplayRunSnapshot snapshot =
      register_replay_run_in(*queue, ticket, std::move(name), std::move(cancel), now_millis(clock));
  ignore_error(app.emit("workflow:replay-state", replay_snapshot_json(snapshot)), "no listener is no fault");
  return ticket;
}

void finish_replay_run(const platform::framework::AppHandle& app, const ReplayRunTicket& ticket,
                       ReplayRunResultText result, const tavrin::Clock& clock) {
  auto queue = app.try_state<InProcessReplayQueue>();
  if (!queue) return;  // registering refused without one, so no run of it is here
  std::optional<ReplayRunSnapshot> snapshot = finish_replay_run_in(*queue, ticket, std::move(result), now_millis(clock));
  if (snapshot)
    ignore_error(app.emit("workflow:replay-state", replay_snapshot_json(*snapshot)), "no listener is no fault");
}

Result<std::vector<ReplayRunSnapshot>> list_replay_snapshots(InProcessReplayQueue& queue) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path owner, platform::current_profile_dir());
  return replay_snapshots_in(queue, owner);
}

void record_replay_event(const platform::framework::AppHandle& app, const ReplayRunTicket& ticket,
                         std::string_view event, const ordered_json& payload) {
  if (auto queue = app.try_state<InProcessReplayQueue>()) {
    (void)record_replay_event_in(*queue, ticket, event, payload);
  }
  ignore_error(app.emit(event, payload), "no listener is no fault");
}

bool cancel_in_process_replay(InProcessReplayQueue& queue, std::uint64_t run_id) {
  if (run_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  auto owner = platform::current_profile_dir();
  if (!owner) return false;
  return cancel_replay_run_in(queue, *owner, static_cast<std::int64_t>(run_id));
}

bool cancel_in_process_replay(const platform::framework::AppHandle& app, std::uint64_t run_id) {
  auto queue = app.try_state<InProcessReplayQueue>();
  return queue && cancel_in_process_replay(*queue, run_id);
}

}  // namespace tavrin::cua
