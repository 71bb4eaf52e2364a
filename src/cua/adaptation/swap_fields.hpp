// The two field passes of a source swap. The copied fields (values read out of the old source) are read
// again from the new one with `fill_slots`, a careful second pass (`ask_for_help`) tries the ones it
// missed, and those still missing become instructions for the run-time agent. The judgment fields
// (values the user chose by reasoning about the source) are decided again with `judge_fields`, each
// ahead of time or left to the run-time agent with the decision as its best guess. Neither fails: a bad
// answer keeps the recorded values and says so to the observer.
//
//   std::size_t filled = co_await fill_copied_fields(context, workflow, pass, touched);
//   co_await judge_swapped_fields(context, workflow, pass, touched);
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {


struct FieldJudging {
  std::string from;         // the swap's old source, as the recording names it
  std::string document;     // the new source's text
  std::string source_name;  // the new source's display name
  std::string intent;       // the workflow's intent with its constraints; may be empty
  std::vector<std::string> options;  // the options the recorded pop-up lists offered
  std::set<std::size_t> claimed;     // steps the line-item rebuild of the same swap took over
};

struct FieldDecision {
  std::string value;  // trimmed, never empty
  bool contingent = false;
};
// One entry per field from the first tool call's `fills`: a 1-based `index` inside the list and a string
// `value` not blank once trimmed; a later entry for the same index wins.
std::vector<std::optional<FieldDecision>> read_field_decisions(const nlohmann::json& message, std::size_t fields);

// Adds every step it rewrites to `touched`; answers how many fields got a value from the new source.
Task<std::size_t> fill_copied_fields(const AdaptationContext& context, ReplayWorkflow& workflow, FieldJudging pass,
                                     std::set<std::size_t>& touched);
// Every document group filled from the swapped source, its rows read again from the new source with one
// `fill_group_rows` row fill and its typing steps replaced by steps typing the new rows (the touched
// steps behind them move along). A group whose steps cannot be found keeps them. Fails only when the
// steps to replace hold an edited step.
Task<Status> rebuild_document_groups(const AdaptationContext& context, ReplayWorkflow& workflow, const FieldJudging& pass,
                                     std::set<std::size_t>& touched);

// The line-item rows of a web form rebuilt from the new source with one `fill_web_line_items` row fill:
// recorded rows rewritten, rows the source lacks handed to the agent (the trim after the swap removes
// them), extra rows cloned from a recorded one. Answers the steps of every row it processed (the claimed
// set; empty without rows or without an answer), also added to `touched`, whose members behind inserted
// rows move with them. Fails only when a row span holds an edited step.
Task<Result<std::set<std::size_t>>> rebuild_web_line_items(const AdaptationContext& context, ReplayWorkflow& workflow,
                                                           const FieldJudging& pass, std::set<std::size_t>& touched);
// Adds every step it rewrites to `touched`.
Task<void> judge_swapped_fields(const AdaptationContext& context, ReplayWorkflow& workflow, FieldJudging judging,
                                std::set<std::size_t>& touched);

// The passes of one swap once its new source is read, in order: the up-front guard (nothing changes when a
// span a pass may rewrite holds an edited step: a group's rows, the line-item rows, a date picker), the
// document groups, the web line items (whose steps the later passes leave alone), the copied fields and
// the judgment fields. Answers the number of copied fields filled.
Task<Result<std::size_t>> apply_swap_passes(const AdaptationContext& context, ReplayWorkflow& workflow,
                                            FieldJudging pass, std::set<std::size_t>& touched);

}  // namespace tavrin::cua
