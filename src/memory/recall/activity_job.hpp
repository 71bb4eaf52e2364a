// Activity cards from captured frames: one pass turns the frames since the processing cursor into cards
// in batches of at most 15 minutes, each batch's cards stored with its cursor move; the job runs a pass
// every 15 minutes (longer after failures), keeps its status cell alive and reports troubled passes.
//
//   spawn(executor, run_activity_job(with_program_defaults(services)), "activity job");
#pragma once

#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "memory/recall/activity_generation.hpp"

namespace tavrin::memory::recall {

inline constexpr std::string_view kActivityJobCell = "memory-activity-job";

using ActivityPassOutcome = std::expected<void, ActivityFailureKind>;

// One pass; success also when a gate was closed or nothing was due.
Task<ActivityPassOutcome> summarize_activities(const ActivityServices& services, ActivityFailureTracker& tracker,
                                               ActivityPassReport& report);

// The analytics properties of a pass worth reporting; none for a clean success.
std::optional<nlohmann::json> activity_run_properties(const ActivityPassReport& report,
                                                      const ActivityPassOutcome& outcome);

// The interval before the next pass after `failures` failed passes in a row.
std::chrono::milliseconds activity_pass_interval(const ActivityTimings& timings, std::uint32_t failures);

// Never returns; ends once its task is aborted (at the quit), without reporting the pass the abort cut short.
Task<void> run_activity_job(ActivityServices services);

}  // namespace tavrin::memory::recall
