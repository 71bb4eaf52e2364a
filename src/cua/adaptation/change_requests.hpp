// A user's change request applied to one replay: the `reclassify_steps` tool the model answers with, the
// guard that keeps steps with an edited instruction exactly as written, and the transformation that
// adjusts, removes and inserts steps (source swaps are the driver's, done before; the steps they refilled
// count as adjusted).
//
//   TAVRIN_ASSIGN_OR_RETURN(StepChangeOutcome changed,
//                           apply_step_changes(workflow, arguments, request, refilled_positions));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

nlohmann::json reclassify_steps_tool_definition();

// No text: deterministic; else lowered ASCII compared whole: agent, dynamic, parametric or flexible,
// anything else deterministic.
StepKind parse_step_kind(std::optional<std::string_view> text);

// Refuses at the first step of [from, to) with an edited instruction; `what` is the caller's verb phrase.
[[nodiscard]] Status refuse_edited_steps(const std::vector<ReplayStep>& steps, std::size_t from, std::size_t to,
                                         std::string_view what);

// A web `attach` step, or a web `type` step into a file input.
bool is_file_upload_step(const ReplayStep& step);

// (whether the `adjustments` element would change a step with an edited instruction, its position).
std::pair<bool, std::size_t> adjustment_changes_edited_step(const std::vector<ReplayStep>& steps,
                                                            const nlohmann::json& adjustment);

enum class StepChangeStatus { kept, adjusted, removed };
struct StepStatusRecord {
  std::string hint;
  std::size_t position = 0;
  StepChangeStatus status = StepChangeStatus::kept;
  StepKind kind = StepKind::deterministic;
};
struct InsertedStepRecord {
  std::string hint;
  std::int64_t after_position = -1;
  StepKind kind = StepKind::agent;
};
struct StepChangeOutcome {
  std::vector<std::string> notes;
  std::vector<StepStatusRecord> step_statuses;  // one per step before the change
  std::vector<InsertedStepRecord> inserted_steps;
  std::uint64_t adjusted_count = 0;
  std::uint64_t removed_count = 0;
  std::uint64_t inserted_count = 0;
};

// `arguments` are the `reclassify_steps` arguments; a refusal leaves the workflow untouched.
[[nodiscard]] Result<StepChangeOutcome> apply_step_changes(ReplayWorkflow& workflow, const nlohmann::json& arguments,
                                                           std::string_view request,
                                                           const std::set<std::size_t>& refilled_positions);

// "Re-classified for the change: {a} adjusted, {r} removed, {i} added; the rest replay as recorded."
std::string step_change_summary(const StepChangeOutcome& outcome);

}  // namespace tavrin::cua
