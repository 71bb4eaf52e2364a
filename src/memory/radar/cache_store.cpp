#include "memory/radar/cache_store.hpp"

#include "core/json.hpp"

#include <ctime>
#include <functional>
#include <initializer_list>
#include <locale.h>
#include <time.h>
#include <tuple>
#include <utility>

#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/cache_queries.hpp"

namespace tavrin::memory::radar {
namespace {

using database::Connection;
using database::Statement;
using nlohmann::json;

std::string labels_text(const std::vector<std::string>& labels) {
  try {
    return json(labels).dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  for (const std::string& item : labels) {
    if (item == label) return true;
  }
  return false;
}

// Compared as stored: only text that is no JSON at all stands for the empty list.
json parsed_attendees(std::string_view text) {
  json parsed = tavrin::parse_json_or_discarded(text);
  return parsed.is_discarded() ? json::array() : parsed;
}

Result<std::vector<std::string>> text_column(Statement& statement) {
  return database::collect_rows<std::string>(statement, [](const Statement& row) { return row.get_text(0); });
}

Status run_statements(Connection& conn, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) TAVRIN_RETURN_IF_ERROR(conn.exec(sql));
  return {};
}

Status wipe_statements(Connection& conn, std::string_view service) {
  const bool gmail = service == "gmail";
  const std::string kind = gmail ? "message" : "event";
  std::vector<std::string> statements = {
      gmail ? "DELETE FROM radar_messages" : "DELETE FROM radar_events",
      "DELETE FROM radar_changes WHERE kind = '" + kind + "'",
      "DELETE FROM radar_todo_feedback WHERE source_kind = '" + kind +
          "' OR todo_id IN (SELECT id FROM radar_todos WHERE source_kind = '" + kind + "' AND kind != 'manual')",
      "DELETE FROM radar_todos WHERE source_kind = '" + kind + "' AND kind != 'manual'",
      gmail ? "DELETE FROM radar_todo_sources WHERE source_kind = 'thread'"
            : "DELETE FROM radar_todo_sources WHERE source_kind = 'event'",
  };
  if (gmail) statements.emplace_back("DELETE FROM radar_todo_mutes");
  TAVRIN_RETURN_IF_ERROR(run_statements(conn, statements));
  return database::app::exec_bound(conn, "DELETE FROM radar_accounts WHERE service = ?1", service);
}

Result<bool> exists(Connection& conn, std::string_view sql, std::string_view first,
                    std::optional<std::string_view> second = std::nullopt) {
  TAVRIN_ASSIGN_OR_RETURN(auto statement, conn.prepare(sql));
  TAVRIN_RETURN_IF_ERROR(statement.bind(1, first));
  if (second) TAVRIN_RETURN_IF_ERROR(statement.bind(2, *second));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, statement.query_int64());
  return found != 0;
}

// `columns` are the sixteen content columns of a cached row, in order.
// A new cached row: its id as ?1, the content as ?2 to ?17, first and last seen as ?18 and ?19.
template <class... Columns>
Status insert_cached_row(Connection& conn, std::string_view sql, std::string_view id,
                         const std::tuple<Columns...>& columns, std::int64_t write_time) {
  return std::apply(
      [&](const auto&... column) { return database::app::exec_bound(conn, sql, id, column..., write_time, write_time); },
      columns);
}

// A cached row seen again with the same content: only its last-seen time moves.
Status touch_cached_row(Connection& conn, std::string_view table, std::string_view id, std::int64_t write_time) {
  return database::app::exec_bound(conn, "UPDATE " + std::string(table) + " SET last_seen_at = ?1 WHERE id = ?2",
                                   write_time, id);
}

// A cached row whose content changed: the content as ?1 to ?16, last seen as ?17, its id as ?18.
template <class... Columns>
Status rewrite_cached_row(Connection& conn, std::string_view sql, std::string_view id,
                          const std::tuple<Columns...>& columns, std::int64_t write_time) {
  return std::apply(
      [&](const auto&... column) { return database::app::exec_bound(conn, sql, column..., write_time, id); }, columns);
}

void take_change_text(RadarWriteOutcome& outcome, RadarRemoval text) {
  outcome.title = std::move(text.title);
  outcome.summary = std::move(text.summary);
}

Status check_service(std::string_view service) {
  if (service == "gmail" || service == "calendar") return {};
  return std::unexpected(Error("unknown radar service: " + std::string(service)));
}

}  // namespace

std::string_view entity_kind_text(EntityKind kind) { return kind == EntityKind::event ? "event" : "message"; }

std::string_view change_type_text(ChangeType change) {
  switch (change) {
    case ChangeType::added: return "added";
    case ChangeType::updated: return "updated";
    case ChangeType::removed: return "removed";
  }
  return "added";
}

AgendaBounds agenda_bounds(const infra::bridge::TimeSource& time, std::int64_t from, std::int64_t to) {
  // The day key keeps a bound past the calendar's years (such as INT64_MAX for "no end") as it is.
  return {.from = from, .to = to, .from_day = infra::bridge::local_day_start_ms(time, from),
          .to_day = infra::bridge::local_day_start_ms(time, to)};
}

namespace {

const ChangedField* changed_field(const std::vector<ChangedField>& fields, std::string_view name) {
  for (const ChangedField& field : fields) {
    if (field.field == name) return &field;
  }
  return nullptr;
}

struct FieldSummary {
  std::string_view field;
  std::string_view summary;
};

// The summary of the first field of `summaries` that changed, in their order; "Updated" when none did.
std::string first_change_summary(const std::vector<ChangedField>& fields, std::initializer_list<FieldSummary> summaries) {
  for (const FieldSummary& summary : summaries) {
    if (changed_field(fields, summary.field)) return std::string(summary.summary);
  }
  return "Updated";
}

}  // namespace

RadarRemoval message_change_text(ChangeType change, std::string_view subject, std::string_view from_email,
                                 const std::vector<ChangedField>& fields) {
  RadarRemoval text{.title = subject.empty() ? "(no subject)" : std::string(subject), .summary = {}, .thread_id = {}};
  auto entry = [&](std::string_view name) { return changed_field(fields, name); };
  switch (change) {
    case ChangeType::added:
      text.summary = from_email.empty() ? "New email" : "New email from " + std::string(from_email);
      break;
    case ChangeType::removed: text.summary = "Removed from mailbox"; break;
    case ChangeType::updated:
      if (const ChangedField* unread = entry("is_unread")) {
        text.summary = unread->after == json(true) ? "Marked unread" : "Marked read";
      } else {
        text.summary = first_change_summary(fields, {{"subject", "Subject changed"}, {"label_ids", "Labels changed"}});
      }
      break;
  }
  return text;
}

std::string format_change_time(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Calendar dates are kept to years -262143 to 262142, as the rest of the system reads them.
  if (!localtime_r(&t, &local) || local.tm_year + 1900 < -262'143 || local.tm_year + 1900 > 262'142) {
    return std::to_string(unix_ms);
  }
  // English weekday names and AM/PM whatever locale the program runs in.
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::to_string(unix_ms);
  char buffer[32];
  const std::size_t written = strftime_l(buffer, sizeof buffer, "%a %I:%M %p", &local, c_locale);
  freelocale(c_locale);
  if (written == 0) return std::to_string(unix_ms);
  return std::string(buffer, written);
}

RadarRemoval event_change_text(ChangeType change, std::string_view title, const std::vector<ChangedField>& fields) {
  RadarRemoval text{.title = title.empty() ? "(no title)" : std::string(title), .summary = {}, .thread_id = {}};
  auto entry = [&](std::string_view name) { return changed_field(fields, name); };
  auto time_text = [](const json& value) {
    return value.is_number_integer() ? format_change_time(value.get<std::int64_t>()) : value.dump();
  };
  if (change == ChangeType::added) {
    text.summary = "Added to calendar";
  } else if (change == ChangeType::removed) {
    text.summary = "Removed from calendar";
  } else if (const ChangedField* moved = entry("start") ? entry("start") : entry("end")) {
    text.summary = "Moved from " + time_text(moved->before) + " to " + time_text(moved->after);
  } else if (const ChangedField* response = entry("my_response")) {
    text.summary = "Response changed to " +
                   (response->after.is_string() ? response->after.get<std::string>() : std::string("unknown"));
  } else {
    text.summary = first_change_summary(fields, {{"location", "Location changed"},
                                                 {"status", "Status changed"},
                                                 {"summary", "Title changed"},
                                                 {"attendees", "Attendees changed"},
                                                 {"description", "Description changed"},
                                                 {"hangout_link", "Meet link changed"}});
  }
  return text;
}

Result<RadarWriteOutcome> upsert_radar_message(Connection& conn, const RadarMessageUpsert& m) {
  TAVRIN_ASSIGN_OR_RETURN(auto read, conn.prepare("SELECT content_hash, is_unread, label_ids_json, first_seen_at, "
                                                  "subject FROM radar_messages WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(read.bind(1, m.id));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  RadarWriteOutcome outcome{.kind = RadarWriteKind::added, .thread_id = m.thread_id, .title = {}, .summary = {},
                            .changed_fields = {}};
  const std::string labels = labels_text(m.label_ids);
  const std::int64_t unread = m.is_unread, from_me = m.is_from_me, list_mail = m.is_list_mail;
  const auto columns = std::tie(m.thread_id, m.account, m.from_name, m.from_email, m.to_json, m.cc_json, m.subject,
                                m.snippet, m.body_text, m.internal_date, labels, unread, from_me, list_mail,
                                m.calendar_method, m.content_hash);
  if (!found) {
    TAVRIN_RETURN_IF_ERROR(insert_cached_row(
        conn,
        "INSERT INTO radar_messages (id, thread_id, account, from_name, from_email, to_json, cc_json, subject, "
        "snippet, body_text, internal_date, label_ids_json, is_unread, is_from_me, is_list_mail, calendar_method, "
        "content_hash, first_seen_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, ?19)",
        m.id, columns, m.write_time));
    take_change_text(outcome, message_change_text(ChangeType::added, m.subject, m.from_email, {}));
    return outcome;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string stored_hash, read.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(std::int64_t stored_unread, read.get_int64(1));
  TAVRIN_ASSIGN_OR_RETURN(auto stored_labels, read.get_optional_text(2));
  TAVRIN_ASSIGN_OR_RETURN(std::string stored_subject, read.get_text(4));
  read.reset();
  if (stored_hash == m.content_hash) {
    TAVRIN_RETURN_IF_ERROR(touch_cached_row(conn, "radar_messages", m.id, m.write_time));
    outcome.kind = RadarWriteKind::unchanged;
    return outcome;
  }
  outcome.kind = RadarWriteKind::updated;
  outcome.changed_fields = message_field_changes(stored_unread != 0, m.is_unread,
                                                 parse_label_ids(stored_labels.value_or("")), m.label_ids,
                                                 stored_subject, m.subject);
  TAVRIN_RETURN_IF_ERROR(rewrite_cached_row(
      conn,
      "UPDATE radar_messages SET thread_id=?1, account=?2, from_name=?3, from_email=?4, to_json=?5, cc_json=?6, "
      "subject=?7, snippet=?8, body_text=?9, internal_date=?10, label_ids_json=?11, is_unread=?12, is_from_me=?13, "
      "is_list_mail=?14, calendar_method=?15, content_hash=?16, last_seen_at=?17 WHERE id=?18",
      m.id, columns, m.write_time));
  take_change_text(outcome, message_change_text(ChangeType::updated, m.subject, m.from_email, outcome.changed_fields));
  return outcome;
}

Result<std::optional<RadarWriteOutcome>> apply_radar_message_labels(Connection& conn, std::string_view account,
                                                                    std::string_view id,
                                                                    const std::vector<std::string>& labels,
                                                                    std::int64_t write_time) {
  TAVRIN_ASSIGN_OR_RETURN(auto read,
                          database::app::prepare_bound(
                              conn,
                              "SELECT is_unread, label_ids_json, subject, snippet, body_text, from_email, to_json, "
                              "cc_json, is_list_mail, first_seen_at, thread_id, calendar_method, content_hash FROM "
                              "radar_messages WHERE account = ?1 AND id = ?2",
                              account, id));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<RadarWriteOutcome>();
  std::int64_t stored_unread = 0, list_mail = 0;
  std::optional<std::string> stored_labels_text, body, from_email, calendar_method;
  std::string subject, snippet, to_json, cc_json, thread_id;
  TAVRIN_RETURN_IF_ERROR(database::app::read_columns(read, 0, stored_unread, stored_labels_text, subject, snippet, body,
                                                     from_email, to_json, cc_json, list_mail));
  // The tenth column, first_seen_at, is not needed here.
  TAVRIN_RETURN_IF_ERROR(database::app::read_columns(read, 10, thread_id, calendar_method));
  read.reset();
  const std::vector<std::string> stored = parse_label_ids(stored_labels_text.value_or(""));
  RadarWriteOutcome outcome{.kind = RadarWriteKind::unchanged, .thread_id = thread_id, .title = {}, .summary = {},
                            .changed_fields = {}};
  if (stored == labels) {
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        conn, "UPDATE radar_messages SET last_seen_at = ?1 WHERE account = ?2 AND id = ?3", write_time, account, id));
    return std::optional(std::move(outcome));
  }
  const bool unread = has_label(labels, "UNREAD");
  const std::string hash = message_content_hash(subject, snippet, body.value_or(""), from_email.value_or(""), to_json,
                                                cc_json, labels, unread, list_mail != 0, calendar_method);
  outcome.kind = RadarWriteKind::updated;
  outcome.changed_fields = message_field_changes(stored_unread != 0, unread, stored, labels, subject, subject);
  TAVRIN_RETURN_IF_ERROR(
      database::app::exec_bound(conn,
                                "UPDATE radar_messages SET label_ids_json = ?1, is_unread = ?2, "
                                "content_hash = ?3, last_seen_at = ?4 WHERE account = ?5 AND id = ?6",
                                labels_text(labels), std::int64_t{unread}, hash, write_time, account, id));
  take_change_text(outcome,
                   message_change_text(ChangeType::updated, subject, from_email.value_or(""), outcome.changed_fields));
  return std::optional(std::move(outcome));
}

Result<std::optional<RadarRemoval>> delete_radar_message(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto read,
      database::app::prepare_bound(conn, "SELECT subject, from_email, thread_id FROM radar_messages WHERE id = ?1", id));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<RadarRemoval>();
  TAVRIN_ASSIGN_OR_RETURN(std::string subject, read.get_text(0));
  TAVRIN_ASSIGN_OR_RETURN(auto from_email, read.get_optional_text(1));
  TAVRIN_ASSIGN_OR_RETURN(std::string thread_id, read.get_text(2));
  read.reset();
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(conn, "DELETE FROM radar_messages WHERE id = ?1", id));
  RadarRemoval removal = message_change_text(ChangeType::removed, subject, from_email.value_or(""), {});
  removal.thread_id = std::move(thread_id);
  return std::optional(std::move(removal));
}

Result<std::optional<json>> get_radar_message(Connection& conn, std::string_view id) {
  return read_radar_message(conn, id, false);
}

Result<std::optional<std::vector<std::string>>> get_radar_message_labels(Connection& conn, std::string_view account,
                                                                         std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto read, database::app::prepare_bound(
                     conn, "SELECT label_ids_json FROM radar_messages WHERE account = ?1 AND id = ?2", account, id));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<std::vector<std::string>>();
  TAVRIN_ASSIGN_OR_RETURN(auto text, read.get_optional_text(0));
  return std::optional(parse_label_ids(text.value_or("")));
}

Result<std::vector<std::string>> list_recent_message_ids(Connection& conn, std::string_view account,
                                                         std::int64_t since) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto read, database::app::prepare_bound(
                     conn, "SELECT id FROM radar_messages WHERE account = ?1 AND internal_date >= ?2", account, since));
  return text_column(read);
}

Result<std::int64_t> insert_radar_changes(Connection& conn, const RadarChangeRecord& change) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "INSERT INTO radar_changes (run_id, observed_at, kind, change, "
      "entity_id, thread_id, title, summary, changed_fields_json) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      change.run_id, change.observed_at, entity_kind_text(change.kind), change_type_text(change.change),
      change.entity_id, change.thread_id, change.title, change.summary, changed_fields_text(change.changed_fields)));
  return conn.last_insert_rowid();
}

Result<RadarWriteOutcome> upsert_radar_event(Connection& conn, const RadarEventUpsert& e) {
  TAVRIN_ASSIGN_OR_RETURN(auto read, conn.prepare("SELECT content_hash, summary, description, start_ms, end_ms, "
                                                  "location, status, my_response, attendees_json, hangout_link FROM "
                                                  "radar_events WHERE id = ?1"));
  TAVRIN_RETURN_IF_ERROR(read.bind(1, e.id));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  RadarWriteOutcome outcome{.kind = RadarWriteKind::added, .thread_id = {}, .title = {}, .summary = {},
                            .changed_fields = {}};
  const std::int64_t all_day = e.all_day;
  const auto columns = std::tie(e.calendar_id, e.account, e.title, e.description, e.start, e.end, all_day,
                                e.organizer_json, e.attendees_json, e.my_response, e.location, e.hangout_link,
                                e.html_link, e.status, e.google_updated_at, e.content_hash);
  if (!found) {
    TAVRIN_RETURN_IF_ERROR(insert_cached_row(
        conn,
        "INSERT INTO radar_events (id, calendar_id, account, summary, description, start_ms, end_ms, all_day, "
        "organizer_json, attendees_json, my_response, location, hangout_link, html_link, status, google_updated_at, "
        "content_hash, first_seen_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, ?19)",
        e.id, columns, e.write_time));
    take_change_text(outcome, event_change_text(ChangeType::added, e.title, {}));
    return outcome;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string stored_hash, read.get_text(0));
  if (stored_hash == e.content_hash) {
    read.reset();
    TAVRIN_RETURN_IF_ERROR(touch_cached_row(conn, "radar_events", e.id, e.write_time));
    outcome.kind = RadarWriteKind::unchanged;
    return outcome;
  }
  std::string summary, status;
  std::optional<std::string> description, location, my_response, attendees, hangout;
  std::int64_t start = 0, end = 0;
  TAVRIN_RETURN_IF_ERROR(database::app::read_columns(read, 1, summary, description, start, end, location, status,
                                                     my_response, attendees, hangout));
  read.reset();
  auto push = [&](std::string name, json before, json after) {
    if (before != after) outcome.changed_fields.push_back({std::move(name), std::move(before), std::move(after)});
  };
  push("summary", summary, e.title);
  push("start", start, e.start);
  push("end", end, e.end);
  push("location", nullable_json(location), nullable_json(e.location));
  push("status", status, e.status);
  push("my_response", nullable_json(my_response), nullable_json(e.my_response));
  push("attendees", parsed_attendees(attendees.value_or("")), parsed_attendees(e.attendees_json));
  push("description", nullable_json(description), nullable_json(e.description));
  push("hangout_link", nullable_json(hangout), nullable_json(e.hangout_link));
  TAVRIN_RETURN_IF_ERROR(rewrite_cached_row(
      conn,
      "UPDATE radar_events SET calendar_id=?1, account=?2, summary=?3, description=?4, start_ms=?5, end_ms=?6, "
      "all_day=?7, organizer_json=?8, attendees_json=?9, my_response=?10, location=?11, hangout_link=?12, "
      "html_link=?13, status=?14, google_updated_at=?15, content_hash=?16, last_seen_at=?17 WHERE id=?18",
      e.id, columns, e.write_time));
  outcome.kind = RadarWriteKind::updated;
  take_change_text(outcome, event_change_text(ChangeType::updated, e.title, outcome.changed_fields));
  return outcome;
}

Result<std::optional<RadarRemoval>> delete_radar_event(Connection& conn, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto read,
                          database::app::prepare_bound(conn, "SELECT summary FROM radar_events WHERE id = ?1", id));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<RadarRemoval>();
  TAVRIN_ASSIGN_OR_RETURN(std::string summary, read.get_text(0));
  read.reset();
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(conn, "DELETE FROM radar_events WHERE id = ?1", id));
  return std::optional(event_change_text(ChangeType::removed, summary, {}));
}

Result<std::vector<std::string>> list_radar_event_ids(Connection& conn, std::string_view account,
                                                      std::string_view calendar_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto read, database::app::prepare_bound(
                                         conn, "SELECT id FROM radar_events WHERE account = ?1 AND calendar_id = ?2",
                                         account, calendar_id));
  return text_column(read);
}

Result<bool> claim_radar_account(Connection& conn, std::string_view service, std::string_view account, bool messages) {
  return database::with_deferred_transaction(conn, [&](Connection& c) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(bool other_account,
                            exists(c, "SELECT EXISTS(SELECT 1 FROM radar_accounts WHERE service = ?1 AND account != ?2)",
                                   service, account));
    TAVRIN_ASSIGN_OR_RETURN(bool other_items,
                            exists(c,
                                   messages ? "SELECT EXISTS(SELECT 1 FROM radar_messages WHERE account != ?1)"
                                            : "SELECT EXISTS(SELECT 1 FROM radar_events WHERE account != ?1)",
                                   account));
    const bool wipe = other_account || other_items;
    if (wipe) TAVRIN_RETURN_IF_ERROR(wipe_statements(c, service));
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        c, "INSERT OR IGNORE INTO radar_accounts (account, service) VALUES (?1, ?2)", account, service));
    return wipe;
  });
}

Status wipe_radar_service(Connection& conn, std::string_view service) {
  return database::with_deferred_transaction(conn, [&](Connection& c) { return wipe_statements(c, service); });
}

Result<std::optional<RadarAccountState>> get_radar_account_state(Connection& conn, std::string_view account,
                                                                 std::string_view service) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto read, database::app::prepare_bound(conn,
                                              "SELECT account, service, calendar_id, gmail_history_id, backfill_done, "
                                              "last_sync_at, last_ok, last_error, baseline_at FROM radar_accounts "
                                              "WHERE account = ?1 AND service = ?2",
                                              account, service));
  return database::first_row<RadarAccountState>(read, [](const Statement& row) -> Result<RadarAccountState> {
    RadarAccountState state;
    std::int64_t backfill = 0;
    std::optional<std::int64_t> last_ok;
    TAVRIN_RETURN_IF_ERROR(database::app::read_columns(row, 0, state.account, state.service, state.calendar_id,
                                                       state.gmail_history_id, backfill, state.last_sync_at, last_ok,
                                                       state.last_error, state.baseline_at));
    state.backfill_done = backfill != 0;
    if (last_ok) state.last_ok = *last_ok != 0;
    return state;
  });
}

Status save_radar_account_state(Connection& conn, const RadarAccountState& s) {
  return database::app::exec_bound(
      conn,
      "INSERT INTO radar_accounts (account, service, calendar_id, gmail_history_id, backfill_done, "
      "last_sync_at, last_ok, last_error, baseline_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CASE WHEN "
      "?7 = 1 THEN ?6 ELSE NULL END) ON CONFLICT (account, service) DO UPDATE SET calendar_id = "
      "excluded.calendar_id, gmail_history_id = excluded.gmail_history_id, backfill_done = "
      "excluded.backfill_done, last_sync_at = excluded.last_sync_at, last_ok = excluded.last_ok, "
      "last_error = excluded.last_error, baseline_at = CASE WHEN excluded.last_ok = 1 THEN "
      "COALESCE(radar_accounts.baseline_at, excluded.last_sync_at) ELSE radar_accounts.baseline_at END",
      s.account, s.service, s.calendar_id, s.gmail_history_id, std::int64_t{s.backfill_done}, s.last_sync_at,
      std::int64_t{s.last_ok.value_or(false)}, s.last_error);
}

Result<std::int64_t> start_sync_run(Connection& conn, std::int64_t started_at, std::string_view trigger) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn, "INSERT INTO radar_sync_runs (started_at, trigger) VALUES (?1, ?2)", started_at, trigger));
  return conn.last_insert_rowid();
}

Result<std::optional<std::int64_t>> last_successful_sync_at(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto read, conn.prepare("SELECT MAX(finished_at) FROM radar_sync_runs WHERE ok = 1"));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<std::int64_t>();
  return read.get_optional_int64(0);
}

Status apply_radar_retention(Connection& conn, std::int64_t cutoff) {
  for (std::string_view sql : {"DELETE FROM radar_messages WHERE internal_date < ?1",
                               "DELETE FROM radar_events WHERE end_ms < ?1",
                               "DELETE FROM radar_changes WHERE observed_at < ?1"}) {
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(conn, sql, cutoff));
  }
  return database::app::exec_bound(
      conn, "DELETE FROM radar_sync_runs WHERE id NOT IN (SELECT id FROM radar_sync_runs ORDER BY id DESC LIMIT ?1)",
      kRadarRunsKept);
}

Result<RadarLastSync> read_last_sync_run(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto read, conn.prepare("SELECT finished_at, ok, error FROM radar_sync_runs WHERE finished_at "
                                                  "IS NOT NULL ORDER BY id DESC LIMIT 1"));
  TAVRIN_ASSIGN_OR_RETURN(bool found, read.step());
  RadarLastSync last;
  if (!found) return last;
  TAVRIN_ASSIGN_OR_RETURN(last.finished_at, read.get_optional_int64(0));
  TAVRIN_ASSIGN_OR_RETURN(auto ok, read.get_optional_int64(1));
  if (ok) last.ok = *ok != 0;
  TAVRIN_ASSIGN_OR_RETURN(last.error, read.get_optional_text(2));
  return last;
}

Result<RadarCacheCounts> count_radar_cache(Connection& conn, std::int64_t since) {
  RadarCacheCounts counts;
  TAVRIN_ASSIGN_OR_RETURN(counts.messages, conn.query_int64("SELECT COUNT(*) FROM radar_messages"));
  TAVRIN_ASSIGN_OR_RETURN(counts.threads, conn.query_int64("SELECT COUNT(DISTINCT thread_id) FROM radar_messages"));
  TAVRIN_ASSIGN_OR_RETURN(counts.events, conn.query_int64("SELECT COUNT(*) FROM radar_events"));
  TAVRIN_ASSIGN_OR_RETURN(auto recent, conn.prepare("SELECT COUNT(*) FROM radar_changes WHERE observed_at >= ?1"));
  TAVRIN_RETURN_IF_ERROR(recent.bind(1, since));
  TAVRIN_ASSIGN_OR_RETURN(counts.changes_24h, recent.query_int64());
  return counts;
}

// The store operations: each runs its unit on the connection thread.

Task<Result<std::optional<RadarAccountState>>> get_radar_account_state(Db db, std::string account,
                                                                       std::string service) {
  auto unit = [account = std::move(account), service = std::move(service)](Connection& c) {
    return get_radar_account_state(c, account, service);
  };
  co_return co_await db.call(std::move(unit));
}

Task<Status> save_radar_account_state(Db db, RadarAccountState state) {
  auto unit = [state = std::move(state)](Connection& c) { return save_radar_account_state(c, state); };
  co_return co_await db.call(std::move(unit));
}

Task<Result<bool>> claim_radar_account(Db db, std::string account, std::string service) {
  TAVRIN_CO_RETURN_IF_ERROR(check_service(service));
  auto unit = [account = std::move(account), service = std::move(service)](Connection& c) {
    return claim_radar_account(c, service, account, service == "gmail");
  };
  co_return co_await db.call(std::move(unit));
}

Task<Status> wipe_radar_service(Db db, std::string service) {
  TAVRIN_CO_RETURN_IF_ERROR(check_service(service));
  auto unit = [service = std::move(service)](Connection& c) { return wipe_radar_service(c, service); };
  co_return co_await db.call(std::move(unit));
}

Task<Result<std::vector<std::string>>> list_recent_message_ids(Db db, std::string account, std::int64_t since) {
  auto unit = 
      [account = std::move(account), since](Connection& c) { return list_recent_message_ids(c, account, since); };
  co_return co_await db.call(std::move(unit));
}

Task<Result<std::optional<RadarRemoval>>> delete_radar_message(Db db, std::string id) {
  auto unit = [id = std::move(id)](Connection& c) { return delete_radar_message(c, id); };
  co_return co_await db.call(std::move(unit));
}

Task<Result<std::optional<RadarRemoval>>> delete_radar_event(Db db, std::string id) {
  auto unit = [id = std::move(id)](Connection& c) { return delete_radar_event(c, id); };
  co_return co_await db.call(std::move(unit));
}

Task<Result<std::int64_t>> insert_radar_changes(Db db, RadarChangeRecord change) {
  auto unit = [change = std::move(change)](Connection& c) { return insert_radar_changes(c, change); };
  co_return co_await db.call(std::move(unit));
}

Task<Status> apply_radar_retention(Db db, std::int64_t now_ms) {
  auto unit = [cutoff = now_ms - kRadarWindowMs](Connection& c) { return apply_radar_retention(c, cutoff); };
  co_return co_await db.call(std::move(unit));
}

}  // namespace tavrin::memory::radar
