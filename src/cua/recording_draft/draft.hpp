// The open recording draft and its stored form `workflow-drafts/current.json`: the goal and details,
// the recorded actions, how far the draft's work has come (`DraftPhase`) and, after synthesis, the
// preview the user reviews. Written compactly with the members in record order; the same
// `RecordingDraft` form goes to the file, the interface event and the command result.
//
//   StoredDraft stored = new_stored_draft(new_uuid_v4(), "Note the sum", false);
//   std::string file = stored_draft_text(stored);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "cua/agent/review_warning.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/workflow_model.hpp"

namespace tavrin::cua {

enum class DraftPhase { capturing, context, synthesizing, review, saved };

std::string_view draft_phase_name(DraftPhase phase);
// The name as a string, or an object whose only member is the name with null.
[[nodiscard]] Result<DraftPhase> draft_phase_from_json(const nlohmann::ordered_json& value);

struct RecordingPreview {
  std::string name{};      // the proposed workflow name
  std::string body{};      // the step list text, written into steps.txt
  ReplayWorkflow sidecar{};  // stored as workflow.json
  std::vector<ReviewWarning> warnings{};
  friend bool operator==(const RecordingPreview&, const RecordingPreview&) = default;
};

struct RecordingDraft {
  std::string id{};  // version 4 UUID, lower case
  std::uint64_t revision = 0;
  std::string goal{};
  std::string details{};
  bool actions_only = false;
  DraftPhase phase = DraftPhase::capturing;
  std::uint64_t action_count = 0;  // kept when a save empties the actions
  std::optional<RecordingPreview> preview{};
  std::optional<std::string> saved_name{};
  friend bool operator==(const RecordingDraft&, const RecordingDraft&) = default;
};

inline constexpr std::uint32_t kStoredDraftSchemaVersion = 1;

struct StoredDraft {
  std::uint32_t schema_version = kStoredDraftSchemaVersion;
  RecordingDraft draft{};
  std::vector<RecordedAction> actions{};  // while capturing, those written so far; empty after saving
  std::optional<std::string> publish_name{};  // chosen when saving began; stays set
  friend bool operator==(const StoredDraft&, const StoredDraft&) = default;
};

// A new draft in "capturing": revision 0, the goal trimmed, no details, actions, preview or names.
StoredDraft new_stored_draft(std::string id, std::string_view goal, bool actions_only);

nlohmann::ordered_json to_json(DraftPhase phase);
nlohmann::ordered_json to_json(const RecordingPreview& preview);
nlohmann::ordered_json to_json(const RecordingDraft& draft);
nlohmann::ordered_json to_json(const StoredDraft& stored);
// The compact text of the file.
std::string stored_draft_text(const StoredDraft& stored);

[[nodiscard]] Result<RecordingPreview> recording_preview_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<RecordingDraft> recording_draft_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<StoredDraft> stored_draft_from_json(const nlohmann::ordered_json& value);
// The file's text; only white space may follow the object. Any schema version is read: the caller
// decides what to do with one it does not know.
[[nodiscard]] Result<StoredDraft> parse_stored_draft(std::string_view text);

}  // namespace tavrin::cua
