#include "cua/adaptation/swap_fields.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/adaptation/field_identity.hpp"
#include "cua/adaptation/judgment.hpp"
#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/date_pickers.hpp"
#include "cua/adaptation/document_rows.hpp"
#include "cua/adaptation/source_swaps.hpp"
#include "cua/adaptation/line_items.hpp"
#include "cua/adaptation/row_fill.hpp"
#include "cua/adaptation/row_transforms.hpp"
#include "cua/adaptation/slot_refill.hpp"
#include "cua/synth/model_calls.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;

constexpr std::string_view kJudgeSystem =
    "You re-make a user's judgment calls for a new document. Each field's value was CHOSEN by the user by reasoning "
    "about a source document \u2014 the value itself appears nowhere in it \u2014 and the document has now changed. You "
    "decide each field for the new document the way the user would, guided by their recorded choice and reasoning, "
    "and you also decide WHEN each judgment can be made: now, from the document alone, or only at run time when the "
    "live form is visible. You keep the recorded choice whenever it still fits; you never invent novel wording for "
    "what is usually one of a form's fixed options.";

constexpr std::string_view kSecondPassSystem =
    "You are the careful second pass. A quick extraction couldn't fill these fields from a new source document. A "
    "field may have missed because its value IS present but formatted differently — OR because this document "
    "simply has no such value (e.g. a line item a shorter receipt doesn't contain). Recover the ones that are really "
    "there; return NOTHING for the ones that aren't. You never invent, approximate, or borrow a value from another "
    "field, and you never return the old value. Omitting a genuinely-absent field is the correct answer, not a "
    "failure.";

constexpr std::string_view kWebRowsSystem =
    "You rebuild an itemized expense form's line items from a new receipt. Some columns are COPIED from the receipt "
    "(a description, an amount) and one column is REASONED (the expense account the item belongs to — receipts "
    "don't print it). You return one row per line item the receipt actually has, copying the copied columns verbatim "
    "(matching the recorded formatting) and choosing a sensible account for the reasoned column.";

constexpr std::string_view kDocumentRowsSystem =
    "You read every line item out of a new source document to rebuild an itemized table that was filled from a "
    "different source, matching the recorded table's columns and formatting and returning as many rows as the new "
    "source has.";

// A date picker's month and year lists are the picker's own business.
bool is_picker_part(const ReplayStep& step) {
  if (!step.selector || !step.selector->dom) return false;
  const std::string& css = step.selector->dom->css;
  return css.find("name=\"month\"") != std::string::npos || css.find("name=\"year\"") != std::string::npos;
}

// A recorded pick in a pop-up list keeps its option's text on the page element; a step made a slot may
// also carry it as typed text.
std::string recorded_choice(const ReplayStep& step) {
  if (step.typed_text && !step.typed_text->empty()) return *step.typed_text;
  return step.selector && step.selector->dom ? step.selector->dom->nearby_text.value_or("") : std::string();
}

std::string field_label(const ReplayStep& step) {
  if (step.slot && step.slot->role && !step.slot->role->empty()) return *step.slot->role;
  return field_label_from_hint(step.hint);
}

}  // namespace

Task<std::size_t> fill_copied_fields(const AdaptationContext& context, ReplayWorkflow& workflow, FieldJudging pass,
                                     std::set<std::size_t>& touched) {
  std::vector<std::size_t> candidates;
  std::set<std::size_t> taken;
  for (std::size_t i = 0; i < workflow.steps.size(); ++i) {
    const ReplayStep& step = workflow.steps[i];
    if (!step.instruction_edited && step.slot && step.slot->kind == "source" && step.slot->source &&
        source_names_match(*step.slot->source, pass.from) && !pass.claimed.contains(i)) {
      candidates.push_back(i);
      taken.insert(i);
    }
  }
  for (std::size_t i = 0; i < workflow.steps.size(); ++i) {
    const ReplayStep& step = workflow.steps[i];
    if (taken.contains(i) || pass.claimed.contains(i) || step.instruction_edited || step.action_type != "type" ||
        step.kind != StepKind::agent || is_conditional_instruction(step.hint) || is_picker_part(step)) {
      continue;
    }
    candidates.push_back(i);
  }
  if (candidates.empty()) co_return 0;

  std::vector<RefillField> fields;
  for (std::size_t i : candidates) fields.push_back({field_label(workflow.steps[i]), workflow.steps[i].typed_text.value_or("")});
  auto first_pass = refill_fields_from_source(context, pass.document, fields, pass.intent);
  const RefillResult fills = co_await std::move(first_pass);
  std::size_t filled = 0;
  std::vector<std::size_t> missed;
  for (std::size_t f = 0; f < candidates.size(); ++f) {
    if (f < fills.size() && fills[f]) {
      retype_step_value(workflow.steps[candidates[f]], *fills[f], pass.source_name, fields[f].role);
      touched.insert(candidates[f]);
      ++filled;
    } else {
      missed.push_back(f);
    }
  }
  if (missed.empty()) co_return filled;

  std::vector<RefillField> missing;
  for (std::size_t f : missed) missing.push_back(fields[f]);
  auto second_pass = request_slot_fills(context, refill_second_pass_prompt(pass.document, missing, pass.intent),
                                        "ask_for_help", std::string(kSecondPassSystem), missing.size());
  const RefillResult found = co_await std::move(second_pass);
  std::size_t recovered = 0;
  for (std::size_t m = 0; m < missed.size(); ++m) {
    const RefillField& field = missing[m];
    const std::size_t index = candidates[missed[m]];
    ReplayStep& step = workflow.steps[index];
    if (m < found.size() && found[m]) {
      retype_step_value(step, *found[m], pass.source_name, field.role);
      ++filled;
      ++recovered;
    } else if (field.role.find("description") != std::string::npos) {
      step.kind = StepKind::agent;
      step.promoted_from.reset();
      step.hint = "Determine the " + field.role + " from " + pass.source_name + " and enter it";
    } else if (line_item_field_role(field.role)) {
      std::string suffix;
      if (std::optional<std::uint64_t> row = first_unsigned_number(field.role)) {
        if (std::optional<std::string> description = recorded_item_description(workflow.steps, *row)) {
          suffix = " for the \"" + *description + "\" line item";
        }
      }
      step.promoted_from = step.kind;
      step.kind = StepKind::agent;
      step.hint = "Enter the " + field.role + suffix + ", read from " + pass.source_name;
      step.low_confidence = true;
    } else {
      step.hint = "Enter the " + field.role + " — kept the recorded value \"" + field.recorded_value +
                  "\" (couldn't re-derive it from " + pass.source_name + "); verify it fits";
      step.low_confidence = true;
    }
    touched.insert(index);
  }
  notify_agent_observer(context, "Ask-for-help recovered " + std::to_string(recovered) + "/" +
                                     std::to_string(missed.size()) + " field(s) the quick switch missed.");
  co_return filled;
}

Task<Status> rebuild_document_groups(const AdaptationContext& context, ReplayWorkflow& workflow, const FieldJudging& pass,
                                     std::set<std::size_t>& touched) {
  for (DocGroup& group : workflow.groups) {
    if (!group.source || !source_names_match(*group.source, pass.from)) continue;
    auto asking = request_group_rows(context, "fill_group_rows", std::string(kDocumentRowsSystem),
                                     line_item_refill_prompt(pass.document, group.field_roles, group.rows),
                                     group.field_roles.size(), std::nullopt);
    const GroupRows rows = co_await std::move(asking);
    if (rows.empty()) continue;
    const auto span = find_typing_run(workflow.steps, render_document_text(group.row_literals, group.separator, group.rows));
    const auto typing_in = [&](std::size_t first, std::size_t past) {
      return std::find_if(workflow.steps.begin() + static_cast<std::ptrdiff_t>(first),
                          workflow.steps.begin() + static_cast<std::ptrdiff_t>(past),
                          [](const ReplayStep& step) { return step.action_type == "type"; });
    };
    // Rows of empty cells are typed by key presses alone: no typing step to build the new rows from.
    if (!span || typing_in(span->first, span->second) == workflow.steps.begin() + static_cast<std::ptrdiff_t>(span->second)) {
      notify_agent_observer(context, "Couldn't locate the \"" + group.role + "\" rows in the steps to expand; "
                                     "refilling in place.");
      continue;
    }
    const auto [first, past] = *span;
    if (Status allowed = refuse_edited_steps(workflow.steps, first, past, "replace document rows"); !allowed) co_return allowed;
    auto typing = typing_in(first, past);
    std::vector<ReplayStep> built = document_row_steps(typing->app, typing->selector, group, pass.source_name, rows);
    const std::size_t count = built.size();
    workflow.steps.erase(workflow.steps.begin() + static_cast<std::ptrdiff_t>(first),
                         workflow.steps.begin() + static_cast<std::ptrdiff_t>(past));
    workflow.steps.insert(workflow.steps.begin() + static_cast<std::ptrdiff_t>(first),
                          std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    std::set<std::size_t> moved;
    // Members inside the replaced span are gone with it: the built steps stand for them.
    for (std::size_t i : touched) {
      if (i < first) moved.insert(i);
      if (i >= past) moved.insert(i - (past - first) + count);
    }
    for (std::size_t i = first; i < first + count; ++i) moved.insert(i);
    touched = std::move(moved);
    group.rows = rows;
    group.source = pass.source_name;
    notify_agent_observer(context, "Expanded \"" + group.role + "\" to " + std::to_string(rows.size()) + " row(s) (\"" +
                                       pass.from + "\" → " + pass.source_name + ").");
  }
  co_return Status{};
}

Task<Result<std::set<std::size_t>>> rebuild_web_line_items(const AdaptationContext& context, ReplayWorkflow& workflow,
                                                           const FieldJudging& pass, std::set<std::size_t>& touched) {
  std::vector<ReplayStep>& steps = workflow.steps;
  parametrize_line_item_steps(steps);
  const std::vector<LineItemRow> recorded = find_line_item_rows(steps);
  std::set<std::size_t> claimed;
  if (recorded.empty()) co_return claimed;
  std::size_t low = steps.size();
  std::size_t high = 0;
  for (const LineItemRow& row : recorded) {
    for (const RowCell& cell : row.cells) low = std::min(low, cell.step), high = std::max(high, cell.step);
    for (std::size_t click : row.clicks) low = std::min(low, click), high = std::max(high, click);
  }
  if (Status allowed = refuse_edited_steps(steps, low, high + 1, "rebuild line-item rows"); !allowed) {
    co_return fail(std::move(allowed.error()));
  }

  std::vector<std::string> columns;
  std::vector<bool> selection;
  for (const RowCell& cell : recorded.front().cells) {
    columns.push_back(cell.is_choice ? "selection" : line_item_field_role(cell.role).value_or("value"));
    selection.push_back(cell.is_choice);
  }
  std::vector<std::string> offered;
  std::vector<std::vector<std::string>> recorded_values;
  for (const LineItemRow& row : recorded) {
    std::vector<std::string> values;
    for (const RowCell& cell : row.cells) {
      values.push_back(cell.is_choice ? recorded_choice(steps[cell.step]) : steps[cell.step].typed_text.value_or(""));
      if (cell.is_choice && !values.back().empty() &&
          std::find(offered.begin(), offered.end(), values.back()) == offered.end()) {
        offered.push_back(values.back());
      }
    }
    recorded_values.push_back(std::move(values));
  }
  std::string prompt = repeating_table_refill_prompt(pass.document, columns, selection, offered, recorded_values) +
                       "\n\nWorkflow intent and constraints:\n" + pass.intent;
  auto asking = request_group_rows(context, "fill_web_line_items", std::string(kWebRowsSystem), std::move(prompt),
                                   columns.size(), std::string("high"));
  const GroupRows rows = co_await std::move(asking);
  if (rows.empty()) co_return claimed;

  const std::size_t rewritten = std::min(rows.size(), recorded.size());
  auto claim_row = [&claimed](const LineItemRow& row) {
    for (const RowCell& cell : row.cells) claimed.insert(cell.step);
    for (std::size_t click : row.clicks) claimed.insert(click);
  };
  for (std::size_t r = 0; r < rewritten; ++r) {
    const LineItemRow& row = recorded[r];
    for (std::size_t c = 0; c < rows[r].size() && c < row.cells.size(); ++c) {
      const std::string& value = rows[r][c];
      ReplayStep& step = steps[row.cells[c].step];
      if (row.cells[c].is_choice) {
        if (step.selector && step.selector->dom) step.selector->dom->nearby_text = value;
        step.kind = StepKind::deterministic;
        step.promoted_from.reset();
        step.slot = SlotMeta{.kind = "derived", .role = "line item selection", .source = pass.source_name};
        step.hint = "Choose the value for this item (" + value + ")";
        step.low_confidence = true;
      } else {
        retype_step_value(step, value, pass.source_name,
                          "line item " + line_item_field_role(row.cells[c].role).value_or("value"));
      }
    }
    claim_row(row);
  }
  for (std::size_t r = rewritten; r < recorded.size(); ++r) {
    ReplayStep& first = steps[recorded[r].cells.front().step];
    first.kind = StepKind::agent;
    first.hint = "extra recorded row — the new source has no entry here";
    claim_row(recorded[r]);
  }
  if (rows.size() > recorded.size()) {
    const std::size_t before = steps.size();
    auto cloned = clone_line_item_rows(steps, recorded, rows, pass.source_name);
    if (!cloned) co_return fail(std::move(cloned.error()));
    const auto [at, added] = *cloned;
    if (added > 0) {
      // The touched steps behind the new rows move with them.
      const std::size_t inserted = steps.size() - before;
      std::set<std::size_t> moved;
      for (std::size_t i : touched) moved.insert(i >= at ? i + inserted : i);
      touched = std::move(moved);
      notify_agent_observer(context, "Added " + std::to_string(added) + " row(s) — " + pass.source_name +
                                         " has more entries than the recording.");
    } else {
      notify_agent_observer(context, pass.source_name + " has " + std::to_string(rows.size()) +
                                         " row(s) but the recording has " + std::to_string(recorded.size()) +
                                         " row(s); the extra one(s) could not be added (no repeatable row template).");
    }
  }
  notify_agent_observer(context, "Re-derived " + std::to_string(rewritten) + " row(s) from " + pass.source_name +
                                     " (copied columns copied, reasoned columns chosen).");
  touched.insert(claimed.begin(), claimed.end());
  co_return claimed;
}

std::vector<std::optional<FieldDecision>> read_field_decisions(const json& message, std::size_t fields) {
  std::vector<std::optional<FieldDecision>> decisions(fields);
  const std::optional<json> arguments = first_call_arguments(message);
  if (!arguments || !arguments->is_object()) return decisions;
  auto fills = arguments->find("fills");
  if (fills == arguments->end() || !fills->is_array()) return decisions;
  for (const json& fill : *fills) {
    if (!fill.is_object()) continue;
    auto index = fill.find("index");
    if (index == fill.end() || !index->is_number_integer() || index->get<std::int64_t>() < 1) continue;
    const auto position = static_cast<std::size_t>(index->get<std::int64_t>() - 1);
    if (position >= fields) continue;
    auto value = fill.find("value");
    if (value == fill.end() || !value->is_string()) continue;
    std::string decided(trim_unicode_space(value->get_ref<const std::string&>()));
    if (decided.empty()) continue;
    auto contingent = fill.find("contingent");
    decisions[position] = FieldDecision{std::move(decided),
                                        contingent != fill.end() && contingent->is_boolean() && contingent->get<bool>()};
  }
  return decisions;
}

Task<void> judge_swapped_fields(const AdaptationContext& context, ReplayWorkflow& workflow, FieldJudging judging,
                                std::set<std::size_t>& touched) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < workflow.steps.size(); ++i) {
    const ReplayStep& step = workflow.steps[i];
    if (judging.claimed.contains(i) || step.instruction_edited || !step.slot || step.slot->kind != "judgment" ||
        !step.slot->source || !source_names_match(*step.slot->source, judging.from)) {
      continue;
    }
    candidates.push_back(i);
  }
  if (candidates.empty()) co_return;

  std::vector<JudgmentField> fields;
  for (std::size_t i : candidates) {
    const ReplayStep& step = workflow.steps[i];
    fields.push_back({field_label(step), step.typed_text.value_or(""), step.rationale.value_or("")});
  }
  HarnessTranscript transcript = new_transcript("judge_fields", std::string(kJudgeSystem));
  append_user_message(transcript, judge_prompt(judging.document, fields, judging.intent, judging.options));
  const std::size_t count = fields.size();
  std::vector<std::optional<FieldDecision>> decisions(count);
  ToolCallValidator accept = [&decisions, count](const json& message) -> Result<json> {
    if (!has_tool_calls(message)) {
      return fail(std::string("no judge_fields call in the response \u2014 call judge_fields with one decision per "
                              "field (omit a field only if you cannot decide it at all)"));
    }
    decisions = read_field_decisions(message, count);
    return message;
  };
  auto asking = request_tool_call_or_keep(context, transcript, judge_fields_tool(), "judge_fields", std::move(accept),
                                          "Judgment call did not return usable decisions",
                                          "keeping the recorded choices.");
  if (!co_await std::move(asking)) co_return;

  std::size_t ahead = 0;
  std::size_t contingent = 0;
  for (std::size_t f = 0; f < count; ++f) {
    if (!decisions[f]) continue;
    const FieldDecision& decision = *decisions[f];
    const JudgmentField& field = fields[f];
    ReplayStep& step = workflow.steps[candidates[f]];
    if (decision.contingent) {
      step.promoted_from = step.kind;
      step.kind = StepKind::agent;
      step.hint = "Choose the " + field.role + " for " + judging.source_name +
                  " the way the user would \u2014 the right choice depends on what the form currently offers, so decide "
                  "from the live options." +
                  (field.reasoning.empty() ? std::string() : " The user's reasoning: " + field.reasoning + ".") +
                  (field.recorded_choice.empty()
                       ? std::string()
                       : " The recording chose \"" + field.recorded_choice + "\" for the original document.") +
                  " Ahead-of-time best guess: \"" + decision.value + "\"; pick the matching option.";
      ++contingent;
    } else if (step.action_type == "type") {
      retype_step_value(step, decision.value, judging.source_name, field.role);
      step.hint = "Type the " + field.role + " (judged from " + judging.source_name + ")";
      ++ahead;
    } else {
      if (step.selector && step.selector->dom) step.selector->dom->nearby_text = decision.value;
      step.typed_text = decision.value;
      step.kind = StepKind::parametric;
      step.promoted_from.reset();
      if (step.slot) step.slot->source = judging.source_name;
      step.hint = "Pick the " + field.role + ": " + decision.value + " (judged from " + judging.source_name + ")";
      step.low_confidence = true;
      ++ahead;
    }
    touched.insert(candidates[f]);
  }
  if (ahead + contingent > 0) {
    notify_agent_observer(context, "Re-judged " + std::to_string(ahead + contingent) + " field(s) for " +
                                       judging.source_name + ": " + std::to_string(ahead) +
                                       " decided ahead of time (deterministic), " + std::to_string(contingent) +
                                       " left to the run-time agent.");
  }
}

Task<Result<std::size_t>> apply_swap_passes(const AdaptationContext& context, ReplayWorkflow& workflow,
                                            FieldJudging pass, std::set<std::size_t>& touched) {
  if (Status allowed = check_source_swap_edits(workflow, pass.from); !allowed) co_return fail(std::move(allowed.error()));
  auto grouping = rebuild_document_groups(context, workflow, pass, touched);
  Status rebuilt = co_await std::move(grouping);
  if (!rebuilt) co_return fail(std::move(rebuilt.error()));
  auto rowing = rebuild_web_line_items(context, workflow, pass, touched);
  Result<std::set<std::size_t>> claimed = co_await std::move(rowing);
  if (!claimed) co_return fail(std::move(claimed.error()));
  pass.claimed = std::move(*claimed);
  auto filling = fill_copied_fields(context, workflow, pass, touched);
  const std::size_t filled = co_await std::move(filling);
  pass.options = list_choice_texts(workflow.steps);
  auto judging = judge_swapped_fields(context, workflow, std::move(pass), touched);
  co_await std::move(judging);
  co_return filled;
}

}  // namespace tavrin::cua
