#include "cua/synth/tools.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/agent/digest.hpp"
#include "cua/synth/prompts.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::size_t kInspectLimit = 6;

std::optional<std::uint64_t> as_action_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::string trimmed_text(const json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(trim_unicode_space(it->get_ref<const std::string&>()));
}

struct Verdict {
  bool upheld = false;
  std::string reason;
};

Result<Verdict> read_verdict(const json& reply) {
  const json arguments = tool_call_arguments(reply);
  auto upheld = arguments.find("upheld");
  if (upheld == arguments.end() || !upheld->is_boolean()) {
    return fail("call verify_step with a boolean `upheld`");
  }
  return Verdict{upheld->get<bool>(), trimmed_text(arguments, "reason")};
}

}  // namespace

std::string run_inspect(const json& arguments, const std::vector<RecordedAction>& actions) {
  const std::size_t n = actions.size();
  std::vector<std::uint64_t> requested;
  const json* list = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find("actions"); it != arguments.end() && it->is_array()) list = &*it;
  }
  if (list != nullptr) {
    for (const json& element : *list) {
      if (auto number = as_action_number(element)) requested.push_back(*number);
    }
  } else if (arguments.is_object()) {
    if (auto it = arguments.find("action"); it != arguments.end()) {
      if (auto number = as_action_number(*it)) requested.push_back(*number);
    }
  }
  if (requested.empty()) {
    return "call inspect with an integer `action`, or `actions` with up to " + std::to_string(kInspectLimit) + " of them (1..=" +
           std::to_string(n) + ")";
  }
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < requested.size() && i < kInspectLimit; ++i) {
    const std::uint64_t k = requested[i];
    if (k >= 1 && k <= n) {
      auto evidence = action_evidence_text(actions, k - 1);
      blocks.push_back(evidence ? *evidence
                                : "Action " + std::to_string(k) + " (" + actions[k - 1].action_type +
                                      ") has no captured element or DOM evidence — decide it from the raw log.");
    } else {
      blocks.push_back("no action " + std::to_string(k) + " — the log numbers actions 1..=" + std::to_string(n));
    }
  }
  if (requested.size() > kInspectLimit) {
    blocks.push_back("(" + std::to_string(requested.size() - kInspectLimit) + " more not shown — inspect at most " +
                     std::to_string(kInspectLimit) + " actions per call.)");
  }
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  return out;
}

std::string run_find_in_source(const json& arguments, const std::vector<CapturedSource>& sources) {
  const std::string value = trimmed_text(arguments, "text");
  if (value.empty()) return "call find_in_source with a non-empty `text` to look for.";
  if (sources.empty()) return "No source documents were captured — no value can be \"source\"; use \"parametric\".";
  std::optional<std::string> label;
  if (arguments.is_object()) {
    if (auto it = arguments.find("label"); it != arguments.end() && it->is_string()) label = it->get<std::string>();
  }
  std::optional<std::string_view> preferred;
  if (label) preferred = *label;
  const std::string clipped = clip_with_ellipsis(value, 48);
  if (auto found = find_value_source(value, preferred, sources)) {
    return "\"" + clipped + "\" is present in source `" + *found + "` — you may classify its step \"source\" (source: " +
           *found + ").";
  }
  const std::string where = label && !label->empty() ? " in `" + *label + "`" : std::string(" in any source");
  return "\"" + clipped + "\" was not found" + where +
         " — do not classify it \"source\"; use \"parametric\" if it isn't copied from a document. Sources: " +
         join_source_labels(sources);
}

std::string goal_from_intent(std::string_view teaching_details) {
  if (auto parsed = parse_json(teaching_details); parsed && parsed->is_object()) {
    if (auto goal = parsed->find("goal"); goal != parsed->end() && goal->is_string() &&
                                          !trim_unicode_space(goal->get_ref<const std::string&>()).empty()) {
      return goal->get<std::string>();
    }
  }
  return "Infer the goal from the observed actions and labeled teaching evidence.";
}

Task<std::string> run_critique_step(const SynthesisServices& services, const json& arguments, std::string teaching_details) {
  const std::string instruction = trimmed_text(arguments, "instruction");
  if (instruction.empty()) co_return "call critique_step with the step's `instruction` (and its `kind`/`value` if set).";
  std::string block = "- instruction: " + instruction;
  for (const char* member : {"kind", "value", "rationale"}) {
    const std::string value = trimmed_text(arguments, member);
    if (!value.empty()) block += "\n- " + std::string(member) + ": " + value;
  }
  block += teaching_evidence_block(teaching_details);
  HarnessTranscript reviewer = new_transcript("critique_step", verify_step_system_prompt());
  append_user_message(reviewer, verify_step_message(goal_from_intent(teaching_details), 1, 1, block,
                                                    "(a draft step — no committed neighbors yet)"));
  AnswerReader<Verdict> reader = read_verdict;
  auto asking = call_tool_checked(services, reviewer, {verify_step_tool()}, "verify_step", 2, reader);
  auto verdict = co_await std::move(asking);
  if (!verdict) {
    co_return "The critique could not run (" + verdict.error().what() + "); decide the step on your own judgment.";
  }
  if (verdict->upheld) {
    co_return "Upheld: " + (verdict->reason.empty() ? std::string("the step is specific and re-derivable") : verdict->reason) +
        ". You may keep this classification.";
  }
  co_return "Refuted: " + (verdict->reason.empty() ? std::string("a future replay would break it") : verdict->reason) +
      ". Reclassify this step \"agent\" (the run-time bridge decides), or make its target/value re-derivable, before you "
      "propose.";
}

AgenticSegmentConversation start_agentic_segment_conversation(SynthesisObserver observer) {
  AgenticSegmentConversation conversation{new_transcript("synthesize_segment_agentic", agentic_segment_system_prompt()),
                                          std::move(observer), false};
  conversation.transcript.reasoning_effort = "medium";
  return conversation;
}

std::size_t agentic_turn_limit(std::size_t count) { return std::min<std::size_t>(std::max<std::size_t>(count + 12, 16), 48); }

Task<Result<ProposedWorkflow>> synthesize_segment_agentic(const SynthesisServices& services,
                                                         AgenticSegmentConversation& conversation,
                                                         const std::vector<RecordedAction>& actions,
                                                         const std::vector<CapturedSource>& sources,
                                                         std::string teaching_details) {
  const std::vector<json> tools{read_source_tool(), inspect_tool(), find_in_source_tool(), critique_step_tool(),
                                propose_workflow_tool()};
  const std::size_t limit = agentic_turn_limit(actions.size());
  std::string last_rejection;
  for (std::size_t turn = 0;; ++turn) {
    if (turn == limit) {
      co_return fail("agentic synthesis did not converge in " + std::to_string(limit) + " turns" +
                                (last_rejection.empty() ? std::string() : " (last rejection: " + last_rejection + ")"));
    }
    const std::string progress = "Synthesizing… (turn " + std::to_string(turn + 1) + "/" + std::to_string(limit) + ")";
    if (conversation.observer) conversation.observer(progress);
    auto requesting = request_tool_call(services, conversation.transcript, tools, "required");
    auto call = co_await std::move(requesting);
    if (!call) co_return fail(std::move(call.error()));
    if (conversation.observer) conversation.observer(progress + " · " + describe_synthesis_tool_call(call->name, call->arguments));
    std::optional<std::string> rejection;
    std::string result;
    std::optional<ProposedWorkflow> accepted;
    if (call->name == "inspect") {
      result = run_inspect(call->arguments, actions);
    } else if (call->name == "read_source") {
      result = run_read_source(call->arguments, sources);
    } else if (call->name == "find_in_source") {
      result = run_find_in_source(call->arguments, sources);
    } else if (call->name == "critique_step") {
      auto critiquing = run_critique_step(services, call->arguments, teaching_details);
      result = co_await std::move(critiquing);
    } else if (call->name == "propose_workflow") {
      auto checked = check_proposed_workflow(call->arguments, sources, actions);
      if (checked) {
        accepted = std::move(*checked);
        result = "Accepted.";
      } else {
        last_rejection = checked.error().what();
        rejection = last_rejection;
        result = "Rejected: " + last_rejection + ". Fix it and call propose_workflow again.";
      }
    } else {
      rejection = "unknown tool";
      result = "Unknown tool `" + call->name + "`. Use inspect, read_source, find_in_source, critique_step, or propose_workflow.";
    }
    push_tool_result(conversation.transcript, call->id, std::move(result));
    log_synthesis_turn(services.debug_log, turn, limit, call->name, call->arguments, rejection);
    if (accepted) co_return std::move(*accepted);
  }
}

}  // namespace tavrin::cua
