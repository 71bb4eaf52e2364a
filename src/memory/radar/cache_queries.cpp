#include "memory/radar/cache_queries.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/cache_store.hpp"
#include "memory/radar/diff.hpp"
#include "memory/radar/todos/actions.hpp"

namespace tavrin::memory::radar {
namespace {

using database::collect_rows;
using database::Connection;
using database::first_row;
using database::RowReader;
using database::Statement;
using nlohmann::json;

constexpr std::string_view kMessageColumns[] = {
    "id",      "thread_id", "account",       "from_name",      "from_email", "to_json",    "cc_json",
    "subject", "snippet",   "body_text",     "internal_date",  "label_ids_json", "is_unread", "is_from_me",
    "is_list_mail", "calendar_method", "first_seen_at", "last_seen_at"};
constexpr std::string_view kEventColumns[] = {
    "id",        "calendar_id",  "account", "summary",     "description", "start_ms",
    "end_ms",    "all_day",      "organizer_json", "attendees_json", "my_response", "location",
    "hangout_link", "html_link", "status",  "google_updated_at", "first_seen_at", "last_seen_at"};

template <std::size_t N>
std::string column_list(const std::string_view (&columns)[N], std::string_view prefix) {
  std::string out;
  for (std::string_view column : columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += column;
  }
  return out;
}

Result<json> optional_text(const Statement& row, int column) {
  TAVRIN_ASSIGN_OR_RETURN(auto value, row.get_optional_text(column));
  return value ? json(*value) : json(nullptr);
}

json parsed_list(const std::optional<std::string>& text) {
  if (!text) return json::array();
  json parsed = parse_json(*text).value_or(json());
  return parsed.is_array() ? parsed : json::array();
}

// A stored address list as RadarAddress records; a list that does not parse is empty.
json address_list(const std::optional<std::string>& text) {
  json out = json::array();
  for (const json& item : parsed_list(text)) {
    if (!item.is_object() || !item.contains("email") || !item["email"].is_string()) return json::array();
    json name = item.value("name", json(nullptr));
    if (!name.is_string() && !name.is_null()) return json::array();
    out.push_back({{"name", name}, {"email", item["email"]}});
  }
  return out;
}

json label_list(const std::optional<std::string>& text) {
  json out = json::array();
  for (const json& item : parsed_list(text)) {
    if (!item.is_string()) return json::array();
    out.push_back(item);
  }
  return out;
}

Result<json> radar_message_from_row(const Statement& row, bool with_body) {
  json message = json::object();
  TAVRIN_ASSIGN_OR_RETURN(message["id"], row.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(message["threadId"], row.get_text(1));
  TAVRIN_ASSIGN_OR_RETURN(message["account"], row.get_text(2));
  TAVRIN_ASSIGN_OR_RETURN(auto from_name, row.get_optional_text(3));
  TAVRIN_ASSIGN_OR_RETURN(auto from_email, row.get_optional_text(4));
  message["from"] = {{"name", from_name ? json(*from_name) : json(nullptr)}, {"email", from_email.value_or("")}};
  TAVRIN_ASSIGN_OR_RETURN(auto to, row.get_optional_text(5));
  TAVRIN_ASSIGN_OR_RETURN(auto cc, row.get_optional_text(6));
  message["to"] = address_list(to);
  message["cc"] = address_list(cc);
  TAVRIN_ASSIGN_OR_RETURN(message["subject"], row.get_text(7));
  TAVRIN_ASSIGN_OR_RETURN(message["snippet"], row.get_text(8));
  TAVRIN_ASSIGN_OR_RETURN(json body, optional_text(row, 9));
  message["bodyText"] = with_body ? body : json(nullptr);
  TAVRIN_ASSIGN_OR_RETURN(message["internalDate"], row.get_int64(10));
  TAVRIN_ASSIGN_OR_RETURN(auto labels, row.get_optional_text(11));
  message["labelIds"] = label_list(labels);
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t unread, row.get_int64(12));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t from_me, row.get_int64(13));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t list_mail, row.get_int64(14));
  message["isUnread"] = unread != 0;
  message["isFromMe"] = from_me != 0;
  message["isListMail"] = list_mail != 0;
  TAVRIN_ASSIGN_OR_RETURN(message["calendarMethod"], optional_text(row, 15));
  TAVRIN_ASSIGN_OR_RETURN(message["firstSeenAt"], row.get_int64(16));
  TAVRIN_ASSIGN_OR_RETURN(message["lastSeenAt"], row.get_int64(17));
  message["webLink"] = std::string(todos::kGmailWebHost) + "/mail/u/0/#all/" + message["id"].get<std::string>();
  return message;
}

// A stored attendee list as RadarAttendee records: `email` (text) and `self` (boolean) are required, the
// two optional texts may be missing or null; one attendee that does not read makes the list empty.
json attendee_list(const std::optional<std::string>& text) {
  json out = json::array();
  for (const json& stored : parsed_list(text)) {
    // An attendee may also be stored as its four values in order.
    json item = stored;
    if (stored.is_array()) {
      if (stored.size() != 4) return json::array();
      item = {{"email", stored[0]}, {"displayName", stored[1]}, {"self", stored[2]}, {"responseStatus", stored[3]}};
    }
    if (!item.is_object()) return json::array();
    auto email = item.find("email");
    auto self = item.find("self");
    if (email == item.end() || !email->is_string() || self == item.end() || !self->is_boolean()) return json::array();
    std::optional<json> optional_texts[2];
    const char* keys[] = {"displayName", "responseStatus"};
    for (int i = 0; i < 2; ++i) {
      auto it = item.find(keys[i]);
      if (it == item.end() || it->is_null()) {
        optional_texts[i] = json(nullptr);
      } else if (it->is_string()) {
        optional_texts[i] = *it;
      } else {
        return json::array();
      }
    }
    out.push_back({{"email", *email},
                   {"displayName", *optional_texts[0]},
                   {"self", self->get<bool>()},
                   {"responseStatus", *optional_texts[1]}});
  }
  return out;
}

Result<json> radar_event_from_row(const Statement& row) {
  json event = json::object();
  TAVRIN_ASSIGN_OR_RETURN(event["id"], row.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(event["calendarId"], row.get_text(1));
  TAVRIN_ASSIGN_OR_RETURN(event["account"], row.get_text(2));
  TAVRIN_ASSIGN_OR_RETURN(event["summary"], row.get_text(3));
  TAVRIN_ASSIGN_OR_RETURN(event["description"], optional_text(row, 4));
  TAVRIN_ASSIGN_OR_RETURN(event["start"], row.get_int64(5));
  TAVRIN_ASSIGN_OR_RETURN(event["end"], row.get_int64(6));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t all_day, row.get_int64(7));
  event["allDay"] = all_day != 0;
  TAVRIN_ASSIGN_OR_RETURN(auto organizer_text, row.get_optional_text(8));
  json organizer = nullptr;
  if (organizer_text) {
    json parsed = parse_json(*organizer_text).value_or(json());
    // Read as a whole address: a name that is neither text nor null leaves no organizer, as for the lists.
    json name = parsed.is_object() ? parsed.value("name", json(nullptr)) : json();
    if (parsed.is_object() && parsed.contains("email") && parsed["email"].is_string() &&
        (name.is_string() || name.is_null())) {
      organizer = {{"name", name}, {"email", parsed["email"]}};
    }
  }
  event["organizer"] = organizer;
  TAVRIN_ASSIGN_OR_RETURN(auto attendees, row.get_optional_text(9));
  event["attendees"] = attendee_list(attendees);
  TAVRIN_ASSIGN_OR_RETURN(event["myResponse"], optional_text(row, 10));
  TAVRIN_ASSIGN_OR_RETURN(event["location"], optional_text(row, 11));
  TAVRIN_ASSIGN_OR_RETURN(event["hangoutLink"], optional_text(row, 12));
  TAVRIN_ASSIGN_OR_RETURN(event["htmlLink"], optional_text(row, 13));
  TAVRIN_ASSIGN_OR_RETURN(event["status"], row.get_text(14));
  TAVRIN_ASSIGN_OR_RETURN(auto updated, row.get_optional_int64(15));
  event["googleUpdatedAt"] = updated ? json(*updated) : json(nullptr);
  TAVRIN_ASSIGN_OR_RETURN(event["firstSeenAt"], row.get_int64(16));
  TAVRIN_ASSIGN_OR_RETURN(event["lastSeenAt"], row.get_int64(17));
  return event;
}

Result<json> listed_message(const Statement& row) { return radar_message_from_row(row, false); }

}  // namespace

Result<RadarSearchResult> search_radar_cache(Connection& conn, std::string_view match, std::int64_t limit) {
  RadarSearchResult hits;
  TAVRIN_ASSIGN_OR_RETURN(
      auto messages,
      database::app::prepare_bound(
          conn,
          "SELECT " + column_list(kMessageColumns, "m.") +
              " FROM radar_messages m JOIN radar_messages_fts f ON f.rowid = m.rowid WHERE radar_messages_fts "
              "MATCH ?1 ORDER BY m.internal_date DESC LIMIT ?2",
          match, limit));
  TAVRIN_ASSIGN_OR_RETURN(hits.messages, collect_rows<json>(messages, listed_message));
  TAVRIN_ASSIGN_OR_RETURN(
      auto events,
      database::app::prepare_bound(conn,
                                   "SELECT " + column_list(kEventColumns, "e.") +
                                       " FROM radar_events e JOIN radar_events_fts f ON f.rowid = e.rowid WHERE "
                                       "radar_events_fts MATCH ?1 ORDER BY e.start_ms ASC LIMIT ?2",
                                   match, limit));
  TAVRIN_ASSIGN_OR_RETURN(hits.events, collect_rows<json>(events, radar_event_from_row));
  return hits;
}

Result<std::optional<json>> read_radar_message(Connection& conn, std::string_view id, bool with_body) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          conn.prepare("SELECT " + column_list(kMessageColumns, "") + " FROM radar_messages WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, id));
  return first_row<json>(statement, [with_body](const Statement& row) { return radar_message_from_row(row, with_body); });
}

Result<std::vector<json>> list_agenda_events(Connection& conn, std::optional<std::string_view> match,
                                             const AgendaBounds& bounds) {
  const std::string window =
      "((e.all_day = 0 AND e.end_ms >= ?{0} AND e.start_ms <= ?{1}) OR (e.all_day = 1 AND MAX(e.end_ms, "
      "e.start_ms + 86400000) > ?{2} AND e.start_ms <= ?{3}))";
  const int first = match ? 2 : 1;
  std::string bounded = window;
  for (int i = 0; i < 4; ++i) {
    const std::string mark = "?{" + std::to_string(i) + "}";
    bounded.replace(bounded.find(mark), mark.size(), "?" + std::to_string(first + i));
  }
  std::string sql = "SELECT " + column_list(kEventColumns, "e.") + " FROM radar_events e ";
  sql += match ? "JOIN radar_events_fts f ON f.rowid = e.rowid WHERE radar_events_fts MATCH ?1 AND " : "WHERE ";
  sql += bounded + " ORDER BY e.start_ms ASC";
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(sql));
  if (match) TAVRIN_RETURN_IF_ERROR(statement.bind(1, *match));
  TAVRIN_RETURN_IF_ERROR(statement.bind(first, bounds.from));
  TAVRIN_RETURN_IF_ERROR(statement.bind(first + 1, bounds.to));
  TAVRIN_RETURN_IF_ERROR(statement.bind(first + 2, bounds.from_day));
  TAVRIN_RETURN_IF_ERROR(statement.bind(first + 3, bounds.to_day));
  return collect_rows<json>(statement, radar_event_from_row);
}

Result<std::vector<json>> get_radar_thread(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          conn.prepare("SELECT " + column_list(kMessageColumns, "") +
                                       " FROM radar_messages WHERE thread_id = ?1 ORDER BY internal_date ASC, id ASC"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, thread_id));
  return collect_rows<json>(statement, [](const Statement& row) { return radar_message_from_row(row, true); });
}

Result<std::optional<json>> latest_thread_message(Connection& conn, std::string_view thread_id) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement, conn.prepare("SELECT " + column_list(kMessageColumns, "") +
                                   " FROM radar_messages WHERE thread_id = ?1 ORDER BY internal_date DESC, id DESC LIMIT 1"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, thread_id));
  return first_row<json>(statement, listed_message);
}

Result<std::vector<json>> thread_participants(Connection& conn, std::string_view thread_id) {
  constexpr std::size_t kMax = 5;
  TAVRIN_ASSIGN_OR_RETURN(auto statement,
                          conn.prepare("SELECT from_name, from_email, to_json, cc_json FROM radar_messages WHERE "
                                       "thread_id = ?1 ORDER BY internal_date DESC, id DESC"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, thread_id));
  std::vector<json> kept;
  std::unordered_set<std::string> seen;
  auto offer = [&](const json& address) {
    const std::string& email = address["email"].get_ref<const std::string&>();
    if (kept.size() >= kMax || email.empty() || !seen.insert(ascii_lower(email)).second) return;
    kept.push_back(address);
  };
  // Newest message first; the older messages of a long thread are not read once five are found.
  TAVRIN_RETURN_IF_ERROR(database::for_each_row(statement, [&](RowReader& row) {
    const auto name = row.optional_text("from_name");
    const auto email = row.optional_text("from_email");
    const auto to = row.optional_text("to_json");
    const auto cc = row.optional_text("cc_json");
    if (!row.status()) return database::RowWalk::stop;  // the walk answers the column's failure
    offer({{"name", name ? json(*name) : json(nullptr)}, {"email", email.value_or("")}});
    for (const json& address : address_list(to)) offer(address);
    for (const json& address : address_list(cc)) offer(address);
    return kept.size() >= kMax ? database::RowWalk::stop : database::RowWalk::next;
  }));
  return kept;
}

Result<RadarThreadPage> list_radar_threads(Connection& conn, std::optional<std::string_view> match,
                                           std::optional<RadarPageCursor> before, std::int64_t limit,
                                           bool unread_only, bool hide_list_mail) {
  std::string sql =
      "SELECT thread_id, MAX(internal_date) AS last_at, COUNT(*) AS message_count, COALESCE(SUM(is_unread), 0) AS "
      "unread_count, MAX(is_from_me) AS has_from_me, MIN(is_list_mail) AS is_list_mail FROM radar_messages WHERE 1=1";
  int next = 1;
  int match_at = 0, cursor_at = 0;
  if (match) {
    match_at = next++;
    sql += " AND thread_id IN (SELECT m.thread_id FROM radar_messages m JOIN radar_messages_fts f ON f.rowid = "
           "m.rowid WHERE radar_messages_fts MATCH ?" +
           std::to_string(match_at) + ")";
  }
  sql += " GROUP BY thread_id HAVING 1=1";
  if (before) {
    cursor_at = next;
    next += 2;
    std::string a = std::to_string(cursor_at), b = std::to_string(cursor_at + 1);
    sql += " AND (MAX(internal_date) < ?" + a + " OR (MAX(internal_date) = ?" + a + " AND thread_id < ?" + b + "))";
  }
  if (unread_only) sql += " AND SUM(is_unread) > 0";
  if (hide_list_mail) sql += " AND MIN(is_list_mail) = 0";
  int limit_at = next;
  sql += " ORDER BY last_at DESC, thread_id DESC LIMIT ?" + std::to_string(limit_at);

  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(sql));
  if (match) TAVRIN_RETURN_IF_ERROR(statement.bind(match_at, *match));
  if (before) {
    TAVRIN_RETURN_IF_ERROR(statement.bind(cursor_at, before->position));
    TAVRIN_RETURN_IF_ERROR(statement.bind(cursor_at + 1, before->key));
  }
  TAVRIN_RETURN_IF_ERROR(statement.bind(limit_at, limit + 1));

  struct Row {
    std::string thread_id;
    std::int64_t last_at, message_count, unread_count, has_from_me, is_list_mail;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto rows, collect_rows<Row>(statement, [](RowReader& row) {
                            return Row{.thread_id = row.text("thread_id"),
                                       .last_at = row.int64("last_at"),
                                       .message_count = row.int64("message_count"),
                                       .unread_count = row.int64("unread_count"),
                                       .has_from_me = row.int64("has_from_me"),
                                       .is_list_mail = row.int64("is_list_mail")};
                          }));
  RadarThreadPage page;
  if (rows.size() > static_cast<std::size_t>(limit)) {
    rows.resize(static_cast<std::size_t>(limit));
    page.next_cursor = std::to_string(rows.back().last_at) + ":" + rows.back().thread_id;
  }
  for (const Row& row : rows) {
    TAVRIN_ASSIGN_OR_RETURN(auto latest, latest_thread_message(conn, row.thread_id));
    if (!latest) continue;
    TAVRIN_ASSIGN_OR_RETURN(auto participants, thread_participants(conn, row.thread_id));
    json summary = {{"threadId", row.thread_id},
                    {"subject", (*latest)["subject"]},
                    {"latest", std::move(*latest)},
                    {"messageCount", row.message_count},
                    {"unreadCount", row.unread_count},
                    {"participants", std::move(participants)},
                    {"lastAt", row.last_at},
                    {"hasFromMe", row.has_from_me != 0},
                    {"isListMail", row.is_list_mail != 0}};
    page.threads.push_back(std::move(summary));
  }
  return page;
}

Result<std::vector<json>> radar_events_of(Statement& statement) {
  return collect_rows<json>(statement, radar_event_from_row);
}

Result<RadarChangePage> list_radar_changes(Connection& conn, std::optional<std::int64_t> since,
                                           std::optional<std::pair<std::int64_t, std::int64_t>> before,
                                           std::optional<std::string_view> kind, std::int64_t page_size) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto statement,
      conn.prepare("SELECT id, run_id, observed_at, kind, change, entity_id, thread_id, title, summary, "
                   "changed_fields_json FROM radar_changes WHERE (?1 IS NULL OR observed_at >= ?1) AND (?2 IS NULL OR "
                   "observed_at < ?2 OR (observed_at = ?2 AND id < ?3)) AND (?4 IS NULL OR kind = ?4) ORDER BY "
                   "observed_at DESC, id DESC LIMIT ?5"));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, since));
  if (before) {
    TAVRIN_RETURN_IF_ERROR(statement.bind(2, before->first));
    TAVRIN_RETURN_IF_ERROR(statement.bind(3, before->second));
  } else {
    TAVRIN_RETURN_IF_ERROR(statement.bind_null(2));
    TAVRIN_RETURN_IF_ERROR(statement.bind_null(3));
  }
  TAVRIN_RETURN_IF_ERROR(kind ? statement.bind(4, *kind) : statement.bind_null(4));
  TAVRIN_RETURN_IF_ERROR(statement.bind(5, page_size + 1));
  RadarChangePage page;
  TAVRIN_ASSIGN_OR_RETURN(page.changes, collect_rows<json>(statement, [](RowReader& row) {
                            json change = json::object();
                            change["id"] = row.int64("id");
                            change["runId"] = row.int64("run_id");
                            change["observedAt"] = row.int64("observed_at");
                            const std::string stored_kind = row.text("kind");
                            const std::string stored_change = row.text("change");
                            change["kind"] = stored_kind == "event" ? "event" : "message";
                            change["change"] = stored_change == "updated"   ? "updated"
                                               : stored_change == "removed" ? "removed"
                                                                            : "added";
                            change["entityId"] = row.text("entity_id");
                            const auto thread_id = row.optional_text("thread_id");
                            change["threadId"] = thread_id ? json(*thread_id) : json(nullptr);
                            change["title"] = row.text("title");
                            change["summary"] = row.text("summary");
                            const auto fields = row.optional_text("changed_fields_json");
                            change["changedFields"] = json::array();
                            // A list that does not read whole is no list of changes at all.
                            if (auto read = fields ? read_changed_fields(*fields)
                                                   : Result<std::vector<ChangedField>>(std::vector<ChangedField>{})) {
                              for (const ChangedField& field : *read) {
                                change["changedFields"].push_back(
                                    {{"field", field.field}, {"before", field.before}, {"after", field.after}});
                              }
                            }
                            change["entity"] = nullptr;
                            return change;
                          }));
  if (page.changes.size() > static_cast<std::size_t>(page_size)) {
    page.changes.resize(static_cast<std::size_t>(page_size));
    const json& last = page.changes.back();
    page.next_cursor = std::to_string(last["observedAt"].get<std::int64_t>()) + ":" +
                       std::to_string(last["id"].get<std::int64_t>());
  }
  // The entity is the record as cached now; any failure to read it leaves that one change's entity null.
  for (json& change : page.changes) {
    if (change["change"] == "removed") continue;
    bool event = change["kind"] == "event";
    auto entity = [&]() -> Result<json> {
      TAVRIN_ASSIGN_OR_RETURN(
          auto read, conn.prepare("SELECT " + (event ? column_list(kEventColumns, "") : column_list(kMessageColumns, "")) +
                                  (event ? " FROM radar_events WHERE id = ?1" : " FROM radar_messages WHERE id = ?1")));
      TAVRIN_RETURN_IF_ERROR(read.bind(1, change["entityId"].get<std::string>()));
      TAVRIN_ASSIGN_OR_RETURN(auto found, event ? first_row<json>(read, radar_event_from_row)
                                                : first_row<json>(read, listed_message));
      return found ? std::move(*found) : json(nullptr);
    }();
    if (entity) change["entity"] = std::move(*entity);
  }
  return page;
}

}  // namespace tavrin::memory::radar
