// One replay of a saved workflow, as the replay session process runs it: the checks before any step
// (the step list, required inputs, source files), the desktop run gate (readiness, the desktop lock,
// one desktop run at a time) and the general automation agent working through the step list under the
// step budget, stopping at the process-wide replay stop flag.
//
// A workflow with a usable workflow.json goes to the structured runner; one without goes to the
// automation agent, whose outcome has status "unknown" and its judged final answer as the summary.
//
//   auto outcome = co_await run_saved_workflow_replay(services, "send-report", "", false, print_line);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/timing_overrides.hpp"
#include "cua/adaptation/adapted_replay.hpp"
#include "cua/agent_run.hpp"
#include "cua/harness/context.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "cua/startup.hpp"
#include "cua/workflow_store.hpp"
#include "platform/file_lock.hpp"

namespace tavrin::cua {

inline constexpr std::uint32_t kAgentStepBudget = 40;
inline constexpr std::string_view kReplayStoppedSummary = "Replay stopped.";

// The waits of a replay; the start-up's timing overrides may shorten them ("cua_agent_wait_ms",
// "cua_replay_stop_poll_ms").
struct ReplayRunTimings {
  std::chrono::milliseconds agent_wait{1000};  // the agent's `wait` tool
  std::chrono::milliseconds stop_poll{100};    // how often a running step looks at the stop flag
};
ReplayRunTimings replay_run_timings(const TimingOverrides& overrides);
bool is_replay_run_timing(std::string_view member);

// Absent: "medium"; else trimmed and lower-cased, "high" and "low" kept, anything else "medium".
std::string normalize_reasoning_effort(const std::optional<std::string>& effort);

// The desktop taken for one automation run: the desktop lock and this process's one-run flag, both
// given back when it goes.
class DesktopRun {
 public:
  DesktopRun(platform::FileLock lock, std::shared_ptr<ReplayFlags> flags);
  ~DesktopRun();
  DesktopRun(const DesktopRun&) = delete;
  DesktopRun& operator=(const DesktopRun&) = delete;

 private:
  platform::FileLock lock_;
  std::shared_ptr<ReplayFlags> flags_;
};
// Readiness, then the desktop lock, then the one-run flag; clears the replay stop flag so that a stop
// asked before this run does not end it. Failures are agent errors carrying the refusal.
[[nodiscard]] Result<std::unique_ptr<DesktopRun>> begin_desktop_run(const InputDesktopProbe& input_desktop,
                                                                    bool require_away, std::shared_ptr<ReplayFlags> flags);

// What an in-process replay adds to a run: the structured runner's step states and the reasoning effort
// asked for.
struct ReplayRunExtras {
  StepProgressSink steps = nullptr;
  std::optional<std::string> reasoning = std::nullopt;
  AdaptationEvents adaptation = {};
  // The run's own stop token. Taking the desktop clears the stop flag, so a cancel that came while the
  // run was still reading its workflow is raised again once the desktop is taken.
  std::optional<CancelToken> stop = std::nullopt;
};

// The replay of the named saved workflow with the user's context for this run (a non-blank context is a
// change request: the outcome's run mode is "adjusted"). With `away` the desktop must have been idle for
// 10 minutes. An imported workflow runs only once the user acknowledged it. Failures are computer-use
// errors (computer_use_error_text).
Task<Result<WorkflowReplayOutcome>> run_saved_workflow_replay(CuaServices services, std::string workflow_name,
                                                              std::string context, bool away, ProgressSink progress,
                                                              ReplayRunTimings timings = {}, ReplayRunExtras extras = {});

}  // namespace tavrin::cua
