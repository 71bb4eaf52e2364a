// The commit gate of a segment's proposed workflow: it accepts the model's {name, steps} unchanged or
// gives the one rejection text that tells the model what to fix (an empty proposal, an action number
// outside the log, an attributable action no step accounts for, a "source" claim the sources do not
// bear out, or a step that breaks the attribution and typed-value rules).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "cua/agent/source_match.hpp"
#include "cua/recording_draft/recorded_action.hpp"

namespace tavrin::cua {

struct ProposedWorkflow {
  std::string name;
  std::vector<nlohmann::json> steps;
};

Result<ProposedWorkflow> check_proposed_workflow(const nlohmann::json& arguments,
                                                 const std::vector<CapturedSource>& sources,
                                                 const std::vector<RecordedAction>& actions);
void collect_referenced_actions(const std::vector<nlohmann::json>& steps, std::set<std::uint64_t>& numbers);
// Nothing when every step passes, else the first rejection.
std::optional<std::string> check_step_attributions(const std::vector<nlohmann::json>& steps,
                                                   const std::vector<RecordedAction>& actions, const std::string& prefix,
                                                   std::set<std::uint64_t>& claimed);

}  // namespace tavrin::cua
