#include "analytics/allowlist.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/locale_catalogs.hpp"
#include "analytics/radar_properties.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using Keys = std::span<const std::string_view>;
using Words = std::initializer_list<std::string_view>;

struct AllowedEvent {
  std::string_view name;
  std::initializer_list<std::string_view> keys;
};

// The initializer lists' arrays live as long as the table: both are constant data of static duration.
const AllowedEvent kAllowlist[] = {
    {"app_session_ended", {"duration_ms", "end_reason"}},
    {"app_session_started", {"update_launch"}},
    {"app_update_checked", {"available", "to_version", "recovery_surface"}},
    {"app_update_dismissed", {"to_version"}},
    {"app_update_download_started", {"to_version", "recovery_surface"}},
    {"app_update_failed", {"to_version", "failure_type", "recovery_surface"}},
    {"app_update_installed", {"from_version", "to_version", "recovery_surface"}},
    {"app_update_recovery", {"surface", "path", "result"}},
    {"codex_connection_changed", {"status"}},
    {"labs_prototype_opened", {"prototype", "audience", "outcome", "failure_type"}},
    {"labs_toggled", {"enabled"}},
    {"labs_viewed", {}},
    {"settings_tab_viewed", {"tab", "has_detail"}},
    {"agent_changed", {"action", "outcome", "channel_count", "integration_count", "skill_count", "failure_type"}},
    {"skill_changed", {"action", "source", "category", "outcome", "failure_type"}},
    {"model_changed", {"action", "model_kind", "outcome", "failure_type"}},
    {"integration_action_result", {"integration_type", "decision", "outcome", "duration_ms", "failure_type"}},
    {"integration_changed", {"integration_type", "action", "outcome", "failure_type"}},
    {"storage_encryption_result", {"store", "action", "outcome", "duration_ms", "failure_type"}},
    {"account_verification_required", {"reason"}},
    {"chat_message_submitted",
     {"turn_id", "thread_id", "is_new_thread", "char_count", "attachment_count", "artifact_context_count", "model",
      "access_level", "workspace_selected"}},
    {"chat_response_cancelled", {"turn_id", "thread_id", "duration_ms", "cancel_source"}},
    {"chat_response_completed",
     {"turn_id", "thread_id", "duration_ms", "input_tokens", "output_tokens", "tool_count", "computer_tool_count",
      "artifact_count"}},
    {"chat_response_failed", {"turn_id", "thread_id", "duration_ms", "failure_type"}},
    {"chat_response_started", {"turn_id", "thread_id", "latency_ms"}},
    {"chat_title_generated", {"outcome", "deferred", "duration_ms", "failure_type", "model"}},
    {"memory_note_load_result", {"vault_kind", "latency_ms", "outcome", "failure_type"}},
    {"memory_note_opened", {"vault_kind", "slug_depth"}},
    {"memory_note_saved", {"vault_kind", "char_count", "latency_ms", "outcome", "failure_type"}},
    {"memory_surface_viewed", {"view_mode", "vault_kind"}},
    {"channel_conversation_viewed", {"platform", "origin", "has_conversation", "conversation_count", "unread"}},
    {"automation_cancelled",
     {"automation_run_id", "workflow_kind", "run_mode", "step_count", "completed_step_count", "skipped_step_count",
      "duration_ms", "cancel_source", "is_onboarding_first_run"}},
    {"automation_complete",
     {"automation_run_id", "workflow_kind", "run_mode", "step_count", "completed_step_count", "skipped_step_count",
      "duration_ms", "status", "failure_type", "is_onboarding_first_run"}},
    {"automation_start", {"automation_run_id", "workflow_kind", "run_mode", "step_count", "is_onboarding_first_run"}},
    {"workflow_adjustment_discarded", {"workflow_kind", "step_count"}},
    {"workflow_adjustment_saved", {"workflow_kind", "step_count"}},
    {"workflow_deleted", {"workflow_kind"}},
    {"workflow_recording_cancelled", {"duration_ms", "cancel_source"}},
    {"workflow_recording_result", {"attempt_number", "outcome", "latency_ms", "failure_type"}},
    {"workflow_recording_saved", {"duration_ms", "synthesis_used"}},
    {"workflow_recording_started", {"attempt_number"}},
    {"workflow_share_prepared", {"workflow_kind", "outcome", "failure_type"}},
    {"scheduled_result_opened", {"run_status"}},
    {"scheduled_run_cancelled",
     {"scheduled_run_id", "trigger", "schedule_kind", "delivery", "duration_ms", "cancel_source"}},
    {"scheduled_run_completed",
     {"scheduled_run_id", "trigger", "schedule_kind", "delivery", "duration_ms", "status", "failure_type"}},
    {"scheduled_run_requested", {"outcome", "failure_type"}},
    {"scheduled_run_started", {"scheduled_run_id", "trigger", "schedule_kind", "delivery"}},
    {"scheduled_task_deleted", {"had_completed_run", "source"}},
    {"scheduled_task_saved", {"action", "schedule_kind", "delivery", "notify", "outcome", "failure_type", "source"}},
    {"scheduled_task_toggled", {"enabled", "source"}},
    {"timemachine_activity_renamed", {"outcome", "failure_type"}},
    {"timemachine_activity_summaries_toggled", {"enabled", "outcome", "failure_type"}},
    {"timemachine_activity_summary_run",
     {"processor", "window_count", "labeled_window_count", "activity_count", "outcome", "failure_type"}},
    {"timemachine_capture_selected", {"source", "is_latest"}},
    {"timemachine_capture_toggled", {"action", "pause_duration", "outcome", "failure_type"}},
    {"timemachine_playback_toggled", {"action", "stop_reason"}},
    {"timemachine_search_completed",
     {"query_length_chars", "app_filter_applied", "range_filter", "result_count", "latency_ms", "outcome",
      "failure_type"}},
    {"timemachine_search_result_opened", {"result_source", "result_position"}},
    {"timemachine_transcript_toggled", {"visible"}},
    {"timemachine_viewed", {"capture_enabled"}},
    {"timemachine_window_selected", {"source", "duration_ms"}},
    {"first_open", {}},
    {"onboarding_abandoned", {"last_screen_id", "reason", "ms_since_started", "screens_seen_count"}},
    {"onboarding_complete",
     {"persona", "permissions_granted_count", "extension_added", "total_duration_ms", "screens_seen_count",
      "completion_surface"}},
    {"onboarding_experiment_exposed", {"experiment_key", "variant"}},
    {"onboarding_extension_action", {"browser", "action"}},
    {"onboarding_extension_offered", {"default_browser"}},
    {"onboarding_extension_result", {"browser", "outcome", "latency_ms"}},
    {"onboarding_permission_requested", {"permission", "attempt_number"}},
    {"onboarding_permission_restart_started", {"accessibility", "screen_recording"}},
    {"onboarding_permission_result", {"permission", "outcome", "latency_ms", "attempt_number"}},
    {"onboarding_permissions_continued", {"accessibility", "screen_recording", "grants_count"}},
    {"onboarding_persona_selected", {"persona", "card_position", "dwell_ms"}},
    {"onboarding_screen_advanced", {"screen_id", "destination_screen_id", "dwell_ms", "advance_method", "direction"}},
    {"onboarding_screen_viewed", {"screen_id", "screen_index", "ms_since_started", "previous_screen_id", "visit_count"}},
    {"onboarding_setup_completed", {"outcome", "failed_step", "failure_type"}},
    {"onboarding_setup_started", {}},
    {"onboarding_setup_step_completed", {"step", "duration_ms", "status", "failure_type"}},
    {"onboarding_setup_wait_ended", {"wait_duration_ms", "outcome"}},
    {"onboarding_setup_wait_shown", {"ms_since_started", "pending_tasks"}},
    {"onboarding_signin_result", {"provider", "outcome", "error_type", "latency_ms", "attempt_number"}},
    {"onboarding_signin_started", {"provider", "attempt_number"}},
    {"onboarding_started", {"ms_since_run_created"}},
    {"onboarding_step_skipped", {"screen_id", "reason"}},
    {"ui_language_changed",
     {"previous_locale", "requested_locale", "previous_mode", "preference_mode", "source", "outcome", "failure_type",
      "notice_version"}},
    {"ui_language_migration", {"previous_category", "outcome", "locale_schema_version", "failure_type"}},
    {"ui_language_notice", {"action", "notice_version"}},
    {"ui_locale_resolved",
     {"preference_mode", "requested_locale", "resolution_reason", "installation_cohort", "locale_schema_version"}},
    {"ui_translation_fallback", {"namespace", "reason"}},
    {"personal_v2_first_cloud_success", {"sign_in_id", "cohort", "provider", "operation"}},
    {"personal_v2_key_store_failure", {"operation", "failure_type"}},
    {"personal_v2_sign_in", {"sign_in_id", "cohort", "provider", "outcome"}},
    {"personal_v2_unattended_result", {"kind", "outcome"}},
};

constexpr std::string_view kPersonalPrefix = "personal_v2_";
constexpr std::string_view kRadarPrefix = "radar_";

std::optional<Keys> find_keys(std::string_view event, bool personal_only) {
  for (const AllowedEvent& entry : kAllowlist) {
    if (personal_only && !entry.name.starts_with(kPersonalPrefix)) continue;
    if (entry.name == event) return Keys(entry.keys.begin(), entry.keys.size());
  }
  return std::nullopt;
}

bool is_word(const json* value, Words words) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return std::ranges::find(words, std::string_view(text)) != words.end();
}

bool text_value(const json* value) { return value != nullptr && value->is_string(); }

std::string_view text_of(const json* value) {
  return text_value(value) ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

bool counted(const json* value) { return value != nullptr && is_unsigned_integer(*value); }

bool enabled_locale(const json* value) {
  return text_value(value) && accounts::is_enabled_ui_locale(text_of(value));
}

const Words kUpdateLaunch = {"upgraded", "downgraded", "same_version", "first_observed", "first_observed_existing"};
const Words kRecoverySurfaces = {"profile_recovery", "sign_in"};
const Words kRoutingCategories = {"model:local",      "model:tavrin",    "model:custom",   "model:openai-codex",
                                      "harness:codex",    "harness:claude",  "harness:ostrel", "harness:custom",
                                      "strategy:auto",    "strategy:custom", "strategy:economy",
                                      "strategy:performance"};
const Words kChatTitleFailures = {"permission", "rate_limit", "unavailable",   "unsupported", "network",  "timeout",
                                      "unknown",    "configuration", "context_limit", "cancelled", "integrity"};

Status check_update_recovery(const json& p) {
  const json* path = json_member(p, "path");
  const json* result = json_member(p, "result");
  bool fits = false;
  if (is_word(path, {"in_app"})) {
    fits = is_word(result, {"ready", "available", "up_to_date", "check_failed", "check_requested", "download_failed",
                            "prepare_requested", "install_requested", "install_or_restart_failed"});
  } else if (is_word(path, {"manual_installer"})) {
    fits = is_word(result, {"opened", "requested", "open_failed"});
  }
  if (!fits || !is_word(json_member(p, "surface"), kRecoverySurfaces)) return fail("invalid update recovery category");
  return {};
}

Status check_storage_result(const json& p) {
  if (!is_word(json_member(p, "store"), {"app", "logs", "vault", "media", "timeline", "whatsapp"}) ||
      !is_word(json_member(p, "action"), {"opened", "migrated"}) || !is_word(json_member(p, "outcome"), {"success", "failure"})) {
    return fail("invalid storage analytics category");
  }
  if (!counted(json_member(p, "duration_ms"))) return fail("invalid storage duration");
  const json* failure = json_member(p, "failure_type");
  const Words kFailures = {"io", "busy", "key_missing", "key_invalid", "outside_root", "verify_failed",
                               "key_unavailable"};
  const bool known = is_word(failure, kFailures);
  if ((text_value(failure) && !known) || (text_of(json_member(p, "outcome")) == "failure" && !known)) {
    return fail("invalid storage failure category");
  }
  return {};
}

Status check_integration_action(const json& p) {
  const json* decision = json_member(p, "decision");
  const json* outcome = json_member(p, "outcome");
  bool pair = false;
  if (is_word(decision, {"approved"})) {
    pair = is_word(outcome, {"succeeded", "failed", "cancelled", "expired", "unknown"});
  } else if (text_value(decision) && text_value(outcome)) {
    const std::string_view d = text_of(decision);
    pair = (d == "denied" || d == "expired" || d == "cancelled") && text_of(outcome) == d;
  }
  if (!is_word(json_member(p, "integration_type"), {"rerod"}) || !pair || !counted(json_member(p, "duration_ms"))) {
    return fail("invalid integration action outcome metrics");
  }
  const json* failure = json_member(p, "failure_type");
  const bool fits = text_of(outcome) == "succeeded"
                        ? failure == nullptr
                        : is_word(failure, {"expired", "changed", "declined", "cancelled", "uncertain", "unattended",
                                            "unavailable", "already_used", "not_submitted", "invalid_action"});
  if (!fits) return fail("invalid integration action failure category");
  return {};
}

Status check_chat_title(const json& p) {
  const json* deferred = json_member(p, "deferred");
  if (!is_word(json_member(p, "outcome"), {"empty", "failed", "applied", "discarded"}) || deferred == nullptr ||
      !deferred->is_boolean() || !counted(json_member(p, "duration_ms"))) {
    return fail("invalid chat title outcome metrics");
  }
  if (const json* failure = json_member(p, "failure_type"); failure != nullptr && !is_word(failure, kChatTitleFailures)) {
    return fail("invalid chat title failure category");
  }
  return {};
}

bool is_localisation_event(std::string_view event) { return event.starts_with("ui_"); }

Status check_localisation_event(std::string_view event, Keys keys, const json& p) {
  if (json_member(p, "effective_locale") == nullptr) return fail("missing effective UI locale");
  for (std::string_view key : keys) {
    if (key == "notice_version" || key == "failure_type") continue;
    if (json_member(p, key) == nullptr) return fail("missing localization analytics property");
  }
  if (event == "ui_language_notice") {
    const json* notice = json_member(p, "notice_version");
    if (!counted(notice) || (notice->get<std::uint64_t>() != 1 && notice->get<std::uint64_t>() != 2)) {
      return fail("missing notice version");
    }
  }
  if (text_of(json_member(p, "outcome")) == "failure" && json_member(p, "failure_type") == nullptr) {
    return fail("missing failure category");
  }
  return {};
}

// The vocabulary of one property of a localisation event.
bool localisation_value_fits(std::string_view event, std::string_view key, const json& value) {
  const json* v = &value;
  if (key == "source") return is_word(v, {"onboarding", "settings"});
  if (key == "action") return is_word(v, {"shown", "opened", "dismissed"});
  if (key == "reason") return is_word(v, {"catalog_unavailable", "missing_key"});
  if (key == "outcome") return is_word(v, {"success", "failure"});
  if (key == "namespace") return is_word(v, {"ui", "chat", "setup", "radar", "memory", "settings", "automations"});
  if (key == "failure_type") {
    return is_word(v, {"native", "storage"}) || (event == "ui_language_changed" && is_word(v, {"catalog"}));
  }
  if (key == "previous_mode" || key == "preference_mode") return is_word(v, {"explicit", "system"});
  if (key == "notice_version") return counted(v) && (value.get<std::uint64_t>() == 1 || value.get<std::uint64_t>() == 2);
  if (key == "previous_locale" || key == "requested_locale") {
    return is_word(v, {"unavailable", "system"}) || enabled_locale(v);
  }
  if (key == "resolution_reason") return is_word(v, {"system", "explicit", "fallback"});
  if (key == "previous_category") return is_word(v, {"en", "zh", "missing", "invalid", "supported", "unavailable"});
  if (key == "installation_cohort") return is_word(v, {"fresh", "existing", "unknown"});
  if (key == "locale_schema_version") return counted(v) && value.get<std::uint64_t>() == 23;
  return false;
}

// A UUID in any of its text forms whose version nibble (the first digit of the seventh byte) is 4; the
// variant bits are not looked at.
bool uuid_v4_text(const json* value) {
  if (!text_value(value)) return false;
  const std::string_view text = text_of(value);
  if (!parses_as_uuid(text)) return false;
  std::size_t digits = 0;
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    if (digits++ == 12) return c == '4';
  }
  return false;
}

}  // namespace

std::optional<std::span<const std::string_view>> analytics_event_allowlist(std::string_view event) {
  return find_keys(event, false);
}

Status check_analytics_value(const json& value) {
  bool fits = true;
  if (value.is_string()) {
    fits = value.get_ref<const std::string&>().size() <= 160;
  } else if (value.is_array()) {
    fits = value.size() <= 20 && std::ranges::all_of(value, [](const json& item) { return check_analytics_value(item).has_value(); });
  } else if (value.is_object()) {
    fits = false;
  }
  if (!fits) return fail("analytics values must be scalar, short strings, or short arrays");
  return {};
}

bool personal_metric_is_valid(std::string_view event, const json& p) {
  if (!p.is_object()) return false;
  const auto sign_in_fields = [&] {
    return uuid_v4_text(json_member(p, "sign_in_id")) && is_word(json_member(p, "provider"), {"google", "microsoft"}) &&
           is_word(json_member(p, "cohort"), {"returning", "onboarding", "unknown"});
  };
  if (event == "personal_v2_sign_in") {
    return sign_in_fields() &&
           is_word(json_member(p, "outcome"),
                   {"started", "expired", "succeeded", "cancelled", "superseded", "start_failed", "browser_failed",
                    "storage_failed", "provider_error", "exchange_failed", "provider_denied", "provider_unavailable"});
  }
  if (event == "personal_v2_first_cloud_success") {
    return sign_in_fields() && is_word(json_member(p, "operation"), {"responses", "chat"});
  }
  if (event == "personal_v2_key_store_failure") {
    return is_word(json_member(p, "operation"), {"sign", "create", "retire"}) &&
           is_word(json_member(p, "failure_type"), {"locked", "failed", "missing"});
  }
  if (event == "personal_v2_unattended_result") {
    return is_word(json_member(p, "kind"), {"channel", "scheduled", "timeline_recap", "timeline_activities"}) &&
           is_word(json_member(p, "outcome"), {"other", "sign_in_required"});
  }
  return false;
}

namespace {

Status validate_event(std::string_view event, bool timed, const std::optional<std::string>& run_id, const json& p) {
  if (!p.is_object()) return fail("analytics event properties must be an object");

  // 1. The event's keys.
  std::optional<Keys> keys;
  if (event.size() >= kPersonalPrefix.size() && event.starts_with(kPersonalPrefix)) {
    keys = find_keys(event, true);
  } else if (event.size() >= kRadarPrefix.size() && event.starts_with(kRadarPrefix)) {
    keys = radar_event_properties(event);
  } else {
    keys = find_keys(event, false);
  }
  if (!keys) return fail("analytics event is not allowlisted: " + std::string(event));

  // 2. Setup context belongs to setup attempts only.
  if (timed || run_id) {
    if (event != "onboarding_setup_started" && event != "onboarding_setup_completed" &&
        event != "onboarding_setup_step_completed") {
      return fail("setup context is only allowed for setup attempt events");
    }
    if (run_id && (run_id->empty() || run_id->size() > 128)) {
      return fail("invalid onboarding run id");
    }
  }

  // 3-12. The event rules, before any unknown key is reported.
  if (event.starts_with(kPersonalPrefix) && !personal_metric_is_valid(event, p)) {
    return fail("Invalid personal cloud metric");
  }
  if (event == "account_verification_required" && !is_word(json_member(p, "reason"), {"unverified_record"})) {
    return fail("invalid account verification reason");
  }
  if (const json* launch = json_member(p, "update_launch"); launch != nullptr && !is_word(launch, kUpdateLaunch)) {
    return fail("invalid update launch category");
  }
  if (event == "app_update_recovery") TAVRIN_RETURN_IF_ERROR(check_update_recovery(p));
  if (const json* surface = json_member(p, "recovery_surface"); surface != nullptr && !is_word(surface, kRecoverySurfaces)) {
    return fail("invalid update recovery surface");
  }
  if (event == "storage_encryption_result") TAVRIN_RETURN_IF_ERROR(check_storage_result(p));
  if (event == "integration_action_result") TAVRIN_RETURN_IF_ERROR(check_integration_action(p));
  const bool localisation = is_localisation_event(event);
  if (localisation) TAVRIN_RETURN_IF_ERROR(check_localisation_event(event, *keys, p));
  if (event.starts_with(kRadarPrefix)) TAVRIN_RETURN_IF_ERROR(check_radar_properties(event, p));
  if (event == "chat_title_generated") TAVRIN_RETURN_IF_ERROR(check_chat_title(p));

  // 13. Each property, in byte order of the keys.
  for (const auto& [key, value] : p.items()) {
    if (key == "ui_session_id") {
      if (!value.is_string() || !parses_as_uuid(value.get_ref<const std::string&>())) {
        return fail("invalid UI session id");
      }
      continue;
    }
    if (key == "effective_locale") {
      if (!is_word(&value, {"unknown"}) && !enabled_locale(&value)) return fail("invalid UI locale");
      continue;
    }
    if (localisation && !localisation_value_fits(event, key, value)) {
      return fail("invalid localization analytics property");
    }
    if (std::ranges::find(*keys, std::string_view(key)) == keys->end()) {
      return fail("analytics property is not allowlisted: " + key);
    }
    TAVRIN_RETURN_IF_ERROR(check_analytics_value(value));
    if (key == "model" && (event == "chat_title_generated" || event == "chat_message_submitted") &&
        !is_word(&value, kRoutingCategories)) {
      return fail("analytics model must be an allowlisted routing category");
    }
  }
  return {};
}

}  // namespace

Status validate_analytics_event(const CaptureRequest& request) {
  return validate_event(request.event, request.occurred_at_ms.has_value(), request.onboarding_run_id,
                        request.properties);
}

Status validate_analytics_event(std::string_view event, const json& properties) {
  return validate_event(event, false, std::nullopt, properties);
}

}  // namespace tavrin::analytics
