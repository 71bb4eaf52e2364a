// The workflow model: the one record that synthesis writes, the library stores as `workflow.json`, the
// adaptation agent rewrites for a run and the replay runner executes. A `ReplayWorkflow` holds its ordered
// `ReplayStep`s and the small value records they carry; copying copies everything.
//
// Three written forms: the pretty form of `workflow.json` (two spaces per level, no final line break;
// its bytes are hashed for the workflow's revision, so member order and omission rules are fixed), the
// compact form (a preview's sidecar), and the members written straight into an enclosing object.
//
//   TAVRIN_ASSIGN_OR_RETURN(ReplayWorkflow workflow, parse_replay_workflow(file_text));
//   std::string again = workflow_json_text(workflow);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "cua/recording_draft/recorded_action.hpp"

namespace tavrin::cua {

// How a step's value behaves on a later replay. "flexible" reads as parametric; it is never written.
enum class StepKind { deterministic, parametric, dynamic, agent };

std::string_view step_kind_name(StepKind kind);
// "unknown variant `<text>`, expected one of `deterministic`, `flexible`, `parametric`, `dynamic`, `agent`".
[[nodiscard]] Result<StepKind> parse_step_kind_name(std::string_view text);

struct StepGuard {
  std::optional<std::string> expected_effect{};
  std::optional<std::string> expected_effect_diff{};
  std::optional<std::string> precondition{};
  std::optional<std::string> locator{};
  bool fragile = false;  // written only when true
  friend bool operator==(const StepGuard&, const StepGuard&) = default;
};

struct SlotMeta {
  std::string kind{};  // "source", "judgment", "computed", "derived"; any other text is kept
  std::optional<std::string> role{};
  std::optional<std::string> source{};
  friend bool operator==(const SlotMeta&, const SlotMeta&) = default;
};

struct ReplayStep {
  std::string action_type{};
  std::string app{};
  std::optional<ElementSelector> selector{};
  std::optional<std::string> typed_text{};
  std::optional<bool> submit{};  // written whenever present, false included
  std::optional<std::string> key_name{};
  std::optional<std::string> template_text{};  // the member `template`
  std::string hint{};
  StepKind kind = StepKind::deterministic;
  std::optional<StepKind> promoted_from{};
  std::optional<StepGuard> guard{};
  std::optional<SlotMeta> slot{};
  bool low_confidence = false;  // the three flags are written only when true
  bool hint_edited = false;
  bool instruction_edited = false;
  std::optional<std::string> rationale{};
  // Run-only, never stored: the step's place in a listing a model answered about, so that the answer's step
  // numbers still find the step after a rewrite in between moved it.
  std::optional<std::size_t> listed_at{};
  friend bool operator==(const ReplayStep&, const ReplayStep&) = default;
};

struct DocGroup {
  std::string id{};
  std::string role{};
  std::optional<std::string> source{};
  std::string separator{};
  std::vector<std::string> field_roles{};
  std::vector<std::string> row_literals{};  // readers accept any length
  std::vector<std::vector<std::string>> rows{};
  friend bool operator==(const DocGroup&, const DocGroup&) = default;
};

struct LoopFolder {
  std::string path{};
  std::optional<std::string> glob{};  // "*.pdf", "pdf,png"; none: every file
  friend bool operator==(const LoopFolder&, const LoopFolder&) = default;
};
struct LoopItems {
  std::vector<std::string> paths{};
  friend bool operator==(const LoopItems&, const LoopItems&) = default;
};
struct LoopSingle {
  friend bool operator==(const LoopSingle&, const LoopSingle&) = default;
};
// "single", {"folder": {...}} or {"items": [...]}.
using LoopIterable = std::variant<LoopSingle, LoopFolder, LoopItems>;

struct WorkflowLoop {
  std::string id{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::string item_var{};
  std::optional<std::uint64_t> item_step{};
  std::optional<std::string> source_label{};
  std::string hint{};
  LoopIterable iterable = LoopSingle{};
  friend bool operator==(const WorkflowLoop&, const WorkflowLoop&) = default;
};

struct RequiredVariable {
  std::string key{};
  std::string label{};
  std::optional<std::string> hint{};
  std::uint64_t step_index = 0;
  StepKind original_kind = StepKind::deterministic;
  friend bool operator==(const RequiredVariable&, const RequiredVariable&) = default;
};

struct WorkflowIntent {
  std::string goal{};
  std::vector<std::string> notes{};  // written only when not empty
  friend bool operator==(const WorkflowIntent&, const WorkflowIntent&) = default;
};

struct SourceStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970-01-01 UTC
  friend bool operator==(const SourceStat&, const SourceStat&) = default;
};

// Which document of a batch a run processes; in memory only, never read or written.
struct BatchItemMarker {
  std::string document{};
  std::uint64_t position = 0;
  std::uint64_t count = 0;
  friend bool operator==(const BatchItemMarker&, const BatchItemMarker&) = default;
};

struct ReplayWorkflow {
  std::string name{};
  std::optional<std::string> teaching_context{};
  std::string recorded_at{};  // "%Y-%m-%d %H:%M:%S" local time, opaque to readers
  std::optional<std::string> display_title{};
  std::optional<std::string> forked_from{};
  std::vector<ReplayStep> steps{};
  std::vector<DocGroup> groups{};
  std::vector<WorkflowLoop> rerod{};
  std::map<std::string, std::string> source_hashes{};  // path -> SHA-256, lower-case hex
  std::map<std::string, SourceStat> source_stats{};
  std::optional<WorkflowIntent> intent{};
  std::vector<RequiredVariable> required_variables{};
  std::optional<BatchItemMarker> batch_item{};
  friend bool operator==(const ReplayWorkflow&, const ReplayWorkflow&) = default;
};

nlohmann::ordered_json to_json(StepKind kind);
nlohmann::ordered_json to_json(const StepGuard& guard);
nlohmann::ordered_json to_json(const SlotMeta& slot);
nlohmann::ordered_json to_json(const ReplayStep& step);
nlohmann::ordered_json to_json(const DocGroup& group);
nlohmann::ordered_json to_json(const LoopIterable& iterable);
nlohmann::ordered_json to_json(const WorkflowLoop& loop);
nlohmann::ordered_json to_json(const RequiredVariable& variable);
nlohmann::ordered_json to_json(const WorkflowIntent& intent);
nlohmann::ordered_json to_json(const SourceStat& stat);
nlohmann::ordered_json to_json(const ReplayWorkflow& workflow);
// The twelve stored members of the workflow appended to `object`, in order and under the same rules.
void append_workflow_members(nlohmann::ordered_json& object, const ReplayWorkflow& workflow);

// The pretty form of `workflow.json`.
std::string workflow_json_text(const ReplayWorkflow& workflow);

[[nodiscard]] Result<StepKind> step_kind_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<StepGuard> step_guard_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<SlotMeta> slot_meta_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<ReplayStep> replay_step_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<DocGroup> doc_group_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<LoopIterable> loop_iterable_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<WorkflowLoop> workflow_loop_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<RequiredVariable> required_variable_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<WorkflowIntent> workflow_intent_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<SourceStat> source_stat_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<ReplayWorkflow> replay_workflow_from_json(const nlohmann::ordered_json& value);
// One JSON object; white space around it is allowed, anything else fails. A repeated path in the two
// maps keeps its last value; a repeated member of a record fails. A refused member or value is placed in the
// text (" at line <l> column <c>").
[[nodiscard]] Result<ReplayWorkflow> parse_replay_workflow(std::string_view text);

}  // namespace tavrin::cua
