// The structured replay of one prepared workflow: its steps in order on the live desktop (and, where a
// step was recorded in a web page, through the browser channel), one report line per action, progress
// records per step, the model-call budget, the stop flag and the run's report. The caller turns the
// report into the replay's outcome.
//
//   ReplayServices services{.desktop = &desktop.context(), .stop_flag = &flags->stop};
//   ReplayRunResult result = co_await replay_run(workflow, services, print_line, nullptr);
#pragma once

#include <filesystem>
#include <vector>

#include "core/runtime.hpp"
#include "cua/replay/run/run_state.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua::replay {

inline constexpr std::uint64_t kReadFileLimit = 16ull * 1024 * 1024;

// `effort` is the reasoning effort ("low", "medium", "high") the step agent starts each step at. An
// imported workflow's uploads are held to the upload rule (upload_files.hpp): a refused file stops the run.
[[nodiscard]] Task<ReplayRunResult> replay_run(const ReplayWorkflow& workflow, ReplayServices& services,
                                               RunObserver observer, StepProgressSink progress,
                                               std::string effort = "medium",
                                               WorkflowOrigin origin = WorkflowOrigin::recorded);

// The step agent of this build: it completes nothing and makes no model request.
Task<StepAgentResult> replay_step_agent(RunState& run, std::string app, std::uint8_t mode);

// "\"{hint}\"", the hint's white space collapsed, cut at 80 characters.
std::string quote_step_instruction(const ReplayStep& step);

}  // namespace tavrin::cua::replay
