#include "memory/radar/external/import.hpp"

#include <set>
#include <vector>

#include "analytics/radar_properties.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "database/app/settings.hpp"
#include "memory/radar/external/linear.hpp"
#include "memory/radar/todos/effects.hpp"

namespace tavrin::memory::radar::external {

using nlohmann::json;
using workspace::default_radar_workspace;
using workspace::load_workspace_setting;

namespace {


// A managed source is off until the user turns it on.
bool source_enabled(const json& document, const std::string& key) { return workspace::radar_source_enabled(document, key); }

struct RunState {
  std::uint32_t eligible = 0, succeeded = 0;
  std::uint64_t checked = 0;
  json errors = json::array();
  bool changed = false;
};

// Object builders kept out of the coroutines: GCC 12 miscompiles brace-initialised JSON in their frames.
json busy_answer() { return json{{"busy", true}, {"errors", json::array()}}; }
json error_entry(std::string message, const std::string& source) { return json{{"message", std::move(message)}, {"source", source}}; }
json run_answer(RunState run) {
  return json{{"checked", run.checked}, {"eligible", run.eligible}, {"errors", std::move(run.errors)},
              {"succeeded", run.succeeded}};
}

// The store phase of one connection: Status for its error entry; skipped connections answer success
// without counting.
Task<Status> store_connection(const RadarWorkspace& workspace, database::app::AppDatabase db,
                              LinearConnections& service, const std::string& connection_id,
                              std::vector<json> imported, RunState& run) {
  AsyncMutex::Lock held = co_await workspace.lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(json document,
                             co_await load_workspace_setting(db, workspace::kWorkspaceKey, default_radar_workspace()));
  if (!source_enabled(document, "managed:" + connection_id)) co_return Status{};
  bool ready = false;
  const std::vector<json> views = co_await service.views();
  for (const json& view : views) {
    ready = ready || (view.value("id", std::string()) == connection_id && view.value("status", std::string()) == "ready");
  }
  if (!ready) co_return Status{};
  TAVRIN_CO_ASSIGN_OR_RETURN(json hidden, co_await load_workspace_setting(db, workspace::kExternalHiddenKey, json::array()));
  if (hidden.is_array()) {
    std::erase_if(imported, [&](const json& record) {
      return std::find(hidden.begin(), hidden.end(), record.value("id", json())) != hidden.end();
    });
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(json stored, co_await load_workspace_setting(db, workspace::kExternalTasksKey, json::array()));
  if (!stored.is_array()) co_return fail("Invalid saved tasks");
  const json before = stored;
  const json imported_list(imported);
  merge_external_tasks(stored, imported_list, connection_id);
  if (workspace::json_depth(stored) > workspace::kMaxSettingDepth) {
    co_return fail(std::string(workspace::kTooDeepFromLinearText));
  }
  const bool changed = stored != before;
  if (changed) {
    TAVRIN_CO_RETURN_IF_ERROR(
        co_await database::app::set_setting_json(db, std::string(workspace::kExternalTasksKey), stored));
  }
  run.checked += imported.size();
  ++run.succeeded;
  run.changed = run.changed || changed;
  co_return Status{};
}

void report_managed_sync(const todos::RadarOperationAnalytics& operation, const std::string& trigger,
                         const Result<json>& run) {
  if (!run) {
    operation.capture_radar_check_completed("managed_sync", trigger, "failure", std::string(run.error().what()),
                                            json::object());
    return;
  }
  std::optional<std::string> outcome = managed_sync_outcome(*run);
  if (!outcome) return;
  std::optional<std::string> first_error;
  const json* errors = json_member(*run, "errors");
  if (errors && errors->is_array() && !errors->empty()) {
    const json* message = json_member(errors->front(), "message");
    if (message && message->is_string()) first_error = message->get<std::string>();
  }
  const json* checked = json_member(*run, "checked");
  const std::uint64_t processed = checked && analytics::is_unsigned_integer(*checked) ? checked->get<std::uint64_t>() : 0;
  operation.capture_radar_check_completed("managed_sync", trigger, *outcome, first_error, json{{"processed", processed}});
}

Task<Result<json>> run_reported(const RadarWorkspace& workspace, std::string actor, std::string trigger) {
  const todos::RadarOperationAnalytics operation =
      todos::radar_operation_analytics(std::move(actor), workspace.analytics, workspace.clock);
  Result<json> run = co_await sync_managed_sources(workspace);
  report_managed_sync(operation, trigger, run);
  co_return run;
}

}  // namespace

void merge_external_tasks(json& stored, const json& imported, std::string_view connection_id) {
  std::set<std::string> ids;
  for (const json& record : imported) {
    if (const json* id = json_member(record, "id"); id && id->is_string()) ids.insert(id->get<std::string>());
  }
  json kept = json::array();
  for (json& record : stored) {
    const json* connection = json_member(record, "connection");
    const json* status = json_member(record, "status");
    const json* id = json_member(record, "id");
    const bool ours = connection && connection->is_string() && connection->get_ref<const std::string&>() == connection_id;
    const bool done = status && *status == "done";
    const bool returned = id && id->is_string() && ids.contains(id->get<std::string>());
    if (ours && !done && !returned) continue;
    kept.push_back(std::move(record));
  }
  stored = std::move(kept);
  for (const json& record : imported) {
    const json id = record.is_object() ? record.value("id", json()) : json();
    auto found = std::find_if(stored.begin(), stored.end(), [&](const json& s) {
      const json* sid = json_member(s, "id");
      return sid && *sid == id;
    });
    if (found == stored.end()) {
      if (record.value("closed", false) != true) stored.push_back(record);
      continue;
    }
    const json& s = *found;
    json merged = record;
    for (const char* key : {"status", "createdAt", "updatedAt"}) merged[key] = s.value(key, json());
    if (s.contains("completedAt")) {
      merged["completedAt"] = s["completedAt"];
    } else if (s.value("status", json()) == "done") {
      merged["completedAt"] = s.value("updatedAt", json());
    } else {
      merged["completedAt"] = nullptr;
    }
    if (merged == s) continue;
    merged["updatedAt"] = record.value("updatedAt", json());
    *found = std::move(merged);
  }
}

Task<Result<json>> sync_managed_sources(const RadarWorkspace& workspace) {
  if (!workspace.import_gate->try_take()) co_return busy_answer();
  struct Release {
    PermitQueue* gate;
    ~Release() { gate->release(); }
  } release{workspace.import_gate.get()};

  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, workspace.app_database());
  if (!workspace.managed) co_return fail("Managed integrations are not available");
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<LinearConnections> service, workspace.managed());
  TAVRIN_CO_ASSIGN_OR_RETURN(json document,
                             co_await load_workspace_setting(db, workspace::kWorkspaceKey, default_radar_workspace()));
  RunState run;
  const std::vector<json> views = co_await service->views();
  for (const json& view : views) {
    const std::string id = view.value("id", std::string());
    const std::string key = "managed:" + id;
    const std::string status = view.value("status", std::string());
    if (view.value("provider_id", std::string()) != "linear" || !source_enabled(document, key) || status == "disconnected" ||
        status == "needs_auth") {
      continue;
    }
    ++run.eligible;
    auto importing = service->import_issues(id);
    Result<std::vector<json>> imported = co_await std::move(importing);
    Status stored = std::unexpected(Error(""));
    if (imported) {
      stored = co_await store_connection(workspace, db, *service, id, std::move(*imported), run);
    } else {
      stored = std::unexpected(imported.error());
    }
    if (!stored) run.errors.push_back(error_entry(stored.error().what(), key));
  }
  if (run.changed && workspace.todos_changed) workspace.todos_changed(0, static_cast<std::uint32_t>(run.checked));
  co_return run_answer(std::move(run));
}

std::optional<std::string> managed_sync_outcome(const json& run) {
  if (const json* busy = json_member(run, "busy"); busy && *busy == true) return std::nullopt;
  const json* eligible = json_member(run, "eligible");
  if (eligible == nullptr || !eligible->is_number_integer() || eligible->get<std::int64_t>() <= 0) return std::nullopt;
  const json* errors = json_member(run, "errors");
  if (errors == nullptr || !errors->is_array() || errors->empty()) return "success";
  const json* succeeded = json_member(run, "succeeded");
  if (succeeded && succeeded->is_number_integer() && succeeded->get<std::int64_t>() > 0) return "partial";
  return "failure";
}

Task<Result<json>> radar_sources_sync(const RadarWorkspace& workspace) {
  co_return co_await run_reported(workspace, "user", "manual");
}

Task<void> refresh_external_tasks(const RadarWorkspace& workspace, std::string trigger) {
  Result<json> run = co_await run_reported(workspace, "system", std::move(trigger));
  if (!run) print_stderr_line("Radar managed sources: " + std::string(run.error().what()));
}

}  // namespace tavrin::memory::radar::external
