#include "memory/radar/workspace/document.hpp"

#include <algorithm>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/settings.hpp"

namespace tavrin::memory::radar::workspace {

using nlohmann::json;

namespace {

bool valid_name(const json* name) {
  if (name == nullptr || !name->is_string()) return false;
  const std::string& text = name->get_ref<const std::string&>();
  return text.size() <= 300 && !trim_unicode_space(text).empty();
}

}  // namespace

bool radar_source_enabled(const json& document, std::string_view key) {
  const json* sources = json_member(document, "sources");
  const json* entry = sources ? json_member(*sources, key) : nullptr;
  const json* flag = entry ? json_member(*entry, "enabled") : nullptr;
  if (flag != nullptr && flag->is_boolean()) return flag->get<bool>();
  return key.starts_with("google:");
}

json default_radar_workspace() {
  return json{
      {"revision", 0},
      {"areas", json::array({{{"id", "work"}, {"name", "Work"}}, {{"id", "personal"}, {"name", "Personal"}}})},
      {"lists", json::array({{{"id", "work-unfiled"}, {"name", "Unfiled"}, {"area", "work"}, {"system", true}},
                             {{"id", "personal-unfiled"}, {"name", "Unfiled"}, {"area", "personal"}, {"system", true}}})},
      {"assignments", json::object()},
      {"focus", json::array()},
      {"sources", json::object()},
  };
}

Status validate_radar_workspace(const json& document) {
  const json* areas = json_member(document, "areas");
  if (areas == nullptr || !areas->is_array()) return fail("Missing areas");
  const json* lists = json_member(document, "lists");
  if (lists == nullptr || !lists->is_array()) return fail("Missing lists");
  std::vector<json> ids;
  for (const json* collection : {areas, lists}) {
    for (const json& element : *collection) {
      const json* id = json_member(element, "id");
      if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return fail("Missing id");
      if (!valid_name(json_member(element, "name"))) return fail("Invalid name");
      if (std::find(ids.begin(), ids.end(), *id) != ids.end()) return fail("Duplicate id");
      ids.push_back(*id);
    }
  }
  for (const json& list : *lists) {
    const json* area = json_member(list, "area");
    if (area == nullptr || area->is_null()) continue;
    const bool known = std::any_of(areas->begin(), areas->end(), [&](const json& a) { const json* id = json_member(a, "id"); return id && *id == *area; });
    if (!known) return fail("Unknown area");
  }
  const json* assignments = json_member(document, "assignments");
  if (assignments == nullptr || !assignments->is_object()) return fail("Missing assignments");
  for (const auto& [item, list_id] : assignments->items()) {
    const bool known = std::any_of(lists->begin(), lists->end(), [&](const json& l) { const json* id = json_member(l, "id"); return id && *id == list_id; });
    if (!known) return fail("Unknown list");
  }
  const json* focus = json_member(document, "focus");
  const json* sources = json_member(document, "sources");
  if (focus == nullptr || !focus->is_array() || sources == nullptr || !sources->is_object()) {
    return fail("Invalid Radar settings");
  }
  return {};
}

bool prune_workspace_references(json& document, const std::set<std::string>& known) {
  const json before = document;
  auto is_known = [&](const std::string& id) { return known.contains(id); };
  if (auto it = document.find("assignments"); it != document.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end();) {
      entry = is_known(entry.key()) ? std::next(entry) : it->erase(entry);
    }
  }
  if (auto it = document.find("focus"); it != document.end() && it->is_array()) {
    json kept = json::array();
    for (const json& id : *it) {
      if (id.is_string() && is_known(id.get<std::string>())) kept.push_back(id);
    }
    *it = std::move(kept);
  }
  return document != before;
}

bool is_analytics_surface(std::string_view text) {
  for (std::string_view surface : {"area", "list", "done", "todos", "focus", "review", "sources"}) {
    if (text == surface) return true;
  }
  return false;
}

std::string analytics_surface_or_todos(const std::optional<std::string>& surface) {
  return surface && is_analytics_surface(*surface) ? *surface : std::string("todos");
}

int json_depth(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const json& child : value) deepest = std::max(deepest, json_depth(child));
  return deepest + 1;
}

Result<json> parse_radar_setting(std::string_view text) {
  if (json_text_deeper_than(text, kMaxSettingDepth)) return fail(std::string(kUnreadableText));
  Result<json> parsed = parse_json(text);
  if (!parsed) return fail(std::string(kUnreadableText));
  return parsed;
}

Task<Result<json>> load_workspace_setting(database::app::AppDatabase db, std::string_view key, json fallback) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> text, co_await database::app::get_setting(db, std::string(key)));
  if (!text) co_return fallback;
  co_return parse_radar_setting(*text);
}

Task<std::array<bool, 2>> radar_google_sources_enabled(const RadarWorkspace& workspace) {
  std::array<bool, 2> enabled{true, true};
  if (!workspace.app_database) co_return enabled;
  Result<database::app::AppDatabase> db = workspace.app_database();
  if (!db) co_return enabled;
  Result<json> document = co_await load_workspace_setting(*db, kWorkspaceKey, default_radar_workspace());
  if (!document) co_return enabled;
  const json* sources = json_member(*document, "sources");
  for (auto [index, key] : {std::pair{0, "google:gmail"}, std::pair{1, "google:calendar"}}) {
    const json* entry = sources ? json_member(*sources, key) : nullptr;
    const json* flag = entry ? json_member(*entry, "enabled") : nullptr;
    if (flag != nullptr && flag->is_boolean()) enabled[index] = flag->get<bool>();
  }
  co_return enabled;
}

}  // namespace tavrin::memory::radar::workspace
