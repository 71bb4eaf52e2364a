// The texts the synthesis agent shows its models: the step, guard and effect rules, the segment
// messages of the agentic loop and the one-shot summary, the teaching evidence, the prompts of the
// intent, the repetition judge, the step audit and the document decomposition, every model-facing tool
// definition, and the small tool operations both agentic loops share (reading a source, describing a
// call in a progress line, the per-turn debug record).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/agent/source_match.hpp"
#include "cua/harness/debug_log.hpp"

namespace tavrin::cua {

// The desktop the prompts name.
inline constexpr std::string_view kSynthesisPlatform = "Linux";

const std::string& step_rules();
const std::string& guard_rules();
const std::string& effect_rules();
const std::string& agentic_segment_system_prompt();
inline constexpr std::string_view kOneShotSegmentSystemPrompt = "You convert raw action logs into clean workflow instructions.";

std::string teaching_evidence_block(std::string_view teaching_details);
std::string join_source_labels(const std::vector<CapturedSource>& sources);
std::string agentic_segment_message(std::string_view action_log, std::string_view evidence_text, bool full_evidence,
                                    std::string_view teaching_details, std::string_view source_names,
                                    std::string_view checked_values);
std::string one_shot_segment_message(std::string_view action_log, std::string_view element_context,
                                     std::string_view teaching_details, std::string_view source_data);

// Tool operations of the loops.
std::string run_read_source(const nlohmann::json& arguments, const std::vector<CapturedSource>& sources);
std::string describe_synthesis_tool_call(std::string_view tool, const nlohmann::json& arguments);
void log_synthesis_turn(const std::shared_ptr<DebugLogWriter>& log, std::size_t turn, std::size_t budget,
                        std::string_view tool, const nlohmann::json& arguments, std::optional<std::string_view> rejection);

// Tool definitions, built fresh on each call.
nlohmann::json read_source_tool();
nlohmann::json inspect_tool();
nlohmann::json find_in_source_tool();
nlohmann::json critique_step_tool();
nlohmann::json propose_workflow_tool();
nlohmann::json workflow_output_tool();
nlohmann::json workflow_intent_tool();
nlohmann::json judge_table_tool();
nlohmann::json verify_step_tool();
nlohmann::json doc_template_tool();

// The intent, the judge and the audit.
const std::string& intent_system_prompt();
std::string intent_message(std::string_view steps_text, std::string_view source_names, std::string_view teaching_details);
const std::string& judge_table_system_prompt();
const std::string& verify_step_system_prompt();
std::string verify_step_message(std::string_view goal, std::size_t number, std::size_t count, std::string_view step_block,
                                std::string_view neighbours);

// Document decomposition.
const std::string& doc_rules_block();
const std::string& agentic_doc_system_prompt();
const std::string& one_shot_doc_system_prompt();
std::string agentic_doc_message(std::string_view document, std::string_view source_labels, std::string_view details);
std::string one_shot_doc_message(std::string_view document, std::string_view sources_text, std::string_view details);

}  // namespace tavrin::cua
