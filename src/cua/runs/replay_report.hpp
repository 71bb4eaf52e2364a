// What one structured replay run gives back and sends while it runs: the progress record of a step, the
// run's report and its failure. Kept apart from the runner so that the replay session and the commands
// can carry a runner they are handed without depending on it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace tavrin::cua {

struct ReplayWorkflow;

inline constexpr std::uint8_t kPhaseStarted = 0;
inline constexpr std::uint8_t kPhaseIntermediate = 1;  // the step agent's own actions
inline constexpr std::uint8_t kPhaseDone = 2;
inline constexpr std::uint8_t kPhaseSkipped = 3;

inline constexpr std::uint8_t kModeDeterministic = 0;
inline constexpr std::uint8_t kModeAgentStep = 1;  // an agent or instruction-edited step handed to the model
inline constexpr std::uint8_t kModeModel = 2;      // any other step handed to the model

struct StepProgress {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint8_t phase = kPhaseStarted;
  std::uint8_t mode = kModeDeterministic;
  friend bool operator==(const StepProgress&, const StepProgress&) = default;
};

// Each call hands over one owned line; an empty function drops them.
using RunObserver = std::function<void(std::string)>;
using StepProgressSink = std::function<void(const StepProgress&)>;

struct ReplayRunReport {
  std::string summary;
  std::vector<std::string> not_run;  // "step {n}: {hint cut at 60}"
  std::uint64_t step_count = 0;
  std::uint64_t completed = 0;
  std::uint64_t skipped = 0;
  bool ended_early = false;
  friend bool operator==(const ReplayRunReport&, const ReplayRunReport&) = default;
};

// A run that could not go on. `edited_step` marks the failures of instruction-edited steps.
struct ReplayRunFailure {
  std::string message;
  bool edited_step = false;
  friend bool operator==(const ReplayRunFailure&, const ReplayRunFailure&) = default;
};

using ReplayRunResult = std::expected<ReplayRunReport, ReplayRunFailure>;

// Where a replayed workflow came from: recorded by the user on this machine, or imported from a bundle
// (it has import provenance, acknowledged or not). An imported workflow's steps were written by someone
// else, so what they may reach on this machine is narrower.
enum class WorkflowOrigin { recorded, imported };

// One run of a prepared workflow; start-up hands the structured runner to the replay session and the
// commands in this form.
// The fourth argument is the run's reasoning effort: "low", "medium" or "high".
using ReplayRunner = std::function<Task<ReplayRunResult>(const ReplayWorkflow&, RunObserver, StepProgressSink,
                                                         std::string effort, WorkflowOrigin origin)>;

}  // namespace tavrin::cua
