// Replays of saved workflows inside the desktop process, each recorded as a manual run of the workflow's
// automation: the `replay_workflow` command's sequence and the tray's replays, which announce their start
// and end as desktop notifications.
//
//   ReplayRunResultText result = co_await run_workflow_as_automation(app, "invoice", "", std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/runs/replay_queue.hpp"
#include "platform/framework/app.hpp"

namespace tavrin::app {

// Registers the run in the replay queue, replays on a worker and finishes the queue entry.
Task<cua::ReplayRunResultText> run_replay_in_process(platform::framework::AppHandle app, std::string name,
                                                     std::string change_request, std::optional<std::string> reasoning,
                                                     CancelToken stop, std::int64_t run_id, bool require_away);

// The workflow's automation task made sure of, a manual run opened, the replay, its summary stored and
// the run completed ("ok", "partial", "cancelled", "unknown" or "error"). A run whose summary or
// completion cannot be stored is still completed, as "error" with the storage error's text.
Task<cua::ReplayRunResultText> run_workflow_as_automation(platform::framework::AppHandle app, std::string name,
                                                          std::string change_request,
                                                          std::optional<std::string> reasoning);

// The tray's replay: notified at start and end, failures on the standard error.
Task<void> replay_workflow_from_tray(platform::framework::AppHandle app, std::string name);

// The catalogue text that ends a tray replay: failed (an error), stopped (a stop request, or a run that
// ended early), finished (a success), and for a run that skipped steps, left some unrun or could not tell
// its end, that it needs the user's attention.
std::string_view tray_replay_end_notice(const cua::ReplayRunResultText& result, bool stop_requested);

}  // namespace tavrin::app
