// Editing a saved workflow's steps from the workflow editor. Rewriting the instructions of single steps in
// plain words saves the edited copy as a new workflow (a fork); the workflow it came from stays as it was.
// Which steps may be edited, and for every other step the reason shown, is the `stepEditability` list of
// the editable view; an edited step becomes an agent step that follows the new instruction, without the
// recorded details that no longer match it. A step's description, its hand-over to the step agent and the
// workflow's required variables are changed in place; those edits answer the editable view of what was
// saved, so the editor always shows what is on disk.
//
//   auto name = fork_with_instruction_edits(services, "note-sum", revision, "Note the sum", edits);
//   auto view = set_step_hint(services, "note-sum", 0, "Press seven");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

struct StepInstructionEdit {
  std::uint64_t index = 0;
  std::string instruction{};
};
[[nodiscard]] Result<StepInstructionEdit> step_instruction_edit_from_json(const nlohmann::ordered_json& value);

// A 0-based, end-exclusive range of steps that adaptation rebuilds from each new source document.
struct StepSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string description{};
};

// A saved workflow with its revision: the SHA-256 of workflow.json's bytes, lower-case hex.
struct RevisedWorkflow {
  ReplayWorkflow workflow{};
  std::string revision{};
};

struct StepEditServices {
  // The saved workflow by name: none when workflow.json is missing or unreadable.
  std::function<Result<std::optional<RevisedWorkflow>>(std::string_view name)> load{};
  // Saves the edited copy as a new workflow named after the title; answers its name.
  std::function<Result<std::string>(ReplayWorkflow edited, std::string_view title, std::string_view source_name)> save{};
  // The steps that adaptation rebuilds; none when empty.
  std::function<std::vector<StepSpan>(const std::vector<ReplayStep>& steps)> adaptation_spans{};
  // One read-modify-write of the workflow's own workflow.json (temporary file and rename), in turn with
  // every other rewrite of its files: `change` gets the saved workflow and answers the one to save over it,
  // or none to leave it. False when nothing was written: none is saved (or it is unreadable), or `change`
  // answered none.
  std::function<Result<bool>(std::string_view name,
                             const std::function<std::optional<ReplayWorkflow>(ReplayWorkflow saved)>& change)>
      rewrite{};
  // Rewrites the workflow's human-readable step list.
  std::function<Status(std::string_view name, std::string_view steps)> write_steps{};
};

// The workflow library of the signed-in profile, with the spans adaptation rebuilds (line-item rows, date pickers).
StepEditServices default_step_edit_services();

// Every run of white space one space, none at either end.
std::string normalize_instruction(std::string_view text);
// A "type" step with a selector whose role, trimmed, is "TextArea", "Document" or "WebArea".
bool is_document_typing_step(const ReplayStep& step);
// A "key_press" of tab, enter or return (any case).
bool is_field_advance_key(const ReplayStep& step);
// The hint with its white space collapsed, in double quotes; over 80 characters, the first 80 and "…".
std::string quote_step_instruction(const ReplayStep& step);

// One entry per step: none when the step's instruction can be edited, else the reason shown.
std::vector<std::optional<std::string>> step_editability(const ReplayWorkflow& workflow,
                                                         const std::vector<StepSpan>& adaptation_spans);

// The workflow with the edits applied, or the first edit's failure and no change.
[[nodiscard]] Result<ReplayWorkflow> apply_instruction_edits(ReplayWorkflow workflow,
                                                             const std::vector<StepInstructionEdit>& edits,
                                                             const std::vector<StepSpan>& adaptation_spans);

// Loads, checks the revision, applies and saves the fork; answers the new workflow's name.
[[nodiscard]] Result<std::string> fork_with_instruction_edits(const StepEditServices& services, std::string_view name,
                                                              std::string_view expected_revision, std::string_view title,
                                                              const std::vector<StepInstructionEdit>& edits);

// The workflow's members followed by `revision` and `stepEditability`.
nlohmann::ordered_json editable_workflow_view(const ReplayWorkflow& workflow, std::string_view revision,
                                              const std::vector<std::optional<std::string>>& editability);

// The saved workflow's view: `revision` the SHA-256 of the stored `name`'s workflow.json bytes (as
// `services.load` answers it; the content digest when nothing is stored), `stepEditability` its editability
// and every step's `lowConfidence` recomputed (in the view only).
[[nodiscard]] Result<nlohmann::ordered_json> editable_workflow_view(const ReplayWorkflow& workflow,
                                                                    const StepEditServices& services,
                                                                    std::string_view name);

// The view of a workflow an edit has just saved: `revision` the digest of its pretty text, which is what the
// save wrote; `stepEditability` and the recomputed `lowConfidence` as above.
[[nodiscard]] Result<nlohmann::ordered_json> saved_workflow_view(const ReplayWorkflow& workflow,
                                                                 const StepEditServices& services);

// Stores the trimmed description as the step's hint and marks it edited; answers the saved view.
[[nodiscard]] Result<nlohmann::ordered_json> set_step_hint(const StepEditServices& services, std::string_view name,
                                                           std::uint64_t index, std::string_view hint);
// Hands the named steps to the step agent (`promote`) or gives them back their recorded kind; indices out
// of range are ignored. Answers the saved view.
[[nodiscard]] Result<nlohmann::ordered_json> set_step_agent_mode(const StepEditServices& services,
                                                                 std::string_view name,
                                                                 const std::vector<std::uint64_t>& indices,
                                                                 bool promote);
// Writes each filled required variable into its step and its placeholder "{key}" into every hint and
// template, drops the filled variables, saves the workflow and its step list; answers the workflow saved.
[[nodiscard]] Result<ReplayWorkflow> apply_workflow_variable_fills(const StepEditServices& services,
                                                                   std::string_view name,
                                                                   const std::map<std::string, std::string>& values);
// "1. <hint>" per step, joined with line breaks.
std::string numbered_step_hints(const std::vector<ReplayStep>& steps);

// The library's side: workflow.json of a valid name read as a ReplayWorkflow with its revision (none when
// missing or unreadable). Edited copies are saved as the library saves every copy (save_workflow_copy).
[[nodiscard]] Result<std::optional<RevisedWorkflow>> load_revised_workflow(std::string_view name);

}  // namespace tavrin::cua
