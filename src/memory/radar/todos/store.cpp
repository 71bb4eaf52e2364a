#include "memory/radar/todos/store.hpp"

#include <string>

#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"

namespace tavrin::memory::radar::todos {

std::string normalize_todo_text(std::string_view text) {
  const std::string lower = unicode_lowercase(text, true);
  // White space is no letter or digit either, so one blank between kept runs is the whole join.
  std::string out;
  bool blank = false;
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(lower, pos, length);
    if (!c || length == 0) length = 1;
    if (c && is_unicode_alphanumeric(*c)) {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(lower, pos, length);
    } else {
      blank = true;
    }
    pos += length;
  }
  return out;
}

Status insert_manual_todo(database::Connection& conn, std::string_view id, std::string_view title,
                          std::optional<std::int64_t> due_at, std::int64_t now_ms) {
  return database::app::exec_bound(
      conn,
      "INSERT INTO radar_todos (id, title, kind, status, due_at, due_all_day, due_inferred, created_at, "
      "updated_at, decided_at) VALUES (?1, ?2, 'manual', 'accepted', ?3, 1, 0, ?4, ?4, ?4)",
      id, title, due_at, now_ms);
}

Status unmute_sender(database::Connection& conn, std::string_view sender_email, std::int64_t at_ms) {
  TAVRIN_ASSIGN_OR_RETURN(auto removed, conn.prepare("DELETE FROM radar_todo_mutes WHERE sender_email = ?1"));
  TAVRIN_RETURN_IF_ERROR(removed.bind(1, sender_email));
  TAVRIN_RETURN_IF_ERROR(removed.run());
  TAVRIN_RETURN_IF_ERROR(
      database::app::exec_bound(conn,
                                "INSERT INTO radar_todo_feedback (todo_id, action, sender_email, source_kind, "
                                "at) VALUES (?1, 'unmute', ?2, 'message', ?3)",
                                "sender:" + std::string(sender_email), sender_email, at_ms));
  return forget_sender_skips(conn, sender_email);
}

Status undo_sender_mute(database::Connection& conn, std::int64_t feedback_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto restored,
                          conn.prepare("UPDATE radar_todo_mutes SET mode = previous_mode, previous_mode = NULL, "
                                       "source_feedback_id = NULL WHERE source_feedback_id = ?1 AND previous_mode IS "
                                       "NOT NULL"));
  TAVRIN_RETURN_IF_ERROR(restored.bind(1, feedback_id));
  TAVRIN_RETURN_IF_ERROR(restored.run());
  // After the update only the preferences the decision made from nothing still carry its id.
  TAVRIN_ASSIGN_OR_RETURN(auto removed, conn.prepare("DELETE FROM radar_todo_mutes WHERE source_feedback_id = ?1"));
  TAVRIN_RETURN_IF_ERROR(removed.bind(1, feedback_id));
  return removed.run();
}

Status forget_sender_skips(database::Connection& conn, std::string_view sender_email) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto skipped,
      conn.prepare("DELETE FROM radar_todo_sources WHERE source_kind IN ('thread', 'event') AND skipped_reason IN "
                   "('muted', 'learned_skip') AND ((source_kind = 'thread' AND source_id IN (SELECT thread_id FROM "
                   "radar_messages WHERE is_from_me = 0 AND lower(trim(from_email)) = ?1)) OR EXISTS (SELECT 1 FROM "
                   "json_tree(CASE WHEN json_valid(raw_json) THEN raw_json ELSE '[]' END) WHERE key = 'person_email' "
                   "AND type = 'text' AND lower(trim(value)) = ?1))"));
  TAVRIN_RETURN_IF_ERROR(skipped.bind(1, sender_email));
  TAVRIN_RETURN_IF_ERROR(skipped.run());
  return conn.exec("DELETE FROM radar_meta WHERE key = 'todos.pending_sources'");
}

Result<std::vector<std::string>> mute_sender(database::Connection& conn, std::string_view sender_email,
                                             std::int64_t at_ms, std::int64_t feedback_id) {
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "INSERT INTO radar_todo_mutes (sender_email, created_at, mode, source_feedback_id) VALUES (?1, ?2, "
      "'mute', ?3) ON CONFLICT(sender_email) DO UPDATE SET previous_mode = mode, mode = 'mute', "
      "created_at = excluded.created_at, source_feedback_id = excluded.source_feedback_id WHERE "
      "radar_todo_mutes.source_feedback_id IS NULL",
      sender_email, at_ms, feedback_id));
  return dismiss_sender_suggestions(conn, sender_email, at_ms);
}

Result<std::vector<std::string>> dismiss_sender_suggestions(database::Connection& conn, std::string_view sender_email,
                                                            std::int64_t at_ms) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto dismissed,
      database::app::prepare_bound(
          conn,
          "UPDATE radar_todos SET status = 'dismissed', dismiss_reason = 'never_from_sender', decided_at = "
          "?1, updated_at = ?1 WHERE status = 'suggested' AND (lower(trim(person_email)) = ?2 OR thread_id "
          "IN (SELECT DISTINCT thread_id FROM radar_messages WHERE lower(trim(from_email)) = ?2 AND "
          "is_from_me = 0)) RETURNING id",
          at_ms, sender_email));
  return database::collect_rows<std::string>(dismissed, [](database::RowReader& row) { return row.text("id"); });
}

Result<std::optional<std::string>> source_sender_email(database::Connection& conn,
                                                       const std::optional<std::string>& thread_id,
                                                       const std::optional<std::string>& message_id) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto sender, database::app::prepare_bound(
                       conn,
                       "SELECT from_email FROM radar_messages WHERE is_from_me = 0 AND NULLIF(trim(from_email), '') IS "
                       "NOT NULL AND ((?1 IS NOT NULL AND thread_id = ?1) OR (?1 IS NULL AND id = ?2)) ORDER BY "
                       "internal_date DESC, id DESC LIMIT 1",
                       thread_id, message_id));
  using Address = std::optional<std::string>;
  TAVRIN_ASSIGN_OR_RETURN(auto address, database::first_row<Address>(sender, [](database::RowReader& row) {
                            return row.optional_text("from_email");
                          }));
  return address.value_or(std::nullopt);
}

}  // namespace tavrin::memory::radar::todos
