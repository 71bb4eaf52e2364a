#include "cua/agent/pipeline.hpp"

#include <sys/stat.h>

#include <ctime>
#include <map>

#include "core/text.hpp"
#include "cua/adaptation/line_items.hpp"
#include "cua/adaptation/row_transforms.hpp"
#include "cua/adaptation/uploads.hpp"
#include "cua/agent_checks.hpp"
#include "cua/harness/debug_log.hpp"
#include "cua/synth/doc_template.hpp"
#include "cua/synth/prompts.hpp"
#include "cua/synth/tools.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::size_t kEvidenceBudget = 24000;
constexpr std::uint64_t kElementContextTokens = 6000;
constexpr std::size_t kAuditLimit = 5;

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::string local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string trimmed_member(const json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(trim_unicode_space(it->get_ref<const std::string&>()));
}

std::vector<std::string> trimmed_texts(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& element : value) {
    if (!element.is_string()) continue;
    std::string text(trim_unicode_space(element.get_ref<const std::string&>()));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

Result<TableVerdict> read_flag_answer(const json& reply, const char* flag, const std::string& correction) {
  const json arguments = tool_call_arguments(reply);
  auto it = arguments.find(flag);
  if (it == arguments.end() || !it->is_boolean()) return fail(correction);
  return TableVerdict{it->get<bool>(), trimmed_member(arguments, "reason")};
}

// The state of one run.
struct Run {
  const SynthesisServices& services;
  WorkflowAgentState& context;
  const std::string& teaching;
  std::vector<CapturedSource> sources{};
  std::string sources_text{};
  std::map<std::string, std::string> hashes{};
  std::map<std::string, SourceStat> stats{};
  std::set<std::string> seen_paths{};
  std::vector<json> outline{};
  std::vector<ReplayStep> steps{};
  std::vector<DocGroup> groups{};
  std::string name{};
  std::set<std::string> opened_apps{};
  std::set<FieldKey> declared_rows{};
  std::optional<AgenticSegmentConversation> conversation{};
  std::optional<WorkflowIntent> intent{};
  std::string goal_text{};
};

void take_stat(Run& run, const std::string& path) {
  struct ::stat info{};
  if (::stat(path.c_str(), &info) != 0) return;
  run.stats[path] = SourceStat{static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec)};
}

Task<void> take_in_sources(Run& run, const std::vector<RecordedAction>& actions) {
  for (const RecordedAction& action : actions) {
    if (action.action_type != "file_open" || !action.typed_text) continue;
    const std::string path = *action.typed_text;
    if (!run.seen_paths.insert(path).second) continue;
    const std::string label = action.element_label.value_or(path);
    if (is_launch_target(path)) {
      run.outline.push_back("Launch " + label + ".");
      run.steps.push_back(new_file_step("launch", path, "launch " + label));
      continue;
    }
    std::optional<std::string> text;
    if (action.source) {
      text = action.source->text;
    } else if (run.services.read_opened_file) {
      auto reading = run.services.read_opened_file(path);
      auto read = co_await std::move(reading);
      if (read) text = std::move(*read);
    }
    if (text) run.sources.push_back(CapturedSource{label, std::string(trim_unicode_space(*text))});
    if (auto digest = file_sha256_hex(path)) run.hashes[path] = *digest;
    take_stat(run, path);
    run.outline.push_back("Read the data from " + label + ".");
    run.steps.push_back(new_file_step("read_file", path, "read the data from " + label));
  }
  for (const RecordedAction& action : actions) {
    if (action.action_type != "attach" || !action.typed_text) continue;
    const std::string path = *action.typed_text;
    if (!run.seen_paths.insert(path).second) continue;
    if (!action.source) continue;
    std::string label;
    if (action.source->label) {
      label = *action.source->label;
    } else {
      const std::size_t slash = path.find_last_of('/');
      label = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
    }
    run.sources.push_back(CapturedSource{label, std::string(trim_unicode_space(action.source->text))});
    if (auto digest = file_sha256_hex(path)) run.hashes[path] = *digest;
  }
}

Result<WorkflowAnswer> read_one_shot(const json& reply, bool actionable, const Run& run,
                                     const std::vector<RecordedAction>& actions) {
  auto answer = parse_workflow_answer(reply);
  if (!answer) return answer;
  if (answer->steps.empty() && actionable) {
    return fail(
        std::string("returned no steps — output a workflow_output with at least one step covering the recorded actions"));
  }
  auto checked = check_proposed_workflow(json{{"steps", answer->steps}}, run.sources, actions);
  if (!checked) return fail(std::move(checked.error()));
  return answer;
}

Task<void> synthesize_segment(Run& run, const AppSegment& segment) {
  const std::string& app = segment.app;
  const auto& actions = segment.actions;
  if (run.opened_apps.count(app) && !segment.document_text && !has_form_interaction(actions)) co_return;
  run.context.say("Summarizing " + app + " actions…");
  std::string candidate;
  std::vector<json> entries;
  std::vector<ReplayStep> segment_steps;
  std::vector<DocGroup> segment_groups;
  if (segment.document_text) {
    DocSynthesisInput input{app, *segment.document_text, actions, run.sources_text, run.sources, run.teaching,
                            segment.document_selector};
    auto synthesizing = synthesize_doc_template(run.services, std::move(input), run.context);
    DocSynthesisResult result = co_await std::move(synthesizing);
    candidate = std::move(result.name);
    for (std::string& note : result.notes) entries.push_back(std::move(note));
    segment_steps = std::move(result.steps);
    segment_groups = std::move(result.groups);
  } else {
    std::optional<std::vector<json>> step_objects;
    const auto full = render_evidence_within_budget(actions, kEvidenceBudget);
    const std::string evidence = full ? *full : list_action_evidence(actions);
    debug_log_record(run.services.debug_log, "synth_segment", json{{"actions", actions.size()},
                                           {"evidencePath", full ? "inline" : "on-demand"},
                                           {"evidenceChars", evidence.size()},
                                           {"budget", kEvidenceBudget}});
    const std::string log = render_recorded_actions(actions);
    std::string message = agentic_segment_message(log, evidence, full.has_value(),
                                                  run.conversation->continued ? std::string_view() : std::string_view(run.teaching),
                                                  join_source_labels(run.sources), typed_value_source_report(actions, run.sources));
    if (run.conversation->continued) {
      message =
          "Now the NEXT application in the same workflow — a DIFFERENT app. Its actions are numbered from 1 AGAIN, "
          "independently of the segments above: `inspect` and the action numbers you commit refer to THIS segment's "
          "actions only. You may still use what you learned from the earlier segments (e.g. a value already entered).\n\n" +
          message;
    }
    append_user_message(run.conversation->transcript, std::move(message));
    auto looping = synthesize_segment_agentic(run.services, *run.conversation, actions, run.sources, run.teaching);
    auto agentic = co_await std::move(looping);
    if (agentic) {
      run.conversation->continued = true;
      candidate = agentic->name;
      step_objects = std::move(agentic->steps);
    } else {
      run.context.say("⚠ Agentic synthesis of " + app + " did not converge (" + agentic.error().what() +
                      "); using the one-shot summarizer.");
      const std::string context_text = fit_text_to_budget(render_element_context(actions), kElementContextTokens, "element context");
      HarnessTranscript transcript = new_transcript("synthesize_segment", std::string(kOneShotSegmentSystemPrompt));
      append_user_message(transcript, one_shot_segment_message(log, context_text, run.teaching, run.sources_text));
      bool actionable = false;
      for (const RecordedAction& action : actions) {
        const std::string& t = action.action_type;
        if (t == "type" || t == "click" || t == "attach" || t == "key_press") actionable = true;
      }
      AnswerReader<WorkflowAnswer> reader = [&](const json& reply) { return read_one_shot(reply, actionable, run, actions); };
      auto asking = call_tool_checked(run.services, transcript, {workflow_output_tool()}, "workflow_output", 3, reader);
      auto one_shot = co_await std::move(asking);
      if (one_shot) {
        candidate = one_shot->name;
        step_objects = std::move(one_shot->steps);
      } else {
        run.context.say("⚠ Could not summarize " + app + " actions (" + one_shot.error().what() +
                        "); kept as a raw step-by-step fallback — replayable, though not consolidated. Re-record to get a "
                        "cleaned-up version.");
        push_review_warning(run.context, StepsKeptAsRecorded{app});
        candidate = unicode_lowercase(app, true) + "-workflow";
      }
    }
    const std::vector<json> objects = step_objects.value_or(std::vector<json>{});
    segment_steps = build_replay_steps(app, actions, objects, run.sources);
    collect_row_group_fields(objects, actions, app, run.declared_rows);
    entries = objects;
    // A segment kept as recorded is listed by its raw steps, so that the readable list shows what replays.
    if (!step_objects) {
      for (const ReplayStep& step : segment_steps) entries.emplace_back(step.hint);
    }
  }
  if (run.name.empty() && !candidate.empty()) run.name = candidate;
  run.outline.push_back("Switch to " + app + ".");
  for (json& entry : entries) run.outline.push_back(std::move(entry));
  ReplayStep switching;
  switching.action_type = "app_switch";
  switching.app = app;
  switching.hint = "Switch to " + app;
  run.steps.push_back(std::move(switching));
  for (ReplayStep& step : segment_steps) run.steps.push_back(std::move(step));
  for (DocGroup& group : segment_groups) run.groups.push_back(std::move(group));
}

Task<void> state_intent(Run& run) {
  const std::string lines = render_step_list(run.steps);
  const std::string names = join_source_labels(run.sources);
  HarnessTranscript fresh;
  HarnessTranscript* transcript = &fresh;
  if (run.conversation && run.conversation->continued) {
    transcript = &run.conversation->transcript;
    transcript->label = "workflow_intent";
    append_user_message(*transcript, intent_message(lines, names, ""));
  } else {
    fresh = new_transcript("workflow_intent", intent_system_prompt());
    append_user_message(fresh, intent_message(lines, names, run.teaching));
  }
  const bool taught = !blank(run.teaching);
  AnswerReader<IntentAnswer> reader = [taught](const json& reply) { return parse_intent_answer(reply, taught); };
  auto asking = call_tool_checked(run.services, *transcript, {workflow_intent_tool()}, "workflow_intent", 3, reader);
  auto answer = co_await std::move(asking);
  if (answer) {
    run.context.say("Workflow intent: " + answer->goal);
    run.intent = WorkflowIntent{answer->goal, answer->notes};
  } else {
    run.context.say("⚠ Could not synthesize the workflow intent (" + answer.error().what() + "); saved without one.");
  }
  if (taught) {
    if (answer) {
      for (const std::string& requirement : answer->unresolved) {
        run.context.say("⚠ Not implemented by the recorded steps: " + requirement);
        push_review_warning(run.context, Unresolved{requirement});
      }
    } else {
      run.context.say("⚠ Could not verify how the goal and details fit the recording.");
      push_review_warning(run.context, IntentUnverified{});
    }
  }
  run.goal_text = (run.intent ? append_confirmed_constraints(*run.intent) : run.name) + teaching_evidence_block(run.teaching);
}

Task<void> judge_repetition(Run& run, const RepeatedFieldRows& rows) {
  bool declared = false;
  for (const FieldKey& key : rows.field_pairs) declared = declared || run.declared_rows.count(key) > 0;
  std::optional<std::string> plain_reason;
  if (declared) {
    run.context.say("Repetition declared an itemized table by the synthesizer — applying rows");
  } else {
    HarnessTranscript transcript = new_transcript("judge_table", judge_table_system_prompt());
    append_user_message(transcript, judge_table_message(run.goal_text, run.steps, rows));
    AnswerReader<TableVerdict> reader = read_judge_answer;
    auto asking = call_tool_checked(run.services, transcript, {judge_table_tool()}, "judge_table", 2, reader);
    auto verdict = co_await std::move(asking);
    if (!verdict) {
      run.context.say("table judgment unavailable (" + verdict.error().what() + ") — applying row grouping");
    } else if (!verdict->verdict) {
      plain_reason = verdict->reason;
    }
  }
  if (!plain_reason) {
    expand_line_item_rows(run.steps, rows);
    // The rows are then a line-item table like a recorded one: a repeated source field's value role is
    // numbered per row, and an agent-kind typed cell with a source value goes back to parametric.
    parametrize_line_item_steps(run.steps);
    co_return;
  }
  run.context.say("Repetition judged NOT an itemized table — keeping plain steps (" + *plain_reason + ")");
  for (std::size_t i = 0; i < run.steps.size() && i < rows.row_starts.size(); ++i) {
    if (!rows.row_starts[i]) continue;
    ReplayStep& step = run.steps[i];
    step.rationale = step.rationale ? *step.rationale + "; not a table row: " + *plain_reason : "not a table row: " + *plain_reason;
  }
  assign_dom_ordinals(run.steps, rows.field_pairs);
}

Task<void> audit_steps(Run& run) {
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < run.steps.size() && selected.size() < kAuditLimit; ++i) {
    if (is_risky_step(run.steps[i])) selected.push_back(i);
  }
  if (selected.empty()) co_return;
  run.context.say("Auditing " + std::to_string(selected.size()) + " risky step(s) before saving…");
  for (std::size_t i : selected) {
    HarnessTranscript transcript = new_transcript("verify_step", verify_step_system_prompt());
    append_user_message(transcript, audit_message(run.goal_text, run.steps, i));
    AnswerReader<TableVerdict> reader = read_verify_answer;
    auto asking = call_tool_checked(run.services, transcript, {verify_step_tool()}, "verify_step", 2, reader);
    auto verdict = co_await std::move(asking);
    if (!verdict || verdict->verdict) continue;
    run.context.say("Step " + std::to_string(i + 1) + " demoted to the agent — audit: " + verdict->reason);
    ReplayStep& step = run.steps[i];
    if (step.kind != StepKind::agent) {
      step.promoted_from = step.kind;
      step.kind = StepKind::agent;
    }
    step.rationale = step.rationale ? *step.rationale + "; save-time audit: " + verdict->reason : "save-time audit: " + verdict->reason;
  }
}

}  // namespace

Result<WorkflowAnswer> parse_workflow_answer(const json& reply) {
  auto calls = reply.is_object() ? reply.find("tool_calls") : reply.end();
  if (!reply.is_object() || calls == reply.end() || !calls->is_array()) return fail("workflow: no tool_calls");
  if (calls->empty()) return fail("workflow: empty tool_calls");
  const json arguments = tool_call_arguments(reply);
  WorkflowAnswer answer{"workflow", {}};
  if (auto name = arguments.find("name"); name != arguments.end() && name->is_string()) answer.name = name->get<std::string>();
  if (auto steps = arguments.find("steps"); steps != arguments.end() && steps->is_array()) {
    answer.steps = steps->get<std::vector<json>>();
  }
  return answer;
}

Result<IntentAnswer> parse_intent_answer(const json& reply, bool require_unresolved) {
  const json arguments = tool_call_arguments(reply);
  IntentAnswer answer;
  answer.goal = trimmed_member(arguments, "goal");
  if (answer.goal.empty()) return fail("no goal returned — call workflow_intent with a non-empty `goal`");
  if (auto notes = arguments.find("notes"); notes != arguments.end()) answer.notes = trimmed_texts(*notes);
  auto unresolved = arguments.find("unresolved");
  if (require_unresolved && (unresolved == arguments.end() || !unresolved->is_array())) {
    return fail(std::string(
        "Review every teaching requirement and return `unresolved` (an empty array only if the executable steps implement "
        "them all)."));
  }
  if (unresolved != arguments.end()) answer.unresolved = trimmed_texts(*unresolved);
  return answer;
}

Result<TableVerdict> read_judge_answer(const json& reply) {
  return read_flag_answer(reply, "is_table", "call judge_table with a boolean `is_table`");
}

Result<TableVerdict> read_verify_answer(const json& reply) {
  return read_flag_answer(reply, "upheld", "call verify_step with a boolean `upheld`");
}

std::string judge_table_message(std::string_view goal, const std::vector<ReplayStep>& steps, const RepeatedFieldRows& rows) {
  const auto [first, last] = changed_step_span(rows);
  const std::size_t from = first == 0 ? 0 : first - 1;
  const std::size_t to = steps.empty() ? 0 : std::min(last + 1, steps.size() - 1);
  std::string span;
  for (std::size_t i = from; i <= to && i < steps.size(); ++i) {
    const ReplayStep& step = steps[i];
    span += std::to_string(i + 1) + ". [" + step.action_type + "] " + step.hint;
    if (step.typed_text && !step.typed_text->empty()) span += " (typed: " + quoted_literal(*step.typed_text) + ")";
    if (i < rows.row_starts.size() && rows.row_starts[i]) {
      span += " ← the repetition RESTARTS here (a new 'row' would begin)";
    } else if (i < rows.container_steps.size() && rows.container_steps[i]) {
      span += " (repeated wrapper click between repetitions)";
    } else if (i < rows.row_of_step.size() && rows.row_of_step[i]) {
      span += " (recurring field, repetition " + std::to_string(*rows.row_of_step[i] + 1) + ")";
    }
    span += "\n";
  }
  std::string selectors;
  std::set<std::string> listed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i >= rows.row_of_step.size() || !rows.row_of_step[i]) continue;
    if (!steps[i].selector || !steps[i].selector->dom) continue;
    const std::string& css = steps[i].selector->dom->css;
    if (listed.insert(css).second) selectors += "- " + css + "\n";
  }
  return "Workflow goal: " + std::string(goal) +
         "\n\nThe flagged span (markers show what the selector walk saw; unmarked steps are what the user did BETWEEN the "
         "repetitions):\n" +
         std::string(trim_unicode_space_end(span)) + "\n\nSelectors anchoring the candidate rows:\n" +
         std::string(trim_unicode_space_end(selectors)) + "\n\nJudge the span now.";
}

std::string verify_step_block(const ReplayStep& step) {
  std::string block = "- action: " + step.action_type + "\n- instruction: " + step.hint + "\n- kind: " + kind_display_name(step.kind);
  if (step.typed_text) block += "\n- value: " + *step.typed_text;
  if (step.slot) block += "\n- value provenance: " + step.slot->kind + " (" + step.slot->role.value_or("unlabeled") + ")";
  if (step.rationale) block += "\n- synthesis rationale: " + *step.rationale;
  return block;
}

std::string audit_message(std::string_view goal, const std::vector<ReplayStep>& steps, std::size_t index) {
  std::string neighbours;
  const std::size_t from = index >= 2 ? index - 2 : 0;
  for (std::size_t i = from; i <= index + 2 && i < steps.size(); ++i) {
    if (!neighbours.empty()) neighbours.push_back('\n');
    neighbours += std::to_string(i + 1) + ". " + steps[i].hint;
  }
  return verify_step_message(goal, index + 1, steps.size(), verify_step_block(steps[index]), neighbours);
}

Task<SynthesisOutcome> synthesize_workflow(const std::vector<RecordedAction>& actions, std::string teaching_details,
                                           WorkflowAgentState& context, const SynthesisServices& services) {
  context.clear_warnings();
  const std::string recorded_at = local_time(services.clock->system_now());
  Run run{services, context, teaching_details};
  for (SourceSwitch& found : find_source_switches(actions)) run.sources.push_back(CapturedSource{found.label, found.text});
  {
    auto taking = take_in_sources(run, actions);
    co_await std::move(taking);
  }
  run.sources_text = render_source_documents(run.sources);
  for (const RecordedAction& action : actions) {
    if (action.action_type == "file_open") run.opened_apps.insert(action.app);
  }
  const std::vector<AppSegment> segments = segment_actions_by_app(prune_repeated_clicks(fold_file_uploads(mark_steps_to_keep(actions))));
  if (segments.empty() && run.steps.empty()) {
    SynthesisOutcome empty{"workflow", "", ReplayWorkflow{}};
    empty.workflow.name = "workflow";
    empty.workflow.recorded_at = recorded_at;
    co_return empty;
  }
  run.conversation = start_agentic_segment_conversation(context.observer);
  for (const AppSegment& segment : segments) {
    auto synthesizing = synthesize_segment(run, segment);
    co_await std::move(synthesizing);
  }
  const std::optional<RepeatedFieldRows> rows = group_repeated_field_steps(run.steps);
  if (!rows) assign_dom_ordinals(run.steps, {});
  if (run.name.empty()) run.name = "open-file";
  for (std::size_t i = 0; i < run.groups.size(); ++i) run.groups[i].id = "g" + std::to_string(i);
  context.say("Synthesizing the workflow intent…");
  {
    auto stating = state_intent(run);
    co_await std::move(stating);
  }
  if (rows) {
    auto judging = judge_repetition(run, *rows);
    co_await std::move(judging);
  }
  // The navigation pass: after the judging, whose rows index the steps as the segments made them.
  drop_address_bar_typing(run.steps);
  {
    auto auditing = audit_steps(run);
    co_await std::move(auditing);
  }
  SynthesisOutcome outcome;
  outcome.name = run.name;
  outcome.steps_text = render_step_outline(run.outline, "", 1);
  outcome.workflow.name = run.name;
  outcome.workflow.display_title = run.name;
  outcome.workflow.recorded_at = recorded_at;
  outcome.workflow.steps = std::move(run.steps);
  outcome.workflow.groups = std::move(run.groups);
  outcome.workflow.intent = std::move(run.intent);
  outcome.workflow.source_hashes = std::move(run.hashes);
  outcome.workflow.source_stats = std::move(run.stats);
  co_return outcome;
}

}  // namespace tavrin::cua

namespace tavrin::cua {

Task<RecordingPreview> synthesize_preview(std::vector<RecordedAction> actions, std::string teaching_details,
                                          std::function<void(std::string)> progress, SynthesisServices services) {
  WorkflowAgentState context;
  if (progress) context.observer = [progress](const std::string& line) { progress(line); };
  auto running = synthesize_workflow(actions, std::move(teaching_details), context, services);
  SynthesisOutcome outcome = co_await std::move(running);
  co_return RecordingPreview{std::move(outcome.name), std::move(outcome.steps_text), std::move(outcome.workflow),
                             context.warnings()};
}

}  // namespace tavrin::cua
