#include "memory/radar/external/actions.hpp"

#include <utility>
#include <vector>

#include "core/json.hpp"
#include "database/app/settings.hpp"
#include "database/app/settings_batch.hpp"
#include "memory/radar/external/linear.hpp"
#include "memory/radar/todos/effects.hpp"
#include "memory/radar/workspace/analytics.hpp"

namespace tavrin::memory::radar::external {

using nlohmann::json;
using workspace::load_workspace_setting;

namespace {


template <class Json>
std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->template get<std::string>();
}

// A record of fixed shape: its keys in field order.
nlohmann::ordered_json statuses_answer(const json& statuses, bool writable) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["writable"] = writable;
  out["statuses"] = nlohmann::ordered_json(statuses);
  return out;
}

bool has_id(const json& record, const std::string& id) { return text_of(json_member(record, "id")) == id; }

Task<Result<json>> read_tasks(const RadarWorkspace& workspace) {
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, workspace.app_database());
  co_return co_await load_workspace_setting(db, workspace::kExternalTasksKey, json::array());
}

// The record with `id` in a stored list, optionally only an open one.
std::optional<json> find_task(const json& tasks, const std::string& id, bool open_only = false) {
  if (!tasks.is_array()) return std::nullopt;
  for (const json& record : tasks) {
    if (!has_id(record, id)) continue;
    if (open_only && text_of(json_member(record, "status")) != "accepted") continue;
    return record;
  }
  return std::nullopt;
}

Result<std::shared_ptr<LinearConnections>> managed_service(const RadarWorkspace& workspace) {
  if (!workspace.managed) return fail("Managed integrations are not available");
  return workspace.managed();
}

void report_task_action(const todos::RadarOperationAnalytics& operation, const std::string& id, const char* action,
                        bool source_update, const std::optional<std::string>& surface, bool succeeded) {
  operation.capture_radar_event_if_current("radar_external_task_action",
                                           json{{"item_id", workspace::stable_id_for(id)},
                                                {"source_kind", "linear"},
                                                {"action", action},
                                                {"source_update", source_update},
                                                {"surface", workspace::analytics_surface_or_todos(surface)},
                                                {"outcome", succeeded ? "success" : "failure"}});
}

// Both lists in one transaction, the hidden one first. Made outside the coroutine: GCC 12 destroys a
// lambda's moved-in captures twice when the lambda is built in a coroutine frame.
std::function<Status(database::Connection&)> store_hidden_and_tasks(std::string hidden, std::string tasks) {
  auto rows = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
      std::vector<std::pair<std::string, std::string>>{{std::string(workspace::kExternalHiddenKey), std::move(hidden)},
                                                       {std::string(workspace::kExternalTasksKey), std::move(tasks)}});
  return [rows](database::Connection& c) { return database::app::put_settings_batch(c, *rows); };
}

Task<Status> complete_steps(const RadarWorkspace& workspace, const ExternalCompletion& completion) {
  TAVRIN_CO_ASSIGN_OR_RETURN(json tasks, co_await read_tasks(workspace));
  std::optional<json> record = find_task(tasks, completion.id);
  if (!record) co_return fail(std::string(kTaskNotFoundText));
  std::optional<json> new_source_status;
  if (completion.source_status) {
    if (!completion.done) co_return fail("A source update is only supported when completing your task");
    TAVRIN_CO_ASSIGN_OR_RETURN(nlohmann::ordered_json found, co_await load_linear_statuses(workspace, completion.id));
    const nlohmann::ordered_json* statuses = json_member(found, "statuses");
    const nlohmann::ordered_json* chosen = nullptr;
    if (statuses && statuses->is_array()) {
      for (const nlohmann::ordered_json& status : *statuses) {
        if (text_of(json_member(status, "id")) == *completion.source_status) {
          chosen = &status;
          break;
        }
      }
    }
    if (chosen == nullptr) co_return fail("Select a valid Linear status");
    TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<LinearConnections> service, managed_service(workspace));
    std::optional<std::string> connection = text_of(json_member(*record, "connection"));
    if (!connection) co_return fail("Missing connection");
    TAVRIN_CO_ASSIGN_OR_RETURN(std::vector<json> tools, co_await service->tools(*connection));
    const bool save = std::any_of(tools.begin(), tools.end(),
                                  [](const json& tool) { return text_of(json_member(tool, "name")) == "save_issue"; });
    json arguments = json::object();
    arguments["id"] = record->value("remoteId", json());
    arguments["state"] = *completion.source_status;
    TAVRIN_CO_ASSIGN_OR_RETURN(json answer, co_await call_linear_tool(*service, *connection,
                                                                      std::string(save ? "save_issue" : "update_issue"),
                                                                      std::move(arguments)));
    (void)answer;
    const nlohmann::ordered_json* name = json_member(*chosen, "name");
    new_source_status = name ? json(*name) : json();
  }

  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, workspace.app_database());
  AsyncMutex::Lock held = co_await workspace.lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(json current, co_await load_workspace_setting(db, workspace::kExternalTasksKey, json::array()));
  if (!current.is_array()) co_return fail(std::string(kTaskNotFoundText));
  auto found = std::find_if(current.begin(), current.end(), [&](const json& r) { return has_id(r, completion.id); });
  if (found == current.end()) co_return fail(std::string(kTaskNotFoundText));
  const std::int64_t now = workspace.now_millis();
  (*found)["status"] = completion.done ? "done" : "accepted";
  (*found)["updatedAt"] = now;
  (*found)["completedAt"] = completion.done ? json(now) : json(nullptr);
  if (new_source_status) (*found)["sourceStatus"] = *new_source_status;
  if (workspace::json_depth(current) > workspace::kMaxSettingDepth) {
    co_return fail(std::string(workspace::kTooDeepFromLinearText));
  }
  TAVRIN_CO_RETURN_IF_ERROR(co_await database::app::set_setting_json(db, std::string(workspace::kExternalTasksKey), current));
  if (workspace.todos_changed) workspace.todos_changed(0, 1);
  co_return Status{};
}

}  // namespace

Task<Result<nlohmann::ordered_json>> load_linear_statuses(const RadarWorkspace& workspace, std::string id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(json tasks, co_await read_tasks(workspace));
  std::optional<json> record = find_task(tasks, id);
  if (!record) co_return fail(std::string(kTaskNotFoundText));
  std::optional<std::string> connection = text_of(json_member(*record, "connection"));
  if (!connection) co_return fail("Missing connection");
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<LinearConnections> service, managed_service(workspace));
  bool writable = false;
  const std::vector<json> views = co_await service->views();
  for (const json& view : views) {
    writable = writable || (view.value("id", std::string()) == *connection && view.value("access_mode", std::string()) == "read_write");
  }
  if (!writable) co_return statuses_answer(json::array(), false);

  json source = *record;
  if (text_of(json_member(*record, "team")).value_or(std::string()).empty()) {
    json arguments = json::object();
    arguments["id"] = record->value("remoteId", json());
    TAVRIN_CO_ASSIGN_OR_RETURN(source, co_await call_linear_tool(*service, *connection, std::string("get_issue"),
                                                                 std::move(arguments)));
  }
  std::optional<std::string> team = text_of(json_member(source, "teamId"));
  if (!team) {
    const json* team_member = json_member(source, "team");
    team = team_member && team_member->is_object() ? text_of(json_member(*team_member, "id")) : text_of(team_member);
  }
  if (!team || team->empty()) co_return fail("Linear did not return the issue team");
  json team_arguments = json::object();
  team_arguments["team"] = *team;
  TAVRIN_CO_ASSIGN_OR_RETURN(json reply, co_await call_linear_tool(*service, *connection, std::string("list_issue_statuses"),
                                                                   std::move(team_arguments)));
  const json* listed = reply.is_array() ? &reply : json_member(reply, "statuses");
  if (listed == nullptr || !listed->is_array()) co_return fail("Linear returned no statuses");
  co_return statuses_answer(*listed, true);
}

Task<Status> complete_external_task(const RadarWorkspace& workspace, ExternalCompletion completion) {
  const todos::RadarOperationAnalytics operation = todos::radar_operation_analytics("user", workspace.analytics, workspace.clock);
  Status done = co_await complete_steps(workspace, completion);
  report_task_action(operation, completion.id, completion.done ? "complete" : "reopen",
                     completion.source_status.has_value(), completion.analytics_surface, done.has_value());
  co_return done;
}

std::optional<nlohmann::ordered_json> build_issue_summary(const json& reply, const json& task) {
  const json* wrapped = json_member(reply, "issue");
  const json& issue = wrapped ? *wrapped : reply;
  const std::optional<std::string> remote = text_of(json_member(task, "remoteId"));
  const std::optional<std::string> reference = text_of(json_member(task, "reference"));
  bool named = false;
  for (const char* key : {"id", "uuid", "identifier"}) {
    std::optional<std::string> value = text_of(json_member(issue, key));
    if (value && (value == remote || value == reference)) named = true;
  }
  if (!named || !text_of(json_member(issue, "title"))) return std::nullopt;
  // A record of fixed shape: its keys in this order; the values stay as Linear gave them.
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  for (const char* key : {"identifier", "title", "url", "status", "state", "assignee", "team", "project", "priority",
                          "labels", "dueDate", "updatedAt", "description"}) {
    if (const json* value = json_member(issue, key)) summary[key] = nlohmann::ordered_json(*value);
  }
  return summary;
}

Task<Result<nlohmann::ordered_json>> build_external_help_context(const RadarWorkspace& workspace, std::string id) {
  TAVRIN_CO_ASSIGN_OR_RETURN(json tasks, co_await read_tasks(workspace));
  std::optional<json> record = find_task(tasks, id, true);
  if (!record) co_return fail(std::string(kTaskInactiveText));
  std::optional<std::string> connection = text_of(json_member(*record, "connection"));
  if (!connection) co_return fail("Missing connection");
  TAVRIN_CO_ASSIGN_OR_RETURN(std::shared_ptr<LinearConnections> service, managed_service(workspace));
  nlohmann::ordered_json issue = nullptr;
  if (co_await linear_connection_ready(*service, *connection)) {
    json arguments = json::object();
    arguments["id"] = record->value("remoteId", json());
    Result<json> reply = co_await call_linear_tool(*service, *connection, std::string("get_issue"), std::move(arguments),
                                                   workspace.help_deadline);
    if (reply) {
      if (std::optional<nlohmann::ordered_json> summary = build_issue_summary(*reply, *record)) issue = std::move(*summary);
    }
    if (!issue.is_null() && !co_await linear_connection_ready(*service, *connection)) issue = nullptr;
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(json again, co_await read_tasks(workspace));
  std::optional<json> current = find_task(again, id, true);
  if (!current) co_return fail(std::string(kTaskInactiveText));
  // The task as stored (its keys sorted), then the summary.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["task"] = nlohmann::ordered_json(*current);
  answer["issue"] = std::move(issue);
  co_return answer;
}

Task<Status> remove_external_task(const RadarWorkspace& workspace, std::string id,
                                  std::optional<std::string> analytics_surface) {
  const todos::RadarOperationAnalytics operation = todos::radar_operation_analytics("user", workspace.analytics, workspace.clock);
  TAVRIN_CO_ASSIGN_OR_RETURN(database::app::AppDatabase db, workspace.app_database());
  AsyncMutex::Lock held = co_await workspace.lock->lock();
  TAVRIN_CO_ASSIGN_OR_RETURN(json tasks, co_await load_workspace_setting(db, workspace::kExternalTasksKey, json::array()));
  if (!tasks.is_array()) co_return fail("Invalid saved tasks");
  if (!find_task(tasks, id)) co_return fail(std::string(kTaskNotFoundText));
  TAVRIN_CO_ASSIGN_OR_RETURN(json hidden, co_await load_workspace_setting(db, workspace::kExternalHiddenKey, json::array()));
  if (!hidden.is_array()) co_return fail("Invalid removed tasks");
  if (std::find(hidden.begin(), hidden.end(), json(id)) == hidden.end()) hidden.push_back(id);
  json kept = json::array();
  for (json& record : tasks) {
    if (!has_id(record, id)) kept.push_back(std::move(record));
  }
  auto unit = store_hidden_and_tasks(hidden.dump(), kept.dump());
  TAVRIN_CO_RETURN_IF_ERROR(co_await db.call(std::move(unit)));
  report_task_action(operation, id, "remove", false, analytics_surface, true);
  if (workspace.todos_changed) workspace.todos_changed(0, 1);
  co_return Status{};
}

}  // namespace tavrin::memory::radar::external
