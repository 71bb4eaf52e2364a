#include "memory/radar/todos/actions.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/todos/learning.hpp"
#include "memory/radar/todos/store.hpp"
#include "memory/radar/todos/transaction.hpp"

namespace tavrin::memory::radar::todos {
namespace {

using database::collect_rows;
using database::Connection;
using database::first_row;
using database::Statement;
using nlohmann::json;

std::string todo_columns() {
  return "t.id, t.title, t.kind, t.status, t.due_at, t.due_all_day, t.due_inferred, t.person_name, t.person_email, "
         "t.amount, t.confidence, t.score, t.hint, t.source_kind, t.source_id, t.thread_id, t.source_snippet, CASE "
         "WHEN t.source_kind = 'message' AND t.source_id IS NOT NULL THEN '" +
         std::string(kGmailWebHost) +
         "/mail/u/0/#all/' || t.source_id WHEN t.source_kind = 'event' AND t.source_id IS NOT NULL THEN (SELECT "
         "e.html_link FROM radar_events e WHERE e.id = t.source_id) ELSE NULL END, t.dismiss_reason, "
         "t.snoozed_until, t.created_at, t.updated_at, t.decided_at";
}

Result<json> optional_text(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(auto value, row.get_optional_text(column));
  return value ? json(*value) : json(nullptr);
}
Result<json> optional_integer(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(auto value, row.get_optional_int64(column));
  return value ? json(*value) : json(nullptr);
}
Result<json> optional_number(const Statement& row, int column) {
  if (row.column_is_null(column)) return json(nullptr);
  TAVRIN_ASSIGN_OR_RETURN(double value, row.get_double(column));
  return json(value);
}

// The stored hint is JSON text; anything but an array reads as none.
Result<json> hint_value(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(auto text, row.get_optional_text(column));
  if (!text) return json(nullptr);
  json parsed = parse_json(*text).value_or(json());
  return parsed.is_array() ? parsed : json(nullptr);
}

// A row of todo_columns() as a RadarTodo; `senderEmail` stays null.
Result<json> radar_todo_from_row(const Statement& row) {
  json todo = json::object();
  TAVRIN_ASSIGN_OR_RETURN(todo["id"], row.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(todo["title"], row.get_text(1));
  TAVRIN_ASSIGN_OR_RETURN(todo["kind"], row.get_text(2));
  TAVRIN_ASSIGN_OR_RETURN(todo["status"], row.get_text(3));
  TAVRIN_ASSIGN_OR_RETURN(todo["dueAt"], optional_integer(row, 4));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t all_day, row.get_int64(5));
  todo["dueAllDay"] = all_day != 0;
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t inferred, row.get_int64(6));
  todo["dueInferred"] = inferred != 0;
  TAVRIN_ASSIGN_OR_RETURN(todo["personName"], optional_text(row, 7));
  TAVRIN_ASSIGN_OR_RETURN(todo["personEmail"], optional_text(row, 8));
  TAVRIN_ASSIGN_OR_RETURN(todo["amount"], optional_text(row, 9));
  TAVRIN_ASSIGN_OR_RETURN(todo["confidence"], optional_number(row, 10));
  TAVRIN_ASSIGN_OR_RETURN(todo["score"], optional_number(row, 11));
  TAVRIN_ASSIGN_OR_RETURN(todo["hint"], hint_value(row, 12));
  TAVRIN_ASSIGN_OR_RETURN(todo["sourceKind"], optional_text(row, 13));
  TAVRIN_ASSIGN_OR_RETURN(todo["sourceId"], optional_text(row, 14));
  TAVRIN_ASSIGN_OR_RETURN(todo["threadId"], optional_text(row, 15));
  TAVRIN_ASSIGN_OR_RETURN(todo["sourceSnippet"], optional_text(row, 16));
  TAVRIN_ASSIGN_OR_RETURN(todo["webLink"], optional_text(row, 17));
  TAVRIN_ASSIGN_OR_RETURN(todo["dismissReason"], optional_text(row, 18));
  TAVRIN_ASSIGN_OR_RETURN(todo["snoozedUntil"], optional_integer(row, 19));
  TAVRIN_ASSIGN_OR_RETURN(todo["createdAt"], row.get_int64(20));
  TAVRIN_ASSIGN_OR_RETURN(todo["updatedAt"], row.get_int64(21));
  TAVRIN_ASSIGN_OR_RETURN(todo["decidedAt"], optional_integer(row, 22));
  todo["senderEmail"] = nullptr;
  return todo;
}

Result<std::optional<json>> read_todo(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare("SELECT " + todo_columns() + " FROM radar_todos t WHERE t.id = ?1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, id));
  return first_row<json>(statement, radar_todo_from_row);
}

std::optional<std::string> text_member(const json& todo, const char* key) {
  const json& value = todo.at(key);
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The sender a to-do's review speaks about: its person, else its message's sender, in normal form.
Result<std::optional<std::string>> todo_sender(Connection& conn, const json& todo) {
  if (auto person = text_member(todo, "personEmail")) {
    std::string normal = sender_normal_form(*person);
    if (!normal.empty()) return std::optional<std::string>(std::move(normal));
  }
  if (text_member(todo, "sourceKind") != "message") return std::optional<std::string>{};
  TAVRIN_ASSIGN_OR_RETURN(auto found,
                          source_sender_email(conn, text_member(todo, "threadId"), text_member(todo, "sourceId")));
  if (!found) return std::optional<std::string>{};
  std::string normal = sender_normal_form(*found);
  return normal.empty() ? std::optional<std::string>{} : std::optional<std::string>(std::move(normal));
}

Error store_error(std::string_view text) { return Error(std::string(text)); }

bool is_review_action(std::string_view action) { return action != "create" && action != "update"; }

constexpr std::string_view kDismissReasons[] = {"not_a_task", "not_mine", "already_done", "never_from_sender"};

// The review row of an action that changed the to-do, with the to-do's values as its snapshot.
Result<std::int64_t> record_review(Connection& conn, std::string_view todo_id, std::string_view action,
                                   const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                                   const std::optional<std::string>& sender, std::int64_t now_ms) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement,
      conn.prepare("INSERT INTO radar_todo_feedback (todo_id, action, reason, at, detail, title, kind, person_name, "
                   "person_email, source_kind, sender_email) SELECT t.id, ?2, ?3, ?4, ?5, t.title, t.kind, "
                   "t.person_name, t.person_email, t.source_kind, ?6 FROM radar_todos t WHERE t.id = ?1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, todo_id));
  TAVRIN_RETURN_IF_ERROR(statement.bind(2, action));
  TAVRIN_RETURN_IF_ERROR(statement.bind(3, reason));
  TAVRIN_RETURN_IF_ERROR(statement.bind(4, now_ms));
  TAVRIN_RETURN_IF_ERROR(statement.bind(5, detail));
  TAVRIN_RETURN_IF_ERROR(statement.bind(6, sender));
  TAVRIN_RETURN_IF_ERROR(statement.run());
  return conn.last_insert_rowid();
}

Status check_title(const std::optional<std::string>& title) {
  if (title && trim_unicode_space(*title).empty()) return std::unexpected(store_error("title is required"));
  return {};
}

}  // namespace

Result<json> complete_todo_sender(Connection& conn, json todo) {
  if (todo.at("status") != "suggested") return todo;
  TAVRIN_ASSIGN_OR_RETURN(auto sender, todo_sender(conn, todo));
  todo["senderEmail"] = sender ? json(*sender) : json(nullptr);
  return todo;
}

Result<std::vector<json>> list_radar_todos(Connection& conn, std::span<const std::string> statuses,
                                           std::uint32_t limit) {
  std::vector<json> todos;
  if (statuses.empty()) return todos;
  std::string placeholders;
  for (std::size_t i = 1; i <= statuses.size(); ++i) {
    if (i > 1) placeholders += ", ";
    placeholders += "?" + std::to_string(i);
  }
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement,
      conn.prepare("SELECT " + todo_columns() + " FROM radar_todos t WHERE t.status IN (" + placeholders +
                   ") ORDER BY CASE t.status WHEN 'suggested' THEN 0 WHEN 'accepted' THEN 1 ELSE 2 END, CASE WHEN "
                   "t.status = 'suggested' THEN t.score END DESC NULLS LAST, CASE WHEN t.status = 'suggested' THEN "
                   "t.created_at END DESC, CASE WHEN t.status = 'accepted' AND t.due_at IS NULL THEN 1 ELSE 0 END, "
                   "CASE WHEN t.status = 'accepted' THEN t.due_at END ASC, t.updated_at DESC LIMIT ?" +
                   std::to_string(statuses.size() + 1)));
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    TAVRIN_RETURN_IF_ERROR(statement.bind(static_cast<int>(i + 1), statuses[i]));
  }
  TAVRIN_RETURN_IF_ERROR(statement.bind(static_cast<int>(statuses.size() + 1), static_cast<std::int64_t>(limit)));
  TAVRIN_ASSIGN_OR_RETURN(todos, collect_rows<json>(statement, radar_todo_from_row));
  for (json& todo : todos) {
    TAVRIN_ASSIGN_OR_RETURN(todo, complete_todo_sender(conn, std::move(todo)));
  }
  return todos;
}

Result<TodoActionOutcome> apply_todo_action(Connection& conn, const TodoAction& request, std::int64_t now_ms,
                                            std::string_view new_id) {
  using Answer = Outcome<TodoActionOutcome>;
  const std::string& action = request.action;
  if (request.reason && action != "dismiss")
    return std::unexpected(store_error("reason is only valid when dismissing a to-do"));

  if (action == "create") {
    if (!request.title) return std::unexpected(store_error("title is required"));
    TAVRIN_RETURN_IF_ERROR(check_title(request.title));
    std::string title(trim_unicode_space(*request.title));
    return in_transaction<TodoActionOutcome>(conn, [&]() -> Result<Answer> {
      TAVRIN_RETURN_IF_ERROR(insert_manual_todo(conn, new_id, title, request.due_at, now_ms));
      TAVRIN_ASSIGN_OR_RETURN(auto created, read_todo(conn, new_id));
      if (!created) return std::unexpected(store_error("created to-do is missing"));
      return Answer{TodoActionOutcome{.todo = std::move(created), .before = {}, .logged_action = "create", .cascaded_ids = {}}};
    });
  }

  std::string id = request.id.value_or("");
  return in_transaction<TodoActionOutcome>(conn, [&]() -> Result<Answer> {
    TAVRIN_ASSIGN_OR_RETURN(auto before, read_todo(conn, id));
    if (!before) return std::unexpected(store_error("to-do not found"));
    std::optional<std::string> detail;
    std::optional<std::string> sender;
    std::string review = action;
    std::optional<std::string> title;
    if (request.title) title = std::string(trim_unicode_space(*request.title));
    Statement statement;

    if (action == "update" || action == "accept") {
      TAVRIN_RETURN_IF_ERROR(check_title(title));
      bool guarded = action == "accept";
      TAVRIN_ASSIGN_OR_RETURN(
          statement,
          conn.prepare(std::string("UPDATE radar_todos SET title = COALESCE(?1, title), due_at = CASE WHEN ?2 THEN "
                                   "NULL WHEN ?3 IS NOT NULL THEN ?3 ELSE due_at END, due_inferred = CASE WHEN ?2 OR "
                                   "?3 IS NOT NULL THEN 0 ELSE due_inferred END, updated_at = ?4") +
                       (guarded ? ", status = 'accepted', decided_at = ?4 WHERE id = ?5 AND status = 'suggested'"
                                : " WHERE id = ?5")));
      TAVRIN_RETURN_IF_ERROR(statement.bind(1, title));
      TAVRIN_RETURN_IF_ERROR(statement.bind(2, request.clear_due ? 1 : 0));
      TAVRIN_RETURN_IF_ERROR(statement.bind(3, request.clear_due ? std::nullopt : request.due_at));
      TAVRIN_RETURN_IF_ERROR(statement.bind(4, now_ms));
      TAVRIN_RETURN_IF_ERROR(statement.bind(5, id));
      std::string old_title = before->at("title").get<std::string>();
      if (guarded && title && *title != old_title) {
        review = "edit_accept";
        detail = old_title;
      }
    } else if (action == "dismiss") {
      if (!request.reason) return std::unexpected(store_error("dismiss reason is required"));
      if (std::ranges::find(kDismissReasons, *request.reason) == std::end(kDismissReasons))
        return std::unexpected(store_error("invalid dismiss reason"));
      if (*request.reason == "never_from_sender") {
        TAVRIN_ASSIGN_OR_RETURN(sender, todo_sender(conn, *before));
        if (!sender) return std::unexpected(store_error("No sender could be identified; choose another dismissal reason"));
      }
      TAVRIN_ASSIGN_OR_RETURN(statement, conn.prepare("UPDATE radar_todos SET status = 'dismissed', dismiss_reason = "
                                                      "?1, decided_at = ?2, updated_at = ?2 WHERE id = ?3 AND status = "
                                                      "'suggested'"));
      TAVRIN_RETURN_IF_ERROR(statement.bind(1, *request.reason));
      TAVRIN_RETURN_IF_ERROR(statement.bind(2, now_ms));
      TAVRIN_RETURN_IF_ERROR(statement.bind(3, id));
    } else if (action == "snooze" && !request.snooze_until) {
      return std::unexpected(store_error("snoozeUntil is required"));
    } else if (action == "delete") {
      TAVRIN_RETURN_IF_ERROR(record_review(conn, id, "delete", std::nullopt, std::nullopt, std::nullopt, now_ms));
      TAVRIN_ASSIGN_OR_RETURN(statement, conn.prepare("DELETE FROM radar_todos WHERE id = ?1"));
      TAVRIN_RETURN_IF_ERROR(statement.bind(1, id));
    } else {
      std::string sql;
      if (action == "done") {
        sql = "UPDATE radar_todos SET status = 'done', snoozed_until = NULL, decided_at = ?1, updated_at = ?1 WHERE "
              "id = ?2 AND status = 'accepted'";
      } else if (action == "undone") {
        sql = "UPDATE radar_todos SET status = 'accepted', decided_at = ?1, updated_at = ?1 WHERE id = ?2 AND status "
              "= 'done'";
      } else if (action == "snooze") {
        sql = "UPDATE radar_todos SET snoozed_until = ?3, updated_at = ?1 WHERE id = ?2 AND status = 'accepted'";
      } else if (action == "unsnooze") {
        sql = "UPDATE radar_todos SET snoozed_until = NULL, updated_at = ?1 WHERE id = ?2 AND status = 'accepted'";
      } else {
        return std::unexpected(store_error("unknown to-do action: " + action));
      }
      TAVRIN_ASSIGN_OR_RETURN(statement, conn.prepare(sql));
      TAVRIN_RETURN_IF_ERROR(statement.bind(1, now_ms));
      TAVRIN_RETURN_IF_ERROR(statement.bind(2, id));
      if (action == "snooze") TAVRIN_RETURN_IF_ERROR(statement.bind(3, *request.snooze_until));
    }

    TAVRIN_RETURN_IF_ERROR(statement.run());
    if (conn.changes() == 0) return std::unexpected(store_error("state changed under us"));
    TodoActionOutcome outcome{.todo = {}, .before = std::move(before), .logged_action = review, .cascaded_ids = {}};
    if (action == "delete") return Answer{std::move(outcome)};
    if (is_review_action(action)) {
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t review_id,
                              record_review(conn, id, review, request.reason, detail, sender, now_ms));
      if (sender) {
        TAVRIN_ASSIGN_OR_RETURN(outcome.cascaded_ids, mute_sender(conn, *sender, now_ms, review_id));
      }
    }
    TAVRIN_ASSIGN_OR_RETURN(outcome.todo, read_todo(conn, id));
    if (!outcome.todo) return std::unexpected(store_error("updated to-do is missing"));
    return Answer{std::move(outcome)};
  });
}

}  // namespace tavrin::memory::radar::todos
