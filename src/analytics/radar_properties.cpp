#include "analytics/radar_properties.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::analytics {
namespace {

using nlohmann::json;
using Keys = std::span<const std::string_view>;

constexpr std::string_view kViewed[] = {"scope", "surface", "operation_id", "actor"};
constexpr std::string_view kViewedRequired[] = {"operation_id", "surface"};
constexpr std::string_view kCheckCompleted[] = {"operation_id", "actor",   "stage",     "trigger", "outcome",
                                                "duration_ms",  "failure_type", "added", "updated", "processed",
                                                "skipped",      "pending", "expired",   "fulfilled_expired"};
constexpr std::string_view kCheckCompletedRequired[] = {"operation_id", "actor", "stage", "trigger", "outcome"};
constexpr std::string_view kHelp[] = {"scope",       "operation_id", "actor",  "surface", "item_id",
                                      "source_kind", "outcome",      "reused", "source_available", "duration_ms"};
constexpr std::string_view kHelpRequested[] = {"operation_id", "surface", "item_id", "source_kind"};
constexpr std::string_view kHelpResult[] = {"operation_id", "surface", "item_id", "source_kind", "outcome"};
constexpr std::string_view kItem[] = {"operation_id", "actor",  "item_id",  "origin",     "action",
                                      "dismiss_reason", "edited", "cascaded", "source_kind"};
constexpr std::string_view kItemRequired[] = {"operation_id", "item_id", "actor", "origin"};
constexpr std::string_view kFocus[] = {"operation_id", "actor", "surface", "item_id", "enabled"};
constexpr std::string_view kFocusRequired[] = {"operation_id", "actor", "surface", "item_id"};
constexpr std::string_view kSource[] = {"scope", "surface", "operation_id", "actor", "item_id", "origin", "source_kind"};
constexpr std::string_view kSourceRequired[] = {"operation_id", "item_id", "surface", "origin"};
constexpr std::string_view kExpired[] = {"operation_id", "actor", "reason", "count"};
constexpr std::string_view kExpiredRequired[] = {"operation_id", "actor", "reason"};
constexpr std::string_view kOrganized[] = {"operation_id", "actor", "surface", "item_id", "list_id", "initial", "cascaded"};
constexpr std::string_view kOrganizedRequired[] = {"operation_id", "actor", "surface", "item_id", "list_id"};
constexpr std::string_view kConfigured[] = {"operation_id", "actor",   "surface",        "source_kind",
                                            "enabled",      "routing", "routing_changed"};
constexpr std::string_view kConfiguredRequired[] = {"operation_id", "actor", "surface", "source_kind", "routing"};
constexpr std::string_view kOrganization[] = {"operation_id", "actor", "surface", "entity", "entity_id", "action"};
constexpr std::string_view kExternal[] = {"operation_id", "actor",  "surface",       "item_id",
                                          "source_kind",  "action", "source_update", "outcome"};
constexpr std::string_view kExternalRequired[] = {"operation_id", "actor", "item_id", "source_kind", "action", "outcome"};
constexpr std::string_view kReview[] = {"scope", "operation_id", "actor", "surface", "item_id", "origin"};
constexpr std::string_view kReviewRequired[] = {"operation_id", "surface", "item_id", "origin"};

struct RadarEvent {
  std::string_view name;
  Keys allowed;
  Keys required;
};

constexpr RadarEvent kEvents[] = {
    {"radar_viewed", kViewed, kViewedRequired},
    {"radar_check_requested", kViewed, kViewedRequired},
    {"radar_check_completed", kCheckCompleted, kCheckCompletedRequired},
    {"radar_help_requested", kHelp, kHelpRequested},
    {"radar_help_result", kHelp, kHelpResult},
    {"radar_item_action", kItem, kItemRequired},
    {"radar_item_created", kItem, kItemRequired},
    {"radar_item_completed", kItem, kItemRequired},
    {"radar_focus_changed", kFocus, kFocusRequired},
    {"radar_source_opened", kSource, kSourceRequired},
    {"radar_suggestion_shown", kSource, kSourceRequired},
    {"radar_items_expired", kExpired, kExpiredRequired},
    {"radar_task_organized", kOrganized, kOrganizedRequired},
    {"radar_source_configured", kConfigured, kConfiguredRequired},
    {"radar_organization_changed", kOrganization, kOrganization},
    {"radar_external_task_action", kExternal, kExternalRequired},
    {"radar_review_details_opened", kReview, kReviewRequired},
};

const RadarEvent* find_event(std::string_view name) {
  for (const RadarEvent& event : kEvents) {
    if (event.name == name) return &event;
  }
  return nullptr;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) { return std::ranges::all_of(text, is_hex); }

bool hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool one_of(const json& value, std::initializer_list<std::string_view> words) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return std::ranges::find(words, std::string_view(text)) != words.end();
}

bool text_with(const json& value, bool (*shape)(std::string_view)) {
  return value.is_string() && shape(value.get_ref<const std::string&>());
}

bool id_text(std::string_view text) { return parses_as_uuid(text) || is_hex64(text); }

// The rule of `key` on `event`; false also for a key without a rule.
bool value_fits(std::string_view event, std::string_view key, const json& value) {
  if (key == "scope") return text_with(value, is_hex64);
  if (key == "operation_id") return text_with(value, parses_as_uuid);
  if (key == "item_id" || key == "list_id" || key == "entity_id") return text_with(value, id_text);
  if (key == "actor") return one_of(value, {"user", "agent", "system"});
  if (key == "surface") return one_of(value, {"todos", "focus", "review", "sources", "area", "list", "done"});
  if (key == "stage") return one_of(value, {"sync", "extraction", "managed_sync"});
  if (key == "trigger") return one_of(value, {"timer", "after_sync", "manual", "launch"});
  if (key == "outcome") return one_of(value, {"success", "partial", "failure"});
  if (key == "origin") return one_of(value, {"detected", "assigned", "manual"});
  if (key == "entity") return one_of(value, {"area", "list"});
  if (key == "reason") return one_of(value, {"fulfilled", "learned", "age"});
  if (key == "routing") return one_of(value, {"automatic", "area", "none"});
  if (key == "source_kind") return one_of(value, {"event", "linear", "manual", "message", "unknown"});
  if (key == "failure_type") {
    return one_of(value, {"parse", "timeout", "network", "unknown", "cancelled", "rate_limit", "permission",
                          "not_connected", "account_changed"});
  }
  if (key == "dismiss_reason") return one_of(value, {"not_mine", "not_a_task", "already_done", "never_from_sender"});
  if (key == "action") {
    if (event == "radar_organization_changed") return one_of(value, {"move", "create", "rename", "delete"});
    if (event == "radar_external_task_action") return one_of(value, {"reopen", "remove", "complete"});
    return one_of(value, {"edit", "undo", "accept", "snooze", "delete", "dismiss", "unsnooze"});
  }
  for (std::string_view count : {"added", "count", "updated", "skipped", "pending", "expired", "processed",
                                 "duration_ms", "fulfilled_expired"}) {
    if (key == count) return is_unsigned_integer(value);
  }
  for (std::string_view flag : {"reused", "edited", "enabled", "initial", "cascaded", "source_update",
                                "routing_changed", "source_available"}) {
    if (key == flag) return value.is_boolean();
  }
  return false;
}

}  // namespace

bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return hyphenated_uuid(text.substr(9));
  return hyphenated_uuid(text);
}

bool is_hex64(std::string_view text) { return text.size() == 64 && all_hex(text); }

bool is_unsigned_integer(const json& value) {
  // Built in this process a count may be a signed integer; what matters is that it is not negative.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::optional<std::span<const std::string_view>> radar_event_properties(std::string_view event) {
  const RadarEvent* found = find_event(event);
  if (found == nullptr) return std::nullopt;
  return found->allowed;
}

Status check_radar_properties(std::string_view event, const json& properties) {
  if (properties.is_object()) {
    for (const auto& [key, value] : properties.items()) {
      if (key == "ui_session_id" || key == "effective_locale" || value.is_null()) continue;
      if (!value_fits(event, key, value)) return fail("invalid Radar analytics property: " + key);
    }
  }
  const RadarEvent* found = find_event(event);
  if (found == nullptr) return fail("unknown Radar analytics event");
  for (std::string_view key : found->required) {
    auto it = properties.is_object() ? properties.find(key) : properties.end();
    if (it == properties.end() || !it->is_string()) return fail("missing Radar analytics property: " + std::string(key));
  }
  if (event == "radar_suggestion_shown" && properties.value("origin", json()) != "detected") {
    return fail("only detected suggestions have exposures");
  }
  return {};
}

}  // namespace tavrin::analytics
