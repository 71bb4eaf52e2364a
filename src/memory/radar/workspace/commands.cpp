#include "memory/radar/workspace/commands.hpp"

#include <set>

#include "database/app/settings.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/external/linear.hpp"
#include "memory/radar/todos/effects.hpp"
#include "memory/radar/workspace/analytics.hpp"

namespace tavrin::memory::radar::workspace {

using nlohmann::json;

namespace {

std::uint64_t stored_revision(const json& document) {
  if (!document.is_object()) return 0;
  auto revision = document.find("revision");
  if (revision == document.end() || !revision->is_number_unsigned()) return 0;
  return revision->get<std::uint64_t>();
}

json nullable_int(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }
json nullable_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

Result<json> read_todo_summary(database::Connection& c) {
  TAVRIN_ASSIGN_OR_RETURN(auto rows, c.prepare("SELECT id, kind, status, source_kind, due_at, snoozed_until FROM radar_todos"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<json> todos, database::collect_rows<json>(rows, [](database::RowReader& row) {
    return json{{"id", row.lossy_text("id")},
                {"kind", row.lossy_text("kind")},
                {"status", row.lossy_text("status")},
                {"sourceKind", nullable_text(row.optional_lossy_text("source_kind"))},
                {"dueAt", nullable_int(row.optional_int64("due_at"))},
                {"snoozedUntil", nullable_int(row.optional_int64("snoozed_until"))}};
  }));
  return json(std::move(todos));
}

// Kept out of the coroutine: GCC 12 miscompiles brace-initialised JSON in coroutine frames.
json load_answer(json config, json tasks, json summary) {
  return json{{"config", std::move(config)}, {"tasks", std::move(tasks)}, {"todoSummary", std::move(summary)}};
}

// The keys of the saved Linear connections' sources; none when the service is missing.
Task<std::set<std::string>> linear_source_keys(const RadarWorkspace& workspace) {
  std::set<std::string> keys;
  if (!workspace.managed) co_return keys;
  auto service = workspace.managed();
  if (!service) co_return keys;
  const std::vector<json> views = co_await (*service)->views();
  for (const json& view : views) {
    if (view.value("provider_id", std::string()) == "linear") keys.insert("managed:" + view.value("id", std::string()));
  }
  co_return keys;
}

}  // namespace

Task<Result<json>> radar_workspace_load(const RadarWorkspace& workspace, database::vault::Db memory_db) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, workspace.app_database());
  AsyncMutex::Lock held = co_await workspace.lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(json tasks, co_await load_workspace_setting(db, kExternalTasksKey, json::array()));
  TAVRIN_CO_ASSIGN_OR_RETURN(json document, co_await load_workspace_setting(db, kWorkspaceKey, default_radar_workspace()));
  TAVRIN_CO_ASSIGN_OR_RETURN(json summary, co_await memory_db.call(read_todo_summary));
  std::set<std::string> known;
  for (const json& todo : summary) known.insert(todo["id"].get<std::string>());
  if (!tasks.is_array()) co_return fail("Invalid saved tasks");
  for (const json& task : tasks) {
    if (task.is_object() && task.contains("id") && task["id"].is_string()) known.insert(task["id"].get<std::string>());
  }
  const std::uint64_t revision = stored_revision(document);
  if (prune_workspace_references(document, known)) {
    document["revision"] = revision + 1;
    TAVRIN_CO_RETURN_IF_ERROR(co_await database::app::set_setting_json(db, std::string(kWorkspaceKey), document));
  }
  co_return load_answer(std::move(document), std::move(tasks), std::move(summary));
}

Task<Result<json>> radar_workspace_save(const RadarWorkspace& workspace, WorkspaceSave save) {
  const bool automatic = save.automatic.value_or(false);
  const todos::RadarOperationAnalytics analytics =
      todos::radar_operation_analytics(automatic ? "system" : "user", workspace.analytics, workspace.clock);
  TAVRIN_CO_RETURN_IF_ERROR(validate_radar_workspace(save.config));
  // A deeper document would be stored, then refused by every later read.
  if (json_depth(save.config) > kMaxSettingDepth) co_return fail("Invalid Radar settings");
  json config = std::move(save.config);
  json previous;
  {
    AsyncMutex::Lock held = co_await workspace.lock->lock();
    TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, workspace.app_database());
    TAVRIN_CO_ASSIGN_OR_RETURN(previous, co_await load_workspace_setting(db, kWorkspaceKey, default_radar_workspace()));
    // A stored value that is JSON but no object (written by something else) counts as revision 0, so the
    // interface can still save over it.
    if (stored_revision(previous) != save.expected_revision) co_return fail(std::string(kStaleRevisionText));
    config["revision"] = save.expected_revision + 1;
    TAVRIN_CO_RETURN_IF_ERROR(co_await database::app::set_setting_json(db, std::string(kWorkspaceKey), config));
  }
  const std::string surface = analytics_surface_or_todos(save.analytics_surface);
  std::vector<WorkspaceEvent> events = workspace_change_events(previous, config, surface, {}, automatic);
  const bool sources_changed = std::any_of(events.begin(), events.end(),
                                           [](const WorkspaceEvent& e) { return e.first == "radar_source_configured"; });
  if (sources_changed) {
    const std::set<std::string> keys = co_await linear_source_keys(workspace);
    events = workspace_change_events(previous, config, surface, keys, automatic);
  }
  for (auto& [name, properties] : events) analytics.capture_radar_event_if_current(name, std::move(properties));
  co_return config;
}

}  // namespace tavrin::memory::radar::workspace
