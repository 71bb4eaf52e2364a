// The tools of the agentic segment loop other than the commit: reading the recorded evidence of chosen
// actions, checking a value against the sources, and the stress-test reviewer that tries to refute a
// draft step; and the loop itself, which runs until a proposal passes the commit gate, the turns run out
// or a model turn fails.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "cua/agent/source_match.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/synth/commit_gate.hpp"
#include "cua/synth/model_calls.hpp"

namespace tavrin::cua {

using SynthesisObserver = std::function<void(const std::string&)>;

std::string run_inspect(const nlohmann::json& arguments, const std::vector<RecordedAction>& actions);
std::string run_find_in_source(const nlohmann::json& arguments, const std::vector<CapturedSource>& sources);

// The goal of JSON teaching details, else "Infer the goal from the observed actions and labeled teaching
// evidence.".
std::string goal_from_intent(std::string_view teaching_details);
Task<std::string> run_critique_step(const SynthesisServices& services, const nlohmann::json& arguments,
                                    std::string teaching_details);

// The conversation every agentically synthesised segment of one run works in.
struct AgenticSegmentConversation {
  HarnessTranscript transcript;
  SynthesisObserver observer;  // may be empty
  bool continued = false;
};
AgenticSegmentConversation start_agentic_segment_conversation(SynthesisObserver observer);

// min(max(n + 12, 16), 48).
std::size_t agentic_turn_limit(std::size_t count);
Task<Result<ProposedWorkflow>> synthesize_segment_agentic(const SynthesisServices& services,
                                                         AgenticSegmentConversation& conversation,
                                                         const std::vector<RecordedAction>& actions,
                                                         const std::vector<CapturedSource>& sources,
                                                         std::string teaching_details);

}  // namespace tavrin::cua
