#include "memory/infra/bridge/radar_routes.hpp"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "memory/infra/bridge/json_body.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/radar/change_routes.hpp"
#include "memory/radar/search_routes.hpp"
#include "memory/radar/todo_routes.hpp"
#include "memory/radar/todos/commands.hpp"

namespace tavrin::memory::infra::bridge {

using nlohmann::json;

namespace {

using radar::RouteAnswer;
using RouteBody = std::function<RouteAnswer(database::Connection&, const json&)>;

HttpResponse http_answer(const RouteAnswer& answer) {
  if (answer.body.empty()) return HttpResponse::empty(answer.status);
  if (answer.status == 422) return HttpResponse::text(answer.status, answer.body);
  return HttpResponse::text(answer.status, answer.body, "application/json");
}

// A read-only Radar route: the body reader, then the route body as one memory database call.
Task<HttpResponse> serve_radar(std::shared_ptr<const BridgeState> state, const HttpRequest& request, RouteBody route) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto call = [route = std::move(route), body = std::move(*body)](database::Connection& c) -> Result<RouteAnswer> {
    return route(c, body);
  };
  Result<RouteAnswer> answer = co_await state->db.call(std::move(call));
  if (!answer) co_return HttpResponse::empty(500);
  co_return http_answer(*answer);
}

// The to-do change: stored in one call, then its raw-log line, interface event and analytics, which the
// answer does not wait on the outcome of.
Task<HttpResponse> serve_todo_change(std::shared_ptr<const BridgeState> state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) co_return std::move(body).error();
  radar::todos::RadarOperationAnalytics analytics = radar::todos::radar_operation_analytics("agent", state->analytics);
  const std::int64_t now_ms = state->time.now_ms();
  auto call = [body = std::move(*body), now_ms, id = new_uuid_v4()](database::Connection& c) -> Result<radar::TodoChange> {
    return radar::bridge_radar_todo(c, body, now_ms, id);
  };
  // The change lives only in the index, as the desktop's reviews do: a quit drains it.
  database::DatabaseHandle index = state->db.connection();
  std::string kept = "Radar to-do change by the agent";
  Result<radar::TodoChange> change = co_await index.call_kept(std::move(kept), std::move(call));
  if (!change) {
    // The agent is told, as for any other failure of the change, that nothing was updated.
    print_stderr_line("radar to-do bridge mutation: " + radar::todos::todo_failure_text(change.error()));
    co_return HttpResponse::text(500, json{{"error", "Could not update the to-do."}}.dump(), "application/json");
  }
  if (change->outcome) {
    radar::todos::TodoServices services{.db = state->db, .raw_log_dir = state->raw_log_dir, .app = state->vault.app,
                                        .analytics = state->analytics,
                                        .accounts = state->vault.app ? radar::todos::app_google_generations(*state->vault.app)
                                                                     : nullptr,
                                        .clock = state->time.clock,
                                        .rescore = radar::todos::program_rescore(state->db, state->vault.app,
                                                                                 state->analytics)};
    co_await radar::todos::finish_todo_action(services, analytics, *change->request, *change->outcome);
  }
  co_return http_answer(change->answer);
}

}  // namespace

void add_radar_routes(ipc::ExactRoutes& routes, const std::shared_ptr<const BridgeState>& state) {
  auto add = [&](const char* path, RouteBody route) {
    routes.add("POST", path, [state, route = std::move(route)](const HttpRequest& request) {
      return serve_radar(state, request, route);
    });
  };
  add("/v1/memory/radar/search", radar::bridge_radar_search);
  add("/v1/memory/radar/thread", radar::bridge_radar_thread);
  add("/v1/memory/radar/threads", radar::bridge_radar_threads);
  const TimeSource time = state->time;
  add("/v1/memory/radar/changes",
      [time](database::Connection& c, const json& body) { return radar::bridge_radar_changes(c, body, time); });
  add("/v1/memory/radar/agenda",
      [time](database::Connection& c, const json& body) { return radar::bridge_radar_agenda(c, body, time); });
  add("/v1/memory/radar/todos", radar::bridge_radar_todos);
  routes.add("POST", "/v1/memory/radar/todo",
             [state](const HttpRequest& request) { return serve_todo_change(state, request); });
}

}  // namespace tavrin::memory::infra::bridge
