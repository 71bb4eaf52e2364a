#include "memory/radar/workspace/analytics.hpp"

#include <algorithm>

#include "analytics/radar_properties.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "memory/radar/workspace/document.hpp"

namespace tavrin::memory::radar::workspace {

using nlohmann::json;

namespace {

const json& member_or_null(const json& value, std::string_view name) {
  static const json null_value;  // constant: never written
  if (!value.is_object()) return null_value;
  auto found = value.find(name);
  return found == value.end() ? null_value : *found;
}

std::string id_text(const json& id) { return id.is_string() ? stable_id_for(id.get<std::string>()) : stable_id_for(""); }


void organisation_events(const json& old_doc, const json& new_doc, const char* collection, const char* entity,
                         const std::string& surface, std::vector<WorkspaceEvent>& out) {
  auto elements = [&](const json& doc) {
    const json& value = member_or_null(doc, collection);
    return value.is_array() ? value : json::array();
  };
  const json before = elements(old_doc), after = elements(new_doc);
  auto event = [&](const json& id, const char* action) {
    out.emplace_back("radar_organization_changed",
                     json{{"surface", surface}, {"entity", entity}, {"entity_id", id_text(id)}, {"action", action}});
  };
  auto find = [](const json& in, const json& id) -> const json* {
    for (const json& element : in) {
      if (member_or_null(element, "id") == id) return &element;
    }
    return nullptr;
  };
  for (const json& element : after) {
    const json& id = member_or_null(element, "id");
    const json* old_element = find(before, id);
    if (old_element == nullptr) {
      event(id, "create");
      continue;
    }
    if (member_or_null(element, "name") != member_or_null(*old_element, "name")) event(id, "rename");
    if (member_or_null(element, "area") != member_or_null(*old_element, "area")) event(id, "move");
  }
  for (const json& element : before) {
    const json& id = member_or_null(element, "id");
    if (find(after, id) == nullptr) event(id, "delete");
  }
}

}  // namespace

std::string stable_id_for(std::string_view text) {
  // Only the UUID forms the analytics allowlist reads pass unchanged; any other text is hashed.
  if (analytics::parses_as_uuid(text)) return std::string(text);
  return sha256_hex(byte_view(text));
}

json effective_source_area(const json& document, std::string_view source_key) {
  const json& entry = member_or_null(member_or_null(document, "sources"), source_key);
  if (entry.is_object() && entry.contains("area")) return entry["area"];
  if (source_key.starts_with("google:")) return "auto";
  const json& areas = member_or_null(document, "areas");
  if (areas.is_array()) {
    for (const json& area : areas) {
      if (member_or_null(area, "id") == "work") return "work";
    }
  }
  return nullptr;
}

std::vector<WorkspaceEvent> workspace_change_events(const json& old_doc, const json& new_doc, const std::string& surface,
                                                    const std::set<std::string>& linear_source_keys, bool automatic) {
  std::vector<WorkspaceEvent> out;
  organisation_events(old_doc, new_doc, "areas", "area", surface, out);
  organisation_events(old_doc, new_doc, "lists", "list", surface, out);

  // nlohmann's json keeps object members in ascending key order, which is the order asked for.
  const json& new_assignments = member_or_null(new_doc, "assignments");
  const json& old_assignments = member_or_null(old_doc, "assignments");
  const json& new_lists = member_or_null(new_doc, "lists");
  if (new_assignments.is_object()) {
    for (const auto& [item, value] : new_assignments.items()) {
      const json& old_value = member_or_null(old_assignments, item);
      if (old_value == value) continue;
      if (automatic && old_value.is_null()) continue;
      bool old_list_kept = false;
      if (new_lists.is_array()) {
        old_list_kept = std::any_of(new_lists.begin(), new_lists.end(),
                                    [&](const json& list) { return member_or_null(list, "id") == old_value; });
      }
      out.emplace_back("radar_task_organized",
                       json{{"surface", surface},
                            {"item_id", stable_id_for(item)},
                            {"list_id", value.is_string() ? stable_id_for(value.get<std::string>()) : stable_id_for("")},
                            {"initial", old_value.is_null()},
                            {"cascaded", !old_value.is_null() && !old_list_kept}});
    }
  }

  auto focus_ids = [](const json& doc) {
    std::set<std::string> ids;
    const json& focus = member_or_null(doc, "focus");
    if (focus.is_array()) {
      for (const json& id : focus) {
        if (id.is_string()) ids.insert(id.get<std::string>());
      }
    }
    return ids;
  };
  const std::set<std::string> old_focus = focus_ids(old_doc), new_focus = focus_ids(new_doc);
  std::set<std::string> every(old_focus);
  every.insert(new_focus.begin(), new_focus.end());
  for (const std::string& id : every) {
    const bool now = new_focus.contains(id);
    if (now == old_focus.contains(id)) continue;
    out.emplace_back("radar_focus_changed", json{{"surface", surface}, {"item_id", stable_id_for(id)}, {"enabled", now}});
  }

  const json& new_sources = member_or_null(new_doc, "sources");
  if (new_sources.is_object()) {
    for (const auto& [key, entry] : new_sources.items()) {
      const bool enabled_old = radar_source_enabled(old_doc, key), enabled_new = radar_source_enabled(new_doc, key);
      const json area_old = effective_source_area(old_doc, key), area_new = effective_source_area(new_doc, key);
      if (enabled_old == enabled_new && area_old == area_new) continue;
      const char* kind = key == "google:calendar"            ? "event"
                         : key == "google:gmail"             ? "message"
                         : linear_source_keys.contains(key) ? "linear"
                                                             : "unknown";
      const char* routing = area_new == "auto" ? "automatic" : area_new.is_null() ? "none" : "area";
      out.emplace_back("radar_source_configured", json{{"surface", surface},
                                                       {"source_kind", kind},
                                                       {"enabled", enabled_new},
                                                       {"routing", routing},
                                                       {"routing_changed", area_old != area_new}});
    }
  }
  return out;
}

}  // namespace tavrin::memory::radar::workspace
