#include "cua/recording_draft/draft.hpp"

#include <span>

#include "core/json_array.hpp"
#include "core/json_optional.hpp"
#include "core/text.hpp"
#include "cua/recorded_action_json.hpp"
#include "database/record_fields.hpp"

namespace tavrin::cua {
namespace {

using Json = RecordJson;

constexpr RecordField<RecordingPreview> kPreviewFields[] = {
    {"name", true, [](const Json& v, RecordingPreview& r) { return read_into(v, r.name); }},
    {"body", true, [](const Json& v, RecordingPreview& r) { return read_into(v, r.body); }},
    {"sidecar", true,
     [](const Json& v, RecordingPreview& r) -> Status {
       TAVRIN_ASSIGN_OR_RETURN(r.sidecar, replay_workflow_from_json(v));
       return {};
     }},
    {"warnings", false,
     [](const Json& v, RecordingPreview& r) { return read_record_list(v, r.warnings, review_warning_from_json); }},
};

constexpr RecordField<RecordingDraft> kDraftFields[] = {
    {"id", true, [](const Json& v, RecordingDraft& r) { return read_into(v, r.id); }},
    {"revision", true, [](const Json& v, RecordingDraft& r) { return read_into(v, r.revision); }},
    {"goal", true, [](const Json& v, RecordingDraft& r) { return read_into(v, r.goal); }},
    {"details", true, [](const Json& v, RecordingDraft& r) { return read_into(v, r.details); }},
    {"actionsOnly", false, [](const Json& v, RecordingDraft& r) { return read_into(v, r.actions_only); }},
    {"phase", true,
     [](const Json& v, RecordingDraft& r) -> Status {
       TAVRIN_ASSIGN_OR_RETURN(r.phase, draft_phase_from_json(v));
       return {};
     }},
    {"actionCount", true, [](const Json& v, RecordingDraft& r) { return read_into(v, r.action_count); }},
    {"preview", false,
     [](const Json& v, RecordingDraft& r) { return read_optional_record(v, r.preview, recording_preview_from_json); }},
    {"savedName", false, [](const Json& v, RecordingDraft& r) { return read_into(v, r.saved_name); }},
};

constexpr RecordField<StoredDraft> kStoredFields[] = {
    {"schemaVersion", true, [](const Json& v, StoredDraft& r) { return read_into(v, r.schema_version); }},
    {"draft", true,
     [](const Json& v, StoredDraft& r) -> Status {
       TAVRIN_ASSIGN_OR_RETURN(r.draft, recording_draft_from_json(v));
       return {};
     }},
    {"actions", true,
     [](const Json& v, StoredDraft& r) { return read_record_list(v, r.actions, recorded_action_from_json); }},
    {"publishName", false, [](const Json& v, StoredDraft& r) { return read_into(v, r.publish_name); }},
};

constexpr std::string_view kPhaseExpected =
    "expected one of `capturing`, `context`, `synthesizing`, `review`, `saved`";

Result<DraftPhase> phase_named(std::string_view name) {
  if (name == "capturing") return DraftPhase::capturing;
  if (name == "context") return DraftPhase::context;
  if (name == "synthesizing") return DraftPhase::synthesizing;
  if (name == "review") return DraftPhase::review;
  if (name == "saved") return DraftPhase::saved;
  return fail("unknown variant `" + std::string(name) + "`, " + std::string(kPhaseExpected));
}

}  // namespace

std::string_view draft_phase_name(DraftPhase phase) {
  switch (phase) {
    case DraftPhase::capturing: return "capturing";
    case DraftPhase::context: return "context";
    case DraftPhase::synthesizing: return "synthesizing";
    case DraftPhase::review: return "review";
    case DraftPhase::saved: return "saved";
  }
  return "context";
}

Result<DraftPhase> draft_phase_from_json(const nlohmann::ordered_json& value) {
  if (value.is_string()) return phase_named(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return phase_named(value.begin().key());
  }
  return std::unexpected(wrong_json_type(value, "enum DraftPhase"));
}

StoredDraft new_stored_draft(std::string id, std::string_view goal, bool actions_only) {
  StoredDraft stored;
  stored.draft.id = std::move(id);
  stored.draft.goal = std::string(trim_unicode_space(goal));
  stored.draft.actions_only = actions_only;
  stored.draft.phase = DraftPhase::capturing;
  return stored;
}

nlohmann::ordered_json to_json(DraftPhase phase) { return Json(std::string(draft_phase_name(phase))); }

nlohmann::ordered_json to_json(const RecordingPreview& preview) {
  Json out = Json::object();
  out["name"] = preview.name;
  out["body"] = preview.body;
  out["sidecar"] = to_json(preview.sidecar);
  out["warnings"] = json_array_of(preview.warnings, [](const ReviewWarning& warning) { return to_json(warning); });
  return out;
}

nlohmann::ordered_json to_json(const RecordingDraft& draft) {
  Json out = database::record_json(draft, TAVRIN_RECORD_FIELDS(id, revision, goal, details, actions_only));
  out["phase"] = to_json(draft.phase);
  out["actionCount"] = draft.action_count;
  out["preview"] = draft.preview ? to_json(*draft.preview) : Json(nullptr);
  out["savedName"] = value_or_null(draft.saved_name);
  return out;
}

nlohmann::ordered_json to_json(const StoredDraft& stored) {
  Json out = Json::object();
  out["schemaVersion"] = stored.schema_version;
  out["draft"] = to_json(stored.draft);
  out["actions"] = json_array_of(stored.actions, [](const RecordedAction& action) { return to_json(action); });
  out["publishName"] = value_or_null(stored.publish_name);
  return out;
}

std::string stored_draft_text(const StoredDraft& stored) { return compact_json_text(to_json(stored)); }

Result<RecordingPreview> recording_preview_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct RecordingPreview", kPreviewFields);
}

Result<RecordingDraft> recording_draft_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct RecordingDraft", kDraftFields);
}

Result<StoredDraft> stored_draft_from_json(const nlohmann::ordered_json& value) {
  return read_new_record(value, "struct StoredDraft", kStoredFields);
}

Result<StoredDraft> parse_stored_draft(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(Json value, parse_record_json(text));
  return stored_draft_from_json(value);
}

}  // namespace tavrin::cua
