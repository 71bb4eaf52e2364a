#include "cua/workflow_model.hpp"

#include <span>

#include "cua/recorded_action_json.hpp"

namespace tavrin::cua {
namespace {

using Json = RecordJson;

template <class T>
Json json_list(const std::vector<T>& values) {
  Json out = Json::array();
  for (const T& value : values) out.push_back(to_json(value));
  return out;
}

Status read_kind(const Json& value, StepKind& out) {
  TAVRIN_ASSIGN_OR_RETURN(out, step_kind_from_json(value));
  return {};
}

Status read_optional_kind(const Json& value, std::optional<StepKind>& out) {
  return read_optional_record(value, out, step_kind_from_json);
}

Status read_rows(const Json& value, std::vector<std::vector<std::string>>& out) {
  if (!value.is_array()) return std::unexpected(wrong_json_type(value, "a sequence"));
  out.clear();
  for (const Json& row : value) TAVRIN_RETURN_IF_ERROR(read_into(row, out.emplace_back()));
  return {};
}

// A map member: a path given twice keeps its last value.
template <class T, class Read>
Status read_map(const Json& value, std::map<std::string, T>& out, Read read) {
  if (!value.is_object()) return std::unexpected(wrong_json_type(value, "a map"));
  out.clear();
  for (auto it = value.begin(); it != value.end(); ++it) {
    T entry{};
    TAVRIN_RETURN_IF_ERROR(read(it.value(), entry));
    out[it.key()] = std::move(entry);
  }
  return {};
}

constexpr RecordField<StepGuard> kGuardFields[] = {
    {"expectedEffect", false, [](const Json& v, StepGuard& r) { return read_into(v, r.expected_effect); }},
    {"expectedEffectDiff", false, [](const Json& v, StepGuard& r) { return read_into(v, r.expected_effect_diff); }},
    {"precondition", false, [](const Json& v, StepGuard& r) { return read_into(v, r.precondition); }},
    {"locator", false, [](const Json& v, StepGuard& r) { return read_into(v, r.locator); }},
    {"fragile", false, [](const Json& v, StepGuard& r) { return read_into(v, r.fragile); }},
};

constexpr RecordField<SlotMeta> kSlotFields[] = {
    {"kind", true, [](const Json& v, SlotMeta& r) { return read_into(v, r.kind); }},
    {"role", false, [](const Json& v, SlotMeta& r) { return read_into(v, r.role); }},
    {"source", false, [](const Json& v, SlotMeta& r) { return read_into(v, r.source); }},
};

constexpr RecordField<ReplayStep> kStepFields[] = {
    {"actionType", true, [](const Json& v, ReplayStep& r) { return read_into(v, r.action_type); }},
    {"app", true, [](const Json& v, ReplayStep& r) { return read_into(v, r.app); }},
    {"selector", false,
     [](const Json& v, ReplayStep& r) { return read_optional_record(v, r.selector, element_selector_from_json); }},
    {"typedText", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.typed_text); }},
    {"submit", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.submit); }},
    {"keyName", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.key_name); }},
    {"template", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.template_text); }},
    {"hint", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.hint); }},
    {"kind", false, [](const Json& v, ReplayStep& r) { return read_kind(v, r.kind); }},
    {"promotedFrom", false, [](const Json& v, ReplayStep& r) { return read_optional_kind(v, r.promoted_from); }},
    {"guard", false,
     [](const Json& v, ReplayStep& r) { return read_optional_record(v, r.guard, step_guard_from_json); }},
    {"slot", false, [](const Json& v, ReplayStep& r) { return read_optional_record(v, r.slot, slot_meta_from_json); }},
    {"lowConfidence", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.low_confidence); }},
    {"hintEdited", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.hint_edited); }},
    {"instructionEdited", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.instruction_edited); }},
    {"rationale", false, [](const Json& v, ReplayStep& r) { return read_into(v, r.rationale); }},
};

constexpr RecordField<DocGroup> kGroupFields[] = {
    {"id", true, [](const Json& v, DocGroup& r) { return read_into(v, r.id); }},
    {"role", true, [](const Json& v, DocGroup& r) { return read_into(v, r.role); }},
    {"source", false, [](const Json& v, DocGroup& r) { return read_into(v, r.source); }},
    {"separator", true, [](const Json& v, DocGroup& r) { return read_into(v, r.separator); }},
    {"fieldRoles", true, [](const Json& v, DocGroup& r) { return read_into(v, r.field_roles); }},
    {"rowLiterals", true, [](const Json& v, DocGroup& r) { return read_into(v, r.row_literals); }},
    {"rows", true, [](const Json& v, DocGroup& r) { return read_rows(v, r.rows); }},
};

constexpr RecordField<LoopFolder> kFolderFields[] = {
    {"path", true, [](const Json& v, LoopFolder& r) { return read_into(v, r.path); }},
    {"glob", false, [](const Json& v, LoopFolder& r) { return read_into(v, r.glob); }},
};

constexpr RecordField<WorkflowLoop> kLoopFields[] = {
    {"id", true, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.id); }},
    {"start", true, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.start); }},
    {"end", true, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.end); }},
    {"itemVar", true, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.item_var); }},
    {"itemStep", false, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.item_step); }},
    {"sourceLabel", false, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.source_label); }},
    {"hint", false, [](const Json& v, WorkflowLoop& r) { return read_into(v, r.hint); }},
    {"iterable", false,
     [](const Json& v, WorkflowLoop& r) -> Status {
       TAVRIN_ASSIGN_OR_RETURN(r.iterable, loop_iterable_from_json(v));
       return {};
     }},
};

constexpr RecordField<RequiredVariable> kVariableFields[] = {
    {"key", true, [](const Json& v, RequiredVariable& r) { return read_into(v, r.key); }},
    {"label", true, [](const Json& v, RequiredVariable& r) { return read_into(v, r.label); }},
    {"hint", false, [](const Json& v, RequiredVariable& r) { return read_into(v, r.hint); }},
    {"stepIndex", false, [](const Json& v, RequiredVariable& r) { return read_into(v, r.step_index); }},
    {"originalKind", false, [](const Json& v, RequiredVariable& r) { return read_kind(v, r.original_kind); }},
};

constexpr RecordField<WorkflowIntent> kIntentFields[] = {
    {"goal", false, [](const Json& v, WorkflowIntent& r) { return read_into(v, r.goal); }},
    {"notes", false, [](const Json& v, WorkflowIntent& r) { return read_into(v, r.notes); }},
};

constexpr RecordField<SourceStat> kStatFields[] = {
    {"size", true, [](const Json& v, SourceStat& r) { return read_into(v, r.size); }},
    {"mtime", true, [](const Json& v, SourceStat& r) { return read_into(v, r.mtime); }},
};

constexpr RecordField<ReplayWorkflow> kWorkflowFields[] = {
    {"name", true, [](const Json& v, ReplayWorkflow& r) { return read_into(v, r.name); }},
    {"teachingContext", false, [](const Json& v, ReplayWorkflow& r) { return read_into(v, r.teaching_context); }},
    {"recordedAt", false, [](const Json& v, ReplayWorkflow& r) { return read_into(v, r.recorded_at); }},
    {"displayTitle", false, [](const Json& v, ReplayWorkflow& r) { return read_into(v, r.display_title); }},
    {"forkedFrom", false, [](const Json& v, ReplayWorkflow& r) { return read_into(v, r.forked_from); }},
    {"steps", true,
     [](const Json& v, ReplayWorkflow& r) { return read_record_list(v, r.steps, replay_step_from_json); }},
    {"groups", false,
     [](const Json& v, ReplayWorkflow& r) { return read_record_list(v, r.groups, doc_group_from_json); }},
    {"rerod", false,
     [](const Json& v, ReplayWorkflow& r) { return read_record_list(v, r.rerod, workflow_loop_from_json); }},
    {"sourceHashes", false,
     [](const Json& v, ReplayWorkflow& r) {
       return read_map(v, r.source_hashes, [](const Json& e, std::string& out) { return read_into(e, out); });
     }},
    {"sourceStats", false,
     [](const Json& v, ReplayWorkflow& r) {
       return read_map(v, r.source_stats, [](const Json& e, SourceStat& out) -> Status {
         TAVRIN_ASSIGN_OR_RETURN(out, source_stat_from_json(e));
         return {};
       });
     }},
    {"intent", false,
     [](const Json& v, ReplayWorkflow& r) { return read_optional_record(v, r.intent, workflow_intent_from_json); }},
    {"requiredVariables", false,
     [](const Json& v, ReplayWorkflow& r) {
       return read_record_list(v, r.required_variables, required_variable_from_json);
     }},
};

constexpr std::string_view kStepKindExpected =
    "expected one of `deterministic`, `flexible`, `parametric`, `dynamic`, `agent`";
constexpr std::string_view kIterableExpected = "expected one of `single`, `folder`, `items`";

}  // namespace

std::string_view step_kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::deterministic: return "deterministic";
    case StepKind::parametric: return "parametric";
    case StepKind::dynamic: return "dynamic";
    case StepKind::agent: return "agent";
  }
  return "deterministic";
}

Result<StepKind> parse_step_kind_name(std::string_view text) {
  if (text == "deterministic") return StepKind::deterministic;
  if (text == "parametric" || text == "flexible") return StepKind::parametric;
  if (text == "dynamic") return StepKind::dynamic;
  if (text == "agent") return StepKind::agent;
  return fail("unknown variant `" + std::string(text) + "`, " + std::string(kStepKindExpected));
}

Result<StepKind> step_kind_from_json(const nlohmann::ordered_json& value) {
  if (value.is_string()) return parse_step_kind_name(value.get_ref<const std::string&>());
  return std::unexpected(wrong_json_type(value, "enum StepKind"));
}

Result<StepGuard> step_guard_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct StepGuard", kGuardFields);
}
Result<SlotMeta> slot_meta_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct SlotMeta", kSlotFields);
}
Result<ReplayStep> replay_step_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct ReplayStep", kStepFields);
}
Result<DocGroup> doc_group_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct DocGroup", kGroupFields);
}
Result<WorkflowLoop> workflow_loop_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct WorkflowLoop", kLoopFields);
}
Result<RequiredVariable> required_variable_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct RequiredVariable", kVariableFields);
}
Result<WorkflowIntent> workflow_intent_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct WorkflowIntent", kIntentFields);
}
Result<SourceStat> source_stat_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct SourceStat", kStatFields);
}
Result<ReplayWorkflow> replay_workflow_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct ReplayWorkflow", kWorkflowFields);
}

Result<LoopIterable> loop_iterable_from_json(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (name == "single") return LoopIterable{LoopSingle{}};
    if (name == "folder" || name == "items") {
      return fail("invalid type: unit variant, expected newtype variant `" + name + "`");
    }
    return fail("unknown variant `" + name + "`, " + std::string(kIterableExpected));
  }
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(wrong_json_type(value, "enum LoopIterable"));
  }
  const std::string& name = value.begin().key();
  const Json& inner = value.begin().value();
  // "single" carries nothing, so it is only ever the bare string.
  if (name == "single") return std::unexpected(wrong_json_type(value, "unit variant `single`"));
  if (name == "folder") {
    TAVRIN_ASSIGN_OR_RETURN(LoopFolder folder, read_new_record(inner, "struct variant LoopIterable::folder",
                                                           kFolderFields));
    return LoopIterable{std::move(folder)};
  }
  if (name == "items") {
    LoopItems items;
    TAVRIN_RETURN_IF_ERROR(read_into(inner, items.paths));
    return LoopIterable{std::move(items)};
  }
  return fail("unknown variant `" + name + "`, " + std::string(kIterableExpected));
}

Result<ReplayWorkflow> parse_replay_workflow(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(Json value, parse_record_json(text));
  Result<ReplayWorkflow> workflow = replay_workflow_from_json(value);
  // Someone editing the file by hand is told where the fault is.
  if (!workflow) return std::unexpected(locate_refusal(value, text, std::move(workflow).error()));
  return workflow;
}

nlohmann::ordered_json to_json(StepKind kind) { return Json(std::string(step_kind_name(kind))); }

nlohmann::ordered_json to_json(const StepGuard& guard) {
  Json out = Json::object();
  put_if_present(out, "expectedEffect", guard.expected_effect);
  put_if_present(out, "expectedEffectDiff", guard.expected_effect_diff);
  put_if_present(out, "precondition", guard.precondition);
  put_if_present(out, "locator", guard.locator);
  put_if_true(out, "fragile", guard.fragile);
  return out;
}

nlohmann::ordered_json to_json(const SlotMeta& slot) {
  Json out = Json::object();
  out["kind"] = slot.kind;
  put_if_present(out, "role", slot.role);
  put_if_present(out, "source", slot.source);
  return out;
}

nlohmann::ordered_json to_json(const ReplayStep& step) {
  Json out = Json::object();
  out["actionType"] = step.action_type;
  out["app"] = step.app;
  if (step.selector) out["selector"] = to_json(*step.selector);
  put_if_present(out, "typedText", step.typed_text);
  put_if_present(out, "submit", step.submit);
  put_if_present(out, "keyName", step.key_name);
  put_if_present(out, "template", step.template_text);
  out["hint"] = step.hint;
  out["kind"] = to_json(step.kind);
  if (step.promoted_from) out["promotedFrom"] = to_json(*step.promoted_from);
  if (step.guard) out["guard"] = to_json(*step.guard);
  if (step.slot) out["slot"] = to_json(*step.slot);
  put_if_true(out, "lowConfidence", step.low_confidence);
  put_if_true(out, "hintEdited", step.hint_edited);
  put_if_true(out, "instructionEdited", step.instruction_edited);
  put_if_present(out, "rationale", step.rationale);
  return out;
}

nlohmann::ordered_json to_json(const DocGroup& group) {
  Json out = Json::object();
  out["id"] = group.id;
  out["role"] = group.role;
  put_if_present(out, "source", group.source);
  out["separator"] = group.separator;
  out["fieldRoles"] = group.field_roles;
  out["rowLiterals"] = group.row_literals;
  out["rows"] = group.rows;
  return out;
}

nlohmann::ordered_json to_json(const LoopIterable& iterable) {
  if (const auto* folder = std::get_if<LoopFolder>(&iterable)) {
    Json inner = Json::object();
    inner["path"] = folder->path;
    put_if_present(inner, "glob", folder->glob);
    Json out = Json::object();
    out["folder"] = std::move(inner);
    return out;
  }
  if (const auto* items = std::get_if<LoopItems>(&iterable)) {
    Json out = Json::object();
    out["items"] = items->paths;
    return out;
  }
  return Json("single");
}

nlohmann::ordered_json to_json(const WorkflowLoop& loop) {
  Json out = Json::object();
  out["id"] = loop.id;
  out["start"] = loop.start;
  out["end"] = loop.end;
  out["itemVar"] = loop.item_var;
  put_if_present(out, "itemStep", loop.item_step);
  put_if_present(out, "sourceLabel", loop.source_label);
  out["hint"] = loop.hint;
  out["iterable"] = to_json(loop.iterable);
  return out;
}

nlohmann::ordered_json to_json(const RequiredVariable& variable) {
  Json out = Json::object();
  out["key"] = variable.key;
  out["label"] = variable.label;
  put_if_present(out, "hint", variable.hint);
  out["stepIndex"] = variable.step_index;
  out["originalKind"] = to_json(variable.original_kind);
  return out;
}

nlohmann::ordered_json to_json(const WorkflowIntent& intent) {
  Json out = Json::object();
  out["goal"] = intent.goal;
  if (!intent.notes.empty()) out["notes"] = intent.notes;
  return out;
}

nlohmann::ordered_json to_json(const SourceStat& stat) {
  Json out = Json::object();
  out["size"] = stat.size;
  out["mtime"] = stat.mtime;
  return out;
}

void append_workflow_members(nlohmann::ordered_json& out, const ReplayWorkflow& workflow) {
  out["name"] = workflow.name;
  put_if_present(out, "teachingContext", workflow.teaching_context);
  out["recordedAt"] = workflow.recorded_at;
  put_if_present(out, "displayTitle", workflow.display_title);
  put_if_present(out, "forkedFrom", workflow.forked_from);
  out["steps"] = json_list(workflow.steps);
  if (!workflow.groups.empty()) out["groups"] = json_list(workflow.groups);
  if (!workflow.rerod.empty()) out["rerod"] = json_list(workflow.rerod);
  if (!workflow.source_hashes.empty()) {
    Json hashes = Json::object();
    for (const auto& [path, digest] : workflow.source_hashes) hashes[path] = digest;
    out["sourceHashes"] = std::move(hashes);
  }
  if (!workflow.source_stats.empty()) {
    Json stats = Json::object();
    for (const auto& [path, stat] : workflow.source_stats) stats[path] = to_json(stat);
    out["sourceStats"] = std::move(stats);
  }
  if (workflow.intent) out["intent"] = to_json(*workflow.intent);
  if (!workflow.required_variables.empty()) out["requiredVariables"] = json_list(workflow.required_variables);
}

nlohmann::ordered_json to_json(const ReplayWorkflow& workflow) {
  Json out = Json::object();
  append_workflow_members(out, workflow);
  return out;
}

std::string workflow_json_text(const ReplayWorkflow& workflow) { return pretty_json_text(to_json(workflow)); }

}  // namespace tavrin::cua
