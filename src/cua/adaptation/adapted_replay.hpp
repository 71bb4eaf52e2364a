// A saved workflow fitted to the present and then run: recorded source files that changed are re-read
// and their fields refilled, the user's change request for this run is applied through one
// `reclassify_steps` call, a request to repeat the workflow over many files becomes a loop, and the
// adapted copy is published for "save adjusted workflow" and run once, or once per item.
//
//   auto outcome = co_await run_adapted_replay(std::move(inputs));
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/runs/replay_events.hpp"
#include "cua/runs/replay_outcome.hpp"
#include "cua/runs/replay_report.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

inline constexpr std::size_t kMaxBatchItems = 50;

// What the run's watchers hear of the adaptation: what it did with each step, and each item of a batch.
struct AdaptationEvents {
  std::function<void(const std::vector<ReplayDisposition>&, const std::vector<ReplayInsertion>&)> adjusted{};
  std::function<void(const WorkflowLoop& loop, std::uint64_t index, std::uint64_t count, const ReplayWorkflow& body)>
      loop_item{};
  std::function<void(const std::string& loop_id)> loop_finished{};
};

// The same watchers behind the replay event tap: each event is first written to `log` (none: nowhere) as
// its "adjusted", "item" or "loop_finished" record, then handed on as it came (without a watcher, only
// recorded). Without a log an empty watcher stays empty, so the adaptation skips building what nobody hears.
AdaptationEvents tapped_adaptation_events(AdaptationEvents events, std::shared_ptr<DebugLogWriter> log);

struct AdaptedReplayInputs {
  AdaptationContext context{};    // the observer gets every adaptation line; the road every model call
  ReplayWorkflow workflow{};      // the saved workflow; only this copy is adapted
  std::string workflow_name{};
  std::string change_request{};   // blank: no change for this run
  RunObserver observer{};         // the runner's progress lines
  StepProgressSink steps{};
  ReplayRunner runner{};
  // The folders a model-chosen file or folder may lie in, and the home "~/" stands for.
  std::vector<std::filesystem::path> read_roots{};
  std::filesystem::path home{};
  // Keeps the adapted copy for "save adjusted workflow"; none: it is not kept.
  std::function<void(const std::string& name, const ReplayWorkflow& workflow)> publish{};
  const std::atomic<bool>* stop_flag = nullptr;  // none: never stopped between items
  AdaptationEvents events{};
  std::string effort = "medium";  // the reasoning effort the runner's step agent starts at
  WorkflowOrigin origin = WorkflowOrigin::recorded;  // handed to every run of the runner
};

Task<Result<WorkflowReplayOutcome>> run_adapted_replay(AdaptedReplayInputs inputs);

// The saved workflow's own loop (with something to run over and bounds inside the steps) or a single
// run of the whole workflow: the batch runner's outcome.
Task<Result<WorkflowReplayOutcome>> run_replay_batch(const AdaptedReplayInputs& inputs, const ReplayWorkflow& workflow,
                                                     bool adjusted);

}  // namespace tavrin::cua
