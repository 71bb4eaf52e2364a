// The pure side of workflow synthesis: the recording cut into application segments, the texts the
// models read about it (action log, evidence, element context, typed-value check, step outlines), the
// replay steps built from an answer's step objects or from the raw actions, document restore steps and
// the small step-list passes. Nothing here waits, locks or asks a model.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cua/adaptation/change_requests.hpp"
#include "cua/adaptation/field_identity.hpp"
#include "cua/adaptation/step_lists.hpp"
#include "cua/agent/source_match.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// One run of consecutive actions in one application.
struct AppSegment {
  std::string app;
  std::vector<RecordedAction> actions;  // describable kinds only
  std::optional<std::string> document_text;
  std::optional<ElementSelector> document_selector;
};

std::optional<std::string> describe_recorded_action(std::size_t number, const RecordedAction& action);
std::vector<AppSegment> segment_actions_by_app(const std::vector<RecordedAction>& actions);
// "Switch to"-free log: one numbered line per describable action.
std::string render_recorded_actions(const std::vector<RecordedAction>& actions);

// Evidence texts.
std::optional<std::string> action_evidence_text(const std::vector<RecordedAction>& actions, std::size_t index);
std::string list_action_evidence(const std::vector<RecordedAction>& actions);
std::optional<std::string> render_evidence_within_budget(const std::vector<RecordedAction>& actions, std::size_t budget);
std::string render_element_context(const std::vector<RecordedAction>& actions);
std::string typed_value_source_report(const std::vector<RecordedAction>& actions, const std::vector<CapturedSource>& sources);
std::string render_source_documents(const std::vector<CapturedSource>& sources);
std::optional<std::string> ax_tree_excerpt(std::string_view tree, std::string_view role, std::string_view label);

// Outlines.
std::string render_step_outline(const std::vector<nlohmann::json>& items, std::string_view prefix, std::size_t first);
std::vector<std::string> render_step_lines(const std::vector<ReplayStep>& steps);
std::string render_step_list(const std::vector<ReplayStep>& steps);
std::string kind_display_name(StepKind kind);

// The non-negative integer elements of an array, in order (others skipped); empty for a non-array.
std::vector<std::uint64_t> non_negative_integers(const nlohmann::json& value);
// The same of an object's member; empty when it is missing.
std::vector<std::uint64_t> member_numbers(const nlohmann::json& object, const char* key);

// Steps.
std::string default_step_hint(const RecordedAction& action);
bool action_is_enter_key(const RecordedAction& action);
std::vector<ReplayStep> build_replay_steps(const std::string& app, const std::vector<RecordedAction>& actions,
                                           const std::vector<nlohmann::json>& steps,
                                           const std::vector<CapturedSource>& sources);
std::optional<StepGuard> attach_observed_web_effect(std::optional<StepGuard> guard, const RecordedAction& action);
ReplayStep new_file_step(std::string action_type, std::string path, std::string hint);
bool is_launch_target(std::string_view path);
// 1-based positions of the actions a synthesised step must account for (navigations are not counted).
std::vector<std::uint64_t> describable_action_numbers(const std::vector<RecordedAction>& actions);
// "n [action_type]" for each number; the numbers must name recorded actions.
std::vector<std::string> label_action_numbers(const std::vector<std::uint64_t>& numbers,
                                              const std::vector<RecordedAction>& actions);
std::vector<ReplayStep> build_post_document_steps(const std::string& app, const std::vector<RecordedAction>& actions,
                                                  std::optional<std::string> role, std::optional<std::string> label);

// Documents.
struct DocSegment {
  std::string text;
  std::string kind;  // "literal" for fixed text
  std::optional<std::string> role{};
  std::optional<std::string> source{};
  std::optional<std::string> source_text{};
};
struct GroupCandidate {
  std::string role;
  std::string separator;
  std::vector<std::string> field_roles;
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> source{};
};
std::optional<ElementSelector> document_target_selector(const std::optional<ElementSelector>& preferred,
                                                        const std::vector<RecordedAction>& actions);
std::vector<ReplayStep> build_document_steps(const std::string& app, const std::optional<ElementSelector>& target,
                                             const std::vector<DocSegment>& segments,
                                             const std::vector<CapturedSource>& sources);
std::vector<DocSegment> split_document_segments(std::string_view document, const std::vector<DocSegment>& values);
std::optional<DocGroup> locate_values_in_text(std::string_view document, const GroupCandidate& candidate, std::string id);
// Each candidate located with the id "g" and its position in the answer; refused candidates are left out.
std::vector<DocGroup> collect_doc_groups(const std::vector<GroupCandidate>& candidates, std::string_view document);

// Clean-up and adjustments.
struct SourceSwitch {
  std::string label;
  std::string text;
};
std::vector<SourceSwitch> find_source_switches(const std::vector<RecordedAction>& actions);
bool is_shell_app(std::string_view app);
std::vector<RecordedAction> mark_steps_to_keep(const std::vector<RecordedAction>& actions);
// A web click left out when it repeats the kept click before it (same app and CSS) at least 600 ms later
// and the page showed no response to it.
std::vector<RecordedAction> prune_repeated_clicks(const std::vector<RecordedAction>& actions);
// Whether some action types into an editable control, attaches a file or clicks an interactive control.
bool has_form_interaction(const std::vector<RecordedAction>& actions);
void collect_row_group_fields(const std::vector<nlohmann::json>& steps, const std::vector<RecordedAction>& actions,
                              const std::string& app, std::set<FieldKey>& fields);
void assign_dom_ordinals(std::vector<ReplayStep>& steps, const std::set<FieldKey>& excluded);

// Files.
// The largest file a source fingerprint is made of: hashing more would hold a replay for seconds, and no
// recorded source is that large.
inline constexpr std::uint64_t kFingerprintByteLimit = std::uint64_t{512} << 20;
// The lower-case hex SHA-256 of the file at `path`; none when it cannot be read, and none for what the
// file-read rules refuse: a folder, a FIFO, a device or anything under /dev, /proc or /sys, a credential
// file, or a file over kFingerprintByteLimit. A link is followed and judged where it leads.
std::optional<std::string> file_sha256_hex(const std::string& path);
std::string append_confirmed_constraints(const WorkflowIntent& intent);

}  // namespace tavrin::cua
