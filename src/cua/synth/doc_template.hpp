// A document the user typed during a recording, decomposed into a template: its fixed literal text and
// the values in it, each transcribed from a source or computed from the document's other fields, plus
// repeating line-item groups. The model commits it with `doc_template` (agentic loop first, then one
// forced call); when both fail the document is typed back verbatim. The result becomes restore steps.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "cua/agent/digest.hpp"
#include "cua/agent/workflow_agent_state.hpp"
#include "cua/synth/model_calls.hpp"
#include "cua/synth/tools.hpp"

namespace tavrin::cua {

struct DocTemplate {
  std::string name;
  std::vector<DocSegment> segments;
  std::vector<GroupCandidate> groups;
};

struct DocTemplateArguments {
  std::string name;
  std::vector<DocSegment> values;
  std::vector<GroupCandidate> groups;
};
// None when `values` is missing or not an array.
std::optional<DocTemplateArguments> parse_document_answer(const nlohmann::json& arguments);
Result<DocTemplate> validate_doc_template(const nlohmann::json& arguments, std::string_view document,
                                          const std::vector<CapturedSource>& sources);

struct DocSynthesisResult {
  std::string name;
  std::vector<std::string> notes;
  std::vector<ReplayStep> steps;
  std::vector<DocGroup> groups;
};

struct DocSynthesisInput {
  std::string app;
  std::string document;
  std::vector<RecordedAction> actions;
  std::string sources_text;
  std::vector<CapturedSource> sources;
  std::string details;
  std::optional<ElementSelector> typing_target;
};

Task<DocSynthesisResult> synthesize_doc_template(const SynthesisServices& services, DocSynthesisInput input,
                                                 WorkflowAgentState& context);

}  // namespace tavrin::cua
