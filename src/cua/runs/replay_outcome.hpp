// The result of one replay of a saved workflow, as the replay gives it back and as the replay session
// process prints it after "@@TAVRIN_OUTCOME@@ ": compact JSON with the keys summary, status, runMode
// and the three counts that are known, in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cua/runs/replay_report.hpp"
#include "mcp/replay_outcome.hpp"

namespace tavrin::cua {

// The replay tool reads what the session process prints; the record is the tool's.
using WorkflowReplayOutcome = mcp::WorkflowReplayOutcome;

// {"summary", "status", "runMode"} and the counts that are known, in that order. Bytes of the summary that
// are not UTF-8 are written as U+FFFD.
nlohmann::ordered_json replay_outcome_record(const WorkflowReplayOutcome& outcome);
// {"summary":…,"status":…,"runMode":…[,"stepCount":…][,"completedStepCount":…][,"skippedStepCount":…]}.
std::string write_outcome_json(const WorkflowReplayOutcome& outcome);

// The outcome of a structured run: "cancelled" when it was stopped, else "partial" when any step was
// skipped or did not run, else "success"; run mode "adjusted" when the run had a change request.
WorkflowReplayOutcome outcome_from_report(const ReplayRunReport& report, bool adjusted);

}  // namespace tavrin::cua
