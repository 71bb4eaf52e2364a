// Workflow synthesis: one finished recording and the user's teaching details in, a replayable workflow
// out. Opened and attached files become sources and leading steps; the actions are cleaned and cut into
// one segment per application; each segment is synthesised (document template, agentic loop, one-shot
// summary, raw steps, in that order of preference); then the workflow's intent is stated, repeated
// entries are judged and the riskiest steps audited. No model failure ends the run: each degrades one
// stage, says so to the observer and, where the user should know, leaves a review warning.
//
//   WorkflowAgentState context;
//   context.observer = [](const std::string& line) { emit(line); };
//   SynthesisOutcome made = co_await synthesize_workflow(actions, details, context, default_synthesis_services());
//   auto warnings = context.warnings();
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/agent/digest.hpp"
#include "cua/agent/workflow_agent_state.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/recording_draft/draft.hpp"
#include "cua/synth/model_calls.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

struct SynthesisOutcome {
  std::string name;
  std::string steps_text;
  ReplayWorkflow workflow;
};

// The actions, the details and the context are borrowed for the whole run; the services too.
Task<SynthesisOutcome> synthesize_workflow(const std::vector<RecordedAction>& actions, std::string teaching_details,
                                           WorkflowAgentState& context, const SynthesisServices& services);

// One run made into a recording draft's preview: the outcome's name, steps text and workflow, with the
// review warnings the run left; `progress` (may be empty) takes every progress text. Everything is
// taken by value, so the caller may drop its copies once the task is made.
Task<RecordingPreview> synthesize_preview(std::vector<RecordedAction> actions, std::string teaching_details,
                                          std::function<void(std::string)> progress, SynthesisServices services);

// The answer readers of the forced calls.
struct WorkflowAnswer {
  std::string name;
  std::vector<nlohmann::json> steps;
};
Result<WorkflowAnswer> parse_workflow_answer(const nlohmann::json& reply);
struct IntentAnswer {
  std::string goal;
  std::vector<std::string> notes;
  std::vector<std::string> unresolved;
};
Result<IntentAnswer> parse_intent_answer(const nlohmann::json& reply, bool require_unresolved);
struct TableVerdict {
  bool verdict = false;  // is_table, or upheld
  std::string reason;
};
Result<TableVerdict> read_judge_answer(const nlohmann::json& reply);
Result<TableVerdict> read_verify_answer(const nlohmann::json& reply);

// The judge's and the auditor's user messages.
std::string judge_table_message(std::string_view goal, const std::vector<ReplayStep>& steps, const RepeatedFieldRows& rows);
std::string verify_step_block(const ReplayStep& step);
std::string audit_message(std::string_view goal, const std::vector<ReplayStep>& steps, std::size_t index);

}  // namespace tavrin::cua
