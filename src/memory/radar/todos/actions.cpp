#include "memory/radar/todos/actions.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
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
using database::app::exec_bound;
using database::app::prepare_bound;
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

Result<json> hint_value(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(auto text, row.get_optional_text(column));
  if (!text) return json(nullptr);
  return parse_todo_hints(*text);
}

// An enumeration read exactly; an unknown text reads as `fallback`.
template <std::size_t N>
std::string enum_text(const std::string& text, const std::string_view (&names)[N], std::string_view fallback) {
  return std::ranges::find(names, text) != std::end(names) ? text : std::string(fallback);
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(text, i, length);
    if (!c) length = 1;  // a malformed byte is passed alone, so the character after it is still looked at
    if (c && is_unicode_white_space(*c)) return true;
    i += length;
  }
  return false;
}

json hint(std::string_view kind, std::string_view value, std::string_view direction) {
  return json{{"kind", kind}, {"value", value}, {"direction", direction}};
}

// One hint of the JSON array, as an object or a three-element array; none when it is not one.
std::optional<json> read_hint(const json& item) {
  static constexpr std::string_view kKinds[] = {"sender", "sender_domain", "task_kind"};
  static constexpr std::string_view kDirections[] = {"positive", "negative"};
  json kind, value, direction;
  if (item.is_array()) {
    if (item.size() != 3) return std::nullopt;
    kind = item[0], value = item[1], direction = item[2];
  } else if (item.is_object()) {
    if (!item.contains("kind") || !item.contains("value") || !item.contains("direction")) return std::nullopt;
    kind = item["kind"], value = item["value"], direction = item["direction"];
  } else {
    return std::nullopt;
  }
  if (!kind.is_string() || !value.is_string() || !direction.is_string()) return std::nullopt;
  if (std::ranges::find(kKinds, kind.get<std::string>()) == std::end(kKinds) ||
      std::ranges::find(kDirections, direction.get<std::string>()) == std::end(kDirections))
    return std::nullopt;
  return hint(kind.get<std::string>(), value.get<std::string>(), direction.get<std::string>());
}

Result<json> required_integer(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t value, row.get_int64(column));
  return json(value);
}

// The members read from todo_columns() as they are, from its eighth column on, in its order.
struct PlainMember {
  const char* key;
  Result<json> (*read)(const Statement&, int);
};
constexpr PlainMember kPlainMembers[] = {
    {"personName", optional_text},   {"personEmail", optional_text},    {"amount", optional_text},
    {"confidence", optional_number}, {"score", optional_number},        {"hint", hint_value},
    {"sourceKind", optional_text},   {"sourceId", optional_text},       {"threadId", optional_text},
    {"sourceSnippet", optional_text}, {"webLink", optional_text},       {"dismissReason", optional_text},
    {"snoozedUntil", optional_integer}, {"createdAt", required_integer}, {"updatedAt", required_integer},
    {"decidedAt", optional_integer},
};

// A row of todo_columns() as a RadarTodo; `senderEmail` stays null.
Result<json> radar_todo_from_row(const Statement& row) {
  json todo = json::object();
  TAVRIN_ASSIGN_OR_RETURN(todo["id"], row.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(todo["title"], row.get_text(1));
  TAVRIN_ASSIGN_OR_RETURN(std::string kind, row.get_text(2));
  todo["kind"] = enum_text(kind, kTodoKinds, "manual");
  TAVRIN_ASSIGN_OR_RETURN(std::string status, row.get_text(3));
  todo["status"] = enum_text(status, kTodoStatuses, "suggested");
  TAVRIN_ASSIGN_OR_RETURN(todo["dueAt"], optional_integer(row, 4));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t all_day, row.get_int64(5));
  todo["dueAllDay"] = all_day != 0;
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t inferred, row.get_int64(6));
  todo["dueInferred"] = inferred != 0;
  int column = 7;
  for (const auto& [key, read] : kPlainMembers) {
    TAVRIN_ASSIGN_OR_RETURN(todo[key], read(row, column++));
  }
  todo["senderEmail"] = nullptr;
  return todo;
}

Result<std::optional<json>> read_todo(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, prepare_bound(conn, "SELECT " + todo_columns() + " FROM radar_todos t WHERE t.id = ?1", id));
  return first_row<json>(statement, radar_todo_from_row);
}

std::optional<std::string> text_member(const json& todo, const char* key) {
  const json& value = todo.at(key);
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

std::optional<std::string> sender_key(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  std::string normal = sender_normal_form(*address);
  return normal.empty() ? std::nullopt : std::optional<std::string>(std::move(normal));
}

// The stored sender of a to-do's mail source; none for any other source.
Result<std::optional<std::string>> message_sender(Connection& conn, const json& todo) {
  if (text_member(todo, "sourceKind") != "message") return std::optional<std::string>{};
  return source_sender_email(conn, text_member(todo, "threadId"), text_member(todo, "sourceId"));
}

constexpr std::string_view kStoreRefusalCode = "radar_todo_refusal";
Error store_error(std::string_view text) { return Error(std::string(text), std::string(kStoreRefusalCode)); }

constexpr std::string_view kDismissReasons[] = {"not_a_task", "not_mine", "already_done", "never_from_sender"};
constexpr std::string_view kReviewActions[] = {"accept", "dismiss", "done", "undone", "snooze", "unsnooze", "delete"};

// The review row of a decision, with the to-do as read before it as its snapshot.
Result<std::int64_t> record_review(Connection& conn, const json& snapshot, std::string_view action,
                                   const std::optional<std::string>& reason, const std::optional<std::string>& detail,
                                   const std::optional<std::string>& title, const std::optional<std::string>& sender,
                                   std::int64_t now_ms) {
  TAVRIN_RETURN_IF_ERROR(exec_bound(
      conn,
      "INSERT INTO radar_todo_feedback (todo_id, action, reason, at, detail, title, kind, person_name, "
      "person_email, source_kind, sender_email) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      snapshot.at("id").get<std::string>(), action, reason, now_ms, detail,
      title ? *title : snapshot.at("title").get<std::string>(), snapshot.at("kind").get<std::string>(),
      text_member(snapshot, "personName"), text_member(snapshot, "personEmail"), text_member(snapshot, "sourceKind"),
      sender));
  return conn.last_insert_rowid();
}

// A given title trimmed; a blank one is refused.
Result<std::optional<std::string>> trimmed_title(const std::optional<std::string>& title) {
  if (!title) return std::optional<std::string>{};
  std::string_view trimmed = trim_unicode_space(*title);
  if (trimmed.empty()) return std::unexpected(store_error("title is required"));
  return std::optional<std::string>(std::string(trimmed));
}

// The checks of a review request against the to-do as read, in the order the interface sees them.
Status check_review(const TodoAction& request) {
  const std::string& action = request.action;
  if (action == "snooze" && !request.snooze_until) return std::unexpected(store_error("snoozeUntil is required"));
  if (action == "dismiss") {
    if (!request.reason) return std::unexpected(store_error("dismiss reason is required"));
    if (std::ranges::find(kDismissReasons, *request.reason) == std::end(kDismissReasons))
      return std::unexpected(store_error("invalid dismiss reason"));
  }
  if (std::ranges::find(kReviewActions, action) == std::end(kReviewActions))
    return std::unexpected(store_error("unknown to-do action: " + action));
  if (action != "dismiss" && request.reason)
    return std::unexpected(store_error("reason is only valid when dismissing a to-do"));
  return {};
}

// The statement of one review action, guarded by the status it requires.
Result<Statement> review_statement(Connection& conn, const TodoAction& request, const std::optional<std::string>& title,
                                   const std::string& id, std::int64_t now_ms) {
  const std::string& action = request.action;
  if (action == "accept") {
    return prepare_bound(conn,
                         "UPDATE radar_todos SET status = 'accepted', title = COALESCE(?1, title), due_at = CASE WHEN "
                         "?2 = 1 THEN NULL WHEN ?3 IS NOT NULL THEN ?3 ELSE due_at END, due_inferred = CASE WHEN ?2 = "
                         "1 OR ?3 IS NOT NULL THEN 0 ELSE due_inferred END, decided_at = ?4, updated_at = ?4 WHERE id "
                         "= ?5 AND status = 'suggested'",
                         title, request.clear_due ? 1 : 0, request.due_at, now_ms, id);
  }
  if (action == "dismiss") {
    return prepare_bound(conn,
                         "UPDATE radar_todos SET status = 'dismissed', dismiss_reason = ?1, decided_at = ?2, "
                         "updated_at = ?2 WHERE id = ?3 AND status = 'suggested'",
                         *request.reason, now_ms, id);
  }
  if (action == "snooze") {
    return prepare_bound(conn,
                         "UPDATE radar_todos SET snoozed_until = ?1, updated_at = ?2 WHERE id = ?3 AND status = "
                         "'accepted'",
                         *request.snooze_until, now_ms, id);
  }
  if (action == "delete") return prepare_bound(conn, "DELETE FROM radar_todos WHERE id = ?1", id);
  std::string sql;
  if (action == "done") {
    sql = "UPDATE radar_todos SET status = 'done', snoozed_until = NULL, decided_at = ?1, updated_at = ?1 WHERE id = "
          "?2 AND status = 'accepted'";
  } else if (action == "undone") {
    sql = "UPDATE radar_todos SET status = 'accepted', decided_at = ?1, updated_at = ?1 WHERE id = ?2 AND status = "
          "'done'";
  } else {
    sql = "UPDATE radar_todos SET snoozed_until = NULL, updated_at = ?1 WHERE id = ?2 AND status = 'accepted'";
  }
  return prepare_bound(conn, sql, now_ms, id);
}

}  // namespace

bool is_todo_refusal(const Error& error) { return error.code() == kStoreRefusalCode; }

json parse_todo_hints(std::string_view text) {
  json hints = json::array();
  // Strict: a hint whose key repeats does not read, so the text falls to the sentence form.
  json parsed = parse_json_strict(text).value_or(json());
  if (parsed.is_array()) {
    for (const json& item : parsed) {
      std::optional<json> one = read_hint(item);
      if (!one) {  // one bad hint fails the array: the text is read as sentences instead
        hints = json::array();
        parsed = json();
        break;
      }
      hints.push_back(std::move(*one));
    }
  }
  if (!parsed.is_array()) {
    constexpr std::string_view kAccepted = "Usually accepted from ";
    constexpr std::string_view kDismissed = "Usually dismissed from ";
    constexpr std::string_view kKindEnding = " items are usually dismissed";
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find("; ", start);
      std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      std::optional<std::string_view> candidate;
      std::string_view direction;
      if (piece.starts_with(kAccepted) && piece.size() > kAccepted.size()) {
        candidate = piece.substr(kAccepted.size()), direction = "positive";
      } else if (piece.starts_with(kDismissed) && piece.size() > kDismissed.size()) {
        candidate = piece.substr(kDismissed.size()), direction = "negative";
      }
      if (candidate) {
        if (!has_white_space(*candidate)) {
          if (candidate->find('@') != std::string_view::npos) {
            hints.push_back(hint("sender", *candidate, direction));
          } else if (candidate->find('.') != std::string_view::npos) {
            hints.push_back(hint("sender_domain", *candidate, direction));
          }
        }
      } else if (piece.ends_with(kKindEnding)) {
        std::string kind(piece.substr(0, piece.size() - kKindEnding.size()));
        if (std::ranges::find(kTodoKinds, kind) != std::end(kTodoKinds)) hints.push_back(hint("task_kind", kind, "negative"));
      }
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
  }
  return hints.empty() ? json(nullptr) : hints;
}

nlohmann::ordered_json todo_json(const json& todo) {
  static constexpr const char* kKeys[] = {
      "id",       "title",       "kind",       "status",        "dueAt",        "dueAllDay",    "dueInferred", "personName",
      "personEmail", "amount",   "confidence", "score",         "hint",         "sourceKind",   "sourceId",    "threadId",
      "sourceSnippet", "webLink", "dismissReason", "snoozedUntil", "createdAt", "updatedAt", "decidedAt", "senderEmail"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : kKeys) {
    auto it = todo.find(key);
    if (it == todo.end() || it->is_null()) {
      out[key] = nullptr;
    } else if (it->is_number_float() && !std::isfinite(it->get<double>())) {
      out[key] = nullptr;
    } else if (std::string_view(key) == "hint" && it->is_array()) {
      // The record holds its hints as value trees, whose members are sorted by name.
      out[key] = nlohmann::ordered_json::array();
      for (const json& one : *it) {
        nlohmann::ordered_json written = nlohmann::ordered_json::object();
        for (const char* member : {"kind", "value", "direction"}) {
          written[member] = one.value(member, std::string());
        }
        out[key].push_back(std::move(written));
      }
    } else {
      out[key] = to_ordered_json(*it);
    }
  }
  return out;
}

Result<std::optional<json>> get_todo(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto todo, read_todo(conn, id));
  if (!todo) return todo;
  TAVRIN_ASSIGN_OR_RETURN(*todo, complete_todo_sender(conn, std::move(*todo)));
  return todo;
}

Result<json> complete_todo_sender(Connection& conn, json todo) {
  if (todo.at("status") != "suggested") return todo;
  std::optional<std::string> sender = sender_key(text_member(todo, "personEmail"));
  if (!sender) {
    TAVRIN_ASSIGN_OR_RETURN(auto found, message_sender(conn, todo));
    sender = sender_key(found);
  }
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
  const bool edit = action == "update" && !request.review_only;
  // An edit looks its to-do up before it checks the new title; every other action checks the title first.
  std::optional<std::string> title;
  if (!edit) {
    TAVRIN_ASSIGN_OR_RETURN(title, trimmed_title(request.title));
  }

  if (action == "create" && !request.review_only) {
    if (!title) return std::unexpected(store_error("title is required"));
    auto inserted = in_transaction<TodoActionOutcome>(conn, [&]() -> Result<Answer> {
      TAVRIN_RETURN_IF_ERROR(insert_manual_todo(conn, new_id, *title, request.due_at, now_ms));
      TodoActionOutcome outcome;
      outcome.logged_action = "create";
      return Answer{std::move(outcome)};
    });
    if (!inserted) return inserted;
    // Read once the insert is committed: a failed read reports the failure, and the to-do stays.
    TAVRIN_ASSIGN_OR_RETURN(inserted->todo, get_todo(conn, new_id));
    if (!inserted->todo) return std::unexpected(store_error("created to-do is missing"));
    return inserted;
  }

  const std::string id = request.id.value_or("");
  auto decided = in_transaction<TodoActionOutcome>(conn, [&]() -> Result<Answer> {
    TAVRIN_ASSIGN_OR_RETURN(auto before, get_todo(conn, id));
    if (!before) return std::unexpected(store_error("to-do not found"));

    if (edit) {
      TAVRIN_ASSIGN_OR_RETURN(title, trimmed_title(request.title));
      std::optional<std::int64_t> all_day;
      if (request.due_all_day) all_day = *request.due_all_day ? 1 : 0;
      TAVRIN_RETURN_IF_ERROR(exec_bound(
          conn,
          "UPDATE radar_todos SET title = COALESCE(?1, title), due_at = CASE WHEN ?2 = 1 THEN NULL WHEN ?3 IS NOT "
          "NULL THEN ?3 ELSE due_at END, due_all_day = COALESCE(?4, due_all_day), due_inferred = CASE WHEN ?2 = 1 OR "
          "?3 IS NOT NULL THEN 0 ELSE due_inferred END, updated_at = ?5 WHERE id = ?6",
          title, request.clear_due ? 1 : 0, request.due_at, all_day, now_ms, id));
      if (conn.changes() == 0) return std::unexpected(store_error("to-do not found"));
      TodoActionOutcome outcome;
      outcome.before = std::move(before);
      outcome.logged_action = "update";
      return Answer{std::move(outcome)};
    }

    TAVRIN_RETURN_IF_ERROR(check_review(request));
    const bool edited = action == "accept" && (title || request.due_at || request.clear_due);
    const std::string review = edited ? "edit_accept" : action;
    std::optional<std::string> detail;
    const std::string old_title = before->at("title").get<std::string>();
    if (edited && title && *title != old_title) detail = old_title;

    TAVRIN_ASSIGN_OR_RETURN(Statement statement, review_statement(conn, request, title, id, now_ms));
    TAVRIN_RETURN_IF_ERROR(statement.run());
    if (conn.changes() == 0) return std::unexpected(store_error("state changed under us"));

    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> source_sender, message_sender(conn, *before));
    TAVRIN_ASSIGN_OR_RETURN(std::int64_t review_id,
                            record_review(conn, *before, review, request.reason, detail, title, source_sender, now_ms));
    TodoActionOutcome outcome;
    outcome.before = std::move(before);
    outcome.logged_action = review;
    if (request.reason == "never_from_sender") {
      std::optional<std::string> muted = sender_key(text_member(*outcome.before, "personEmail"));
      if (!muted) muted = sender_key(source_sender);
      if (!muted) return std::unexpected(radar_refusal("No sender could be identified; choose another dismissal reason"));
      TAVRIN_ASSIGN_OR_RETURN(outcome.cascaded_ids, mute_sender(conn, *muted, now_ms, review_id));
      outcome.muted_sender = std::move(muted);
      outcome.muted_feedback_id = review_id;
    }
    return Answer{std::move(outcome)};
  });
  if (!decided || action == "delete") return decided;
  // Read once the edit or decision is committed: a failed read reports the failure, and the change stays.
  TAVRIN_ASSIGN_OR_RETURN(decided->todo, get_todo(conn, id));
  if (edit && !decided->todo) return std::unexpected(store_error("updated to-do is missing"));
  return decided;
}

}  // namespace tavrin::memory::radar::todos
