#include "cua/editing.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "cua/adaptation/date_pickers.hpp"
#include "cua/library/workflow_folders.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/recording_draft/publish.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/selector_strength.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"

namespace tavrin::cua {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kQuotedInstructionCharacters = 80;

bool in_loop(const ReplayWorkflow& workflow, std::size_t k) {
  return std::any_of(workflow.rerod.begin(), workflow.rerod.end(),
                     [k](const WorkflowLoop& loop) { return loop.start <= k && k < loop.end; });
}

bool in_span(const std::vector<StepSpan>& spans, std::size_t k) {
  return std::any_of(spans.begin(), spans.end(), [k](const StepSpan& span) { return span.start <= k && k < span.end; });
}

// A neighbour that repeats this step's instruction: one recorded instruction spread over several steps.
bool shares_recorded_instruction(const std::vector<ReplayStep>& steps, std::size_t k) {
  auto same = [&](std::size_t other) {
    const ReplayStep& neighbour = steps[other];
    return neighbour.hint == steps[k].hint && !neighbour.instruction_edited && !is_document_typing_step(neighbour);
  };
  return (k > 0 && same(k - 1)) || (k + 1 < steps.size() && same(k + 1));
}

void apply_edit(ReplayStep& step, std::string instruction) {
  step.hint = std::move(instruction);
  if (step.kind != StepKind::agent) {
    step.promoted_from = step.kind;
    step.kind = StepKind::agent;
  }
  step.hint_edited = true;
  step.instruction_edited = true;
  step.typed_text.reset();
  step.key_name.reset();
  step.submit.reset();
  step.template_text.reset();
  step.rationale.reset();
  step.slot.reset();
  step.low_confidence = false;
  if (step.guard) {
    step.guard->expected_effect.reset();
    step.guard->expected_effect_diff.reset();
    step.guard->locator.reset();
    step.guard->fragile = false;
  }
}

// Applies `edit` to the saved workflow and saves it, reading and writing in one turn so that an edit saved
// meanwhile is never undone; answers what was saved. `missing` when there is none to edit; a refusal of
// `edit` leaves the file as it was.
Result<ReplayWorkflow> edit_saved(const StepEditServices& services, std::string_view name, std::string_view missing,
                                  const std::function<Status(ReplayWorkflow&)>& edit) {
  if (!services.rewrite) return fail("this workflow can't be saved here");
  std::optional<Error> refused;
  std::optional<ReplayWorkflow> saved;
  TAVRIN_ASSIGN_OR_RETURN(
      bool written, services.rewrite(name, [&](ReplayWorkflow workflow) -> std::optional<ReplayWorkflow> {
        if (Status edited = edit(workflow); !edited) {
          refused = std::move(edited.error());
          return std::nullopt;
        }
        saved = workflow;
        return workflow;
      }));
  if (refused) return std::unexpected(std::move(*refused));
  if (!written || !saved) return fail(std::string(missing));
  return std::move(*saved);
}

void replace_placeholder(std::string& text, std::string_view placeholder, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + placeholder.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

Result<StepInstructionEdit> step_instruction_edit_from_json(const nlohmann::ordered_json& value) {
  static constexpr RecordField<StepInstructionEdit> kFields[] = {
      {"index", true, [](const RecordJson& v, StepInstructionEdit& r) { return read_into(v, r.index); }},
      {"instruction", true, [](const RecordJson& v, StepInstructionEdit& r) { return read_into(v, r.instruction); }},
  };
  return read_new_record(value, "struct StepInstructionEdit", kFields);
}

std::string normalize_instruction(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(text, at, length);
    if (c && is_unicode_white_space(*c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(at, length));
    }
    at += std::max<std::size_t>(length, 1);
  }
  return out;
}

bool is_document_typing_step(const ReplayStep& step) {
  if (step.action_type != "type" || !step.selector || !step.selector->role) return false;
  const std::string_view role = trim_unicode_space(*step.selector->role);
  return role == "TextArea" || role == "Document" || role == "WebArea";
}

bool is_field_advance_key(const ReplayStep& step) {
  if (step.action_type != "key_press" || !step.key_name) return false;
  const std::string key = ascii_lower(*step.key_name);
  return key == "tab" || key == "enter" || key == "return";
}

std::string quote_step_instruction(const ReplayStep& step) {
  const std::string text = normalize_instruction(step.hint);
  std::size_t characters = 0;
  std::size_t cut = text.size();
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters == kQuotedInstructionCharacters) {
      cut = at;
      break;
    }
    ++characters;
  }
  if (cut < text.size()) return "\"" + text.substr(0, cut) + "…\"";
  return "\"" + text + "\"";
}

std::vector<std::optional<std::string>> step_editability(const ReplayWorkflow& workflow,
                                                         const std::vector<StepSpan>& adaptation_spans) {
  std::vector<std::optional<std::string>> reasons;
  const std::vector<ReplayStep>& steps = workflow.steps;
  const ReplayStep* document = nullptr;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const ReplayStep& step = steps[k];
    const bool continues = document != nullptr && document->app == step.app &&
                           (is_field_advance_key(step) || (step.action_type == "type" && step.selector == document->selector));
    if (step.action_type == "clear_document" || is_document_typing_step(step)) {
      document = &step;
    } else if (!continues) {
      document = nullptr;
    }

    const bool acting = step.action_type == "type" || step.action_type == "key_press" || step.action_type == "click";
    if (!workflow.required_variables.empty()) {
      reasons.emplace_back("Fill in this workflow's required inputs before editing instructions.");
    } else if (!acting) {
      reasons.emplace_back("Instruction editing currently supports clicks, typing, and key presses.");
    } else if (document != nullptr) {
      reasons.emplace_back("Composed document steps cannot be edited individually yet.");
    } else if (step.slot) {
      reasons.emplace_back("Source-derived and computed steps cannot be edited yet.");
    } else if (step.template_text || step.kind == StepKind::dynamic) {
      reasons.emplace_back("Dynamic values and templates cannot be edited yet.");
    } else if (in_loop(workflow, k)) {
      reasons.emplace_back("Steps inside a repeating group cannot be edited yet.");
    } else if (step.instruction_edited) {
      reasons.emplace_back(std::nullopt);
    } else if (in_span(adaptation_spans, k)) {
      reasons.emplace_back(
          "Line-item rows and date pickers are rebuilt from each new source document, so their steps cannot be "
          "edited yet.");
    } else if (shares_recorded_instruction(steps, k)) {
      reasons.emplace_back("This instruction contains several recorded actions and cannot be edited yet.");
    } else {
      reasons.emplace_back(std::nullopt);
    }
  }
  return reasons;
}

Result<ReplayWorkflow> apply_instruction_edits(ReplayWorkflow workflow, const std::vector<StepInstructionEdit>& edits,
                                               const std::vector<StepSpan>& adaptation_spans) {
  if (edits.empty()) return fail("Add at least one instruction edit before saving.");
  const auto reasons = step_editability(workflow, adaptation_spans);
  std::set<std::uint64_t> named;
  for (const StepInstructionEdit& edit : edits) {
    if (edit.index >= workflow.steps.size()) {
      return fail("A step in this draft no longer exists. Reload the workflow and edit it again.");
    }
    if (!named.insert(edit.index).second) return fail("The draft contains duplicate step edits.");
    const ReplayStep& step = workflow.steps[edit.index];
    if (reasons[edit.index]) return fail(quote_step_instruction(step) + ": " + *reasons[edit.index]);
    const std::string instruction = normalize_instruction(edit.instruction);
    if (instruction.empty() || instruction == normalize_instruction(step.hint)) {
      return fail("Enter a changed, nonempty instruction for " + quote_step_instruction(step) + ".");
    }
  }
  for (const StepInstructionEdit& edit : edits) {
    apply_edit(workflow.steps[edit.index], normalize_instruction(edit.instruction));
  }
  return workflow;
}

Result<std::string> fork_with_instruction_edits(const StepEditServices& services, std::string_view name,
                                                std::string_view expected_revision, std::string_view title,
                                                const std::vector<StepInstructionEdit>& edits) {
  if (!services.load || !services.save) return fail("This workflow has no editable replay track.");
  TAVRIN_ASSIGN_OR_RETURN(std::optional<RevisedWorkflow> loaded, services.load(name));
  if (!loaded) return fail("This workflow has no editable replay track.");
  if (loaded->revision != expected_revision) {
    return fail("This workflow changed while you were editing. Reload it and review your changes before saving.");
  }
  const std::vector<StepSpan> spans =
      services.adaptation_spans ? services.adaptation_spans(loaded->workflow.steps) : std::vector<StepSpan>{};
  TAVRIN_ASSIGN_OR_RETURN(ReplayWorkflow edited, apply_instruction_edits(std::move(loaded->workflow), edits, spans));
  return services.save(std::move(edited), title, name);
}

nlohmann::ordered_json editable_workflow_view(const ReplayWorkflow& workflow, std::string_view revision,
                                              const std::vector<std::optional<std::string>>& editability) {
  RecordJson view = RecordJson::object();
  append_workflow_members(view, workflow);
  view["revision"] = std::string(revision);
  RecordJson reasons = RecordJson::array();
  for (const auto& reason : editability) reasons.push_back(reason ? RecordJson(*reason) : RecordJson(nullptr));
  view["stepEditability"] = std::move(reasons);
  return view;
}

namespace {

nlohmann::ordered_json view_with_revision(const ReplayWorkflow& workflow, const StepEditServices& services,
                                          std::string_view revision) {
  const std::vector<StepSpan> spans =
      services.adaptation_spans ? services.adaptation_spans(workflow.steps) : std::vector<StepSpan>{};
  const auto editability = step_editability(workflow, spans);
  ReplayWorkflow shown = workflow;
  for (ReplayStep& step : shown.steps) step.low_confidence = step_is_low_confidence(step);
  return editable_workflow_view(shown, revision, editability);
}

}  // namespace

Result<nlohmann::ordered_json> editable_workflow_view(const ReplayWorkflow& workflow,
                                                      const StepEditServices& services, std::string_view name) {
  // The revision a fork or an edit is checked against is the digest of the stored file's bytes: a file
  // written by hand or by an import need not read back byte for byte as this program writes it.
  std::string revision;
  if (services.load) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<RevisedWorkflow> stored, services.load(name));
    if (stored) revision = std::move(stored->revision);
  }
  if (revision.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(revision, workflow_content_digest(workflow));
  }
  return view_with_revision(workflow, services, revision);
}

Result<nlohmann::ordered_json> saved_workflow_view(const ReplayWorkflow& workflow, const StepEditServices& services) {
  // The digest of the text the save wrote, not a second read of the file, which another process may have
  // replaced since.
  TAVRIN_ASSIGN_OR_RETURN(std::string revision, workflow_content_digest(workflow));
  return view_with_revision(workflow, services, revision);
}

Result<nlohmann::ordered_json> set_step_hint(const StepEditServices& services, std::string_view name,
                                             std::uint64_t index, std::string_view hint) {
  TAVRIN_ASSIGN_OR_RETURN(
      ReplayWorkflow workflow,
      edit_saved(services, name, "this workflow has no editable steps (no sidecar)", [&](ReplayWorkflow& workflow) -> Status {
        const std::string_view trimmed = trim_unicode_space(hint);
        if (trimmed.empty()) return fail("the description can't be empty");
        if (index >= workflow.steps.size()) return fail("step " + std::to_string(index) + " is out of range");
        ReplayStep& step = workflow.steps[index];
        if (step.instruction_edited) return fail("Use Edit instruction to change an edited computer-use step.");
        step.hint = std::string(trimmed);
        step.hint_edited = true;
        return {};
      }));
  return saved_workflow_view(workflow, services);
}

Result<nlohmann::ordered_json> set_step_agent_mode(const StepEditServices& services, std::string_view name,
                                                   const std::vector<std::uint64_t>& indices, bool promote) {
  auto hand_over = [&](ReplayWorkflow& workflow) -> Status {
    std::vector<ReplayStep>& steps = workflow.steps;
    std::vector<std::size_t> named;
    for (std::uint64_t index : indices) {
      if (index < steps.size()) named.push_back(static_cast<std::size_t>(index));
    }
    if (promote) {
      for (std::size_t k : named) {
        ReplayStep& step = steps[k];
        if (step.action_type == "clear_document" || step.kind == StepKind::agent) continue;
        step.promoted_from = step.kind;
        step.kind = StepKind::agent;
      }
      return {};
    }
    if (std::any_of(named.begin(), named.end(), [&](std::size_t k) { return steps[k].instruction_edited; })) {
      return fail("Edited instructions use computer use. Open the original workflow to restore recorded behavior.");
    }
    for (std::size_t k : named) {
      ReplayStep& step = steps[k];
      if (step.promoted_from) step.kind = *step.promoted_from;
      step.promoted_from.reset();
    }
    return {};
  };
  TAVRIN_ASSIGN_OR_RETURN(ReplayWorkflow workflow,
                          edit_saved(services, name, "this workflow has no replay track to edit", hand_over));
  return saved_workflow_view(workflow, services);
}

std::string numbered_step_hints(const std::vector<ReplayStep>& steps) {
  std::string text;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(i + 1) + ". " + steps[i].hint;
  }
  return text;
}

Result<ReplayWorkflow> apply_workflow_variable_fills(const StepEditServices& services, std::string_view name,
                                                     const std::map<std::string, std::string>& values) {
  auto fill = [&](ReplayWorkflow& workflow) -> Status {
    std::set<std::string> filled;
    for (const RequiredVariable& variable : workflow.required_variables) {
      auto given = values.find(variable.key);
      if (given == values.end()) continue;
      const std::string_view value = trim_unicode_space(given->second);
      if (value.empty()) continue;
      if (variable.step_index < workflow.steps.size()) {
        ReplayStep& target = workflow.steps[variable.step_index];
        target.typed_text = std::string(value);
        target.kind = variable.original_kind;
      }
      const std::string placeholder = "{" + variable.key + "}";
      for (ReplayStep& step : workflow.steps) {
        replace_placeholder(step.hint, placeholder, value);
        if (step.template_text) replace_placeholder(*step.template_text, placeholder, value);
      }
      filled.insert(variable.key);
    }
    std::erase_if(workflow.required_variables,
                  [&](const RequiredVariable& variable) { return filled.contains(variable.key); });
    return {};
  };
  TAVRIN_ASSIGN_OR_RETURN(ReplayWorkflow workflow,
                          edit_saved(services, name, "this workflow has no replay track to fill in", fill));
  if (!services.write_steps) return fail("this workflow's step list can't be written here");
  TAVRIN_RETURN_IF_ERROR(services.write_steps(name, numbered_step_hints(workflow.steps)));
  return workflow;
}

StepEditServices default_step_edit_services() {
  StepEditServices services;
  services.load = [](std::string_view name) { return load_revised_workflow(name); };
  services.save = [](ReplayWorkflow edited, std::string_view title, std::string_view source) {
    return library::save_workflow_copy(std::move(edited), title, source);
  };
  services.adaptation_spans = [](const std::vector<ReplayStep>& steps) { return adaptation_spans(steps); };
  services.rewrite = [](std::string_view name,
                         const std::function<std::optional<ReplayWorkflow>(ReplayWorkflow)>& change) -> Result<bool> {
    return rewrite_workflow(name, [&](const std::string& stored) -> std::optional<nlohmann::ordered_json> {
      std::optional<ReplayWorkflow> saved = library::parse_library_workflow(name, stored);
      if (!saved) return std::nullopt;  // unreadable, as the library's reader takes it: none to edit
      std::optional<ReplayWorkflow> changed = change(std::move(*saved));
      if (!changed) return std::nullopt;
      return to_json(*changed);
    });
  };
  services.write_steps = [](std::string_view name, std::string_view steps) -> Status {
    TAVRIN_RETURN_IF_ERROR(write_workflow_steps_text(name, steps));
    return {};
  };
  return services;
}

Result<std::optional<RevisedWorkflow>> load_revised_workflow(std::string_view name) {
  // The library's one reader, so that the editor and the editable view agree on what is stored and an
  // unparseable file is reported as everywhere else.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<library::LoadedWorkflow> loaded, library::load_library_workflow(name));
  if (!loaded) return std::optional<RevisedWorkflow>{};
  return std::optional<RevisedWorkflow>(RevisedWorkflow{std::move(loaded->workflow), std::move(loaded->digest)});
}

}  // namespace tavrin::cua
