#include "memory/radar/todo_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "memory/radar/todos/actions.hpp"
#include "memory/radar/todos/commands.hpp"

namespace tavrin::memory::radar {
namespace {

using nlohmann::json;

// A to-do as the bridge answers it: a value tree whose keys are written in ascending order, unlike the
// record's own declaration order that the desktop commands and the event log keep.
json todo_answer(const json& todo) { return to_plain_json(todos::todo_json(todo)); }

RouteAnswer error_answer(int status, std::string_view message) {
  return json_answer(status, json{{"error", message}});
}

struct TodoBridgeError {
  int status;
  std::string message;
};

// The agent's status and words for a step's error, its text compared whole; anything unlisted is a 500
// whose full text goes to standard error.
TodoBridgeError map_todo_bridge_error(const Error& error) {
  const std::string& text = error.message();
  if (text == "to-do not found") return {404, "to-do not found"};
  if (text == "title is required" || text == "snoozeUntil is required" ||
      text == "reason is only valid when dismissing a to-do")
    return {400, text};
  if (text == "dismiss reason is required" || text == "invalid dismiss reason")
    return {400, "Dismiss requires reason: not_a_task, not_mine, already_done, or never_from_sender."};
  if (text == "state changed under us") return {409, "The to-do changed. Read its current state before retrying."};
  print_stderr_line("radar to-do bridge mutation: " + todos::todo_failure_text(error));
  return {500, "Could not update the to-do."};
}

RouteAnswer todo_bridge_error_response(const Error& error) {
  TodoBridgeError mapped = map_todo_bridge_error(error);
  return error_answer(mapped.status, mapped.message);
}

// Each entry that is exactly one of the known statuses, in the given order and with its repeats; any
// other entry (another word, another letter case, empty text) is dropped.
std::vector<std::string> keep_known_todo_statuses(std::vector<std::string> statuses) {
  std::erase_if(statuses, [](const std::string& status) {
    return std::ranges::find(todos::kTodoStatuses, status) == std::end(todos::kTodoStatuses);
  });
  return statuses;
}

constexpr std::string_view kActions[] = {"create", "update",  "accept",   "dismiss", "done",
                                         "undone", "snooze", "unsnooze", "delete"};

}  // namespace

RouteAnswer bridge_radar_todos(database::Connection& conn, const json& body) {
  if (!body.is_object()) return request_shape_refusal("invalid type: expected a map");
  RequestReader reader{body, {}};
  auto statuses = reader.texts("statuses");
  auto limit = reader.unsigned32("limit");
  if (!reader.error.empty()) return request_shape_refusal(reader.error);

  std::vector<std::string> kept =
      statuses ? keep_known_todo_statuses(std::move(*statuses)) : std::vector<std::string>{"suggested", "accepted"};
  std::uint32_t capped = std::clamp<std::uint32_t>(limit.value_or(200), 1, 500);
  auto listed = todos::list_radar_todos(conn, kept, capped);
  if (!listed) return {500, ""};
  json answer = json::object();
  answer["todos"] = json::array();
  for (const json& todo : *listed) answer["todos"].push_back(todo_answer(todo));
  return json_answer(200, answer);
}

TodoChange bridge_radar_todo(database::Connection& conn, const json& given, std::int64_t now_ms,
                             std::string_view new_id) {
  // The request may also come as an array of up to its seven values in field order; trailing ones left
  // out are not given.
  static constexpr const char* kFields[] = {"action", "id", "title", "dueAt", "reason", "snoozeUntil", "clearDue"};
  constexpr std::size_t kFieldCount = std::size(kFields);
  json body = given;
  if (given.is_array()) {
    if (given.empty()) {
      return {request_shape_refusal("invalid length 0, expected struct RadarTodoReq with 7 elements"), {}, {}};
    }
    if (given.size() > kFieldCount) {
      return {request_shape_refusal("invalid length " + std::to_string(given.size()) +
                                    ", expected fewer elements in array"),
              {}, {}};
    }
    body = json::object();
    for (std::size_t i = 0; i < given.size(); ++i) body[kFields[i]] = given[i];
  }
  if (!body.is_object()) return {request_shape_refusal("invalid type: expected a map"), {}, {}};
  RequestReader reader{body, {}};
  todos::TodoAction request;
  auto action = reader.text("action");
  request.id = reader.text("id");
  request.title = reader.text("title");
  request.due_at = reader.integer("dueAt");
  request.clear_due = reader.boolean("clearDue").value_or(false);
  request.reason = reader.text("reason");
  request.snooze_until = reader.integer("snoozeUntil");
  if (!reader.error.empty()) return {request_shape_refusal(reader.error), {}, {}};
  if (!action) return {request_shape_refusal("missing field `action`"), {}, {}};
  request.action = std::move(*action);

  auto refused = [](std::string_view message) { return TodoChange{error_answer(400, message), {}, {}}; };
  if (std::ranges::find(kActions, request.action) == std::end(kActions))
    return refused("Use action: create, update, accept, dismiss, done, undone, snooze, unsnooze, or delete.");
  if (request.action == "create" && !request.title) return refused("create requires title");
  if (request.action == "update" && !request.id) return refused("update requires id");
  if (request.action != "create" && request.action != "update" && !request.id) return refused("This action requires id");

  auto applied = todos::apply_todo_action(conn, request, now_ms, new_id);
  if (!applied) return {todo_bridge_error_response(applied.error()), {}, {}};
  RouteAnswer answer = applied->todo ? json_answer(200, todo_answer(*applied->todo)) : RouteAnswer{200, "null"};
  return {std::move(answer), std::move(request), std::move(*applied)};
}

}  // namespace tavrin::memory::radar
