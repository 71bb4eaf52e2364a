#include "memory/radar/extraction/pending.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/extraction/render.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using database::Connection;
using database::RowReader;

constexpr std::int64_t kRetryFailedAfterMs = 21'600'000;  // 6 hours
constexpr std::int64_t kEventsSinceMs = 86'400'000;

struct SourceRow {
  std::string content_hash;
  std::int64_t extracted_at = 0;
  bool has_error = false;
  bool skipped = false;
  std::optional<std::int64_t> prompt_version;
  bool empty_reply = false;
  bool has_todo = false;
};

bool pending_by_rule(const std::map<std::pair<std::string, std::string>, SourceRow>& rows, std::string_view kind,
                     const std::string& id, const std::string& hash, std::int64_t now_ms) {
  auto found = rows.find({std::string(kind), id});
  if (found == rows.end()) return true;
  const SourceRow& row = found->second;
  if (row.content_hash != hash) return true;
  if (row.has_error) return row.extracted_at < now_ms - kRetryFailedAfterMs;
  return !row.skipped && row.empty_reply && !row.has_todo && (!row.prompt_version || *row.prompt_version < kPromptVersion);
}

Status upsert_meta(Connection& conn, std::string_view key, std::string_view value) {
  return database::app::exec_bound(conn,
                                   "INSERT INTO radar_meta (key, value) VALUES (?1, ?2) ON "
                                   "CONFLICT(key) DO UPDATE SET value = excluded.value",
                                   key, value);
}

// The newest message not sent by the user with a non-blank address.
std::optional<std::string> thread_sender(const PendingSource& source) {
  for (auto it = source.messages.rbegin(); it != source.messages.rend(); ++it) {
    if (!it->is_from_me && !trim_unicode_space(it->from_email).empty()) return it->from_email;
  }
  return std::nullopt;
}

}  // namespace

std::string thread_content_hash(const std::vector<std::pair<std::string, std::int64_t>>& ids_and_dates,
                                const std::vector<PendingMessage>& messages) {
  nlohmann::json array = nlohmann::json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const PendingMessage& m = messages[i];
    array.push_back(nlohmann::json::array(
        {ids_and_dates[i].first, m.subject, ids_and_dates[i].second, m.from_email, m.text, m.text_length}));
  }
  const std::string text = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return sha256_hex(byte_view(text));
}

Result<std::vector<PendingSource>> compute_pending_sources(Connection& conn, std::int64_t now_ms) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto source_rows,
      conn.prepare("SELECT s.source_kind, s.source_id, s.content_hash, s.extracted_at, s.error IS NOT NULL, "
                   "s.skipped_reason IS NOT NULL, s.prompt_version, COALESCE(s.raw_json = '[]', 0), EXISTS (SELECT 1 "
                   "FROM radar_todos t WHERE (s.source_kind = 'thread' AND t.thread_id = s.source_id) OR "
                   "(s.source_kind = 'event' AND t.source_kind = 'event' AND t.source_id = s.source_id)) FROM "
                   "radar_todo_sources s"));
  using Keyed = std::pair<std::pair<std::string, std::string>, SourceRow>;
  TAVRIN_ASSIGN_OR_RETURN(auto keyed, database::collect_rows<Keyed>(source_rows, [](RowReader& r) {
                            return Keyed{{r.text(0), r.text(1)},
                                         SourceRow{r.text(2), r.int64(3), r.int64(4) != 0, r.int64(5) != 0,
                                                   r.optional_int64(6), r.int64(7) != 0, r.int64(8) != 0}};
                          }));
  const std::map<std::pair<std::string, std::string>, SourceRow> rows(keyed.begin(), keyed.end());

  TAVRIN_ASSIGN_OR_RETURN(
      auto messages,
      conn.prepare("SELECT thread_id, id, is_list_mail, COALESCE(from_email, ''), calendar_method, (body_text IS NULL "
                   "OR body_text = ''), snippet = '', is_from_me, internal_date, COALESCE(subject, ''), "
                   "substr(COALESCE(NULLIF(body_text, ''), snippet, ''), 1, 2000), length(COALESCE(NULLIF(body_text, "
                   "''), snippet, '')) FROM radar_messages ORDER BY internal_date ASC, id ASC"));
  struct Row {
    std::string thread_id;
    std::string id;
    std::int64_t internal_date;
    PendingMessage message;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto read, database::collect_rows<Row>(messages, [](RowReader& r) {
                            PendingMessage m;
                            m.is_list_mail = r.int64(2) != 0;
                            m.from_email = r.text(3);
                            m.calendar_method = r.optional_text(4);
                            const bool no_body = r.int64(5) != 0;
                            const bool no_snippet = r.optional_int64(6).value_or(1) != 0;
                            m.is_empty = no_body && no_snippet;
                            m.is_from_me = r.int64(7) != 0;
                            m.subject = r.text(9);
                            m.text = r.text(10);
                            m.text_length = r.int64(11);
                            return Row{r.text(0), r.text(1), r.int64(8), std::move(m)};
                          }));
  // Grouped by thread id: the order among equal newest times is then by id, so that it does not vary.
  struct Grouped {
    std::vector<std::pair<std::string, std::int64_t>> ids;
    std::vector<PendingMessage> messages;
  };
  std::map<std::string, Grouped> threads;
  for (Row& row : read) {
    Grouped& g = threads[row.thread_id];
    g.ids.emplace_back(std::move(row.id), row.internal_date);
    g.messages.push_back(std::move(row.message));
  }
  std::vector<PendingSource> pending_threads;
  for (auto& [thread_id, g] : threads) {
    std::string hash = thread_content_hash(g.ids, g.messages);
    if (!pending_by_rule(rows, "thread", thread_id, hash, now_ms)) continue;
    PendingSource source{.kind = "thread", .id = thread_id, .content_hash = std::move(hash),
                         .messages = std::move(g.messages), .event_empty = false, .newest = g.ids.back().second};
    pending_threads.push_back(std::move(source));
  }
  std::stable_sort(pending_threads.begin(), pending_threads.end(),
                   [](const PendingSource& a, const PendingSource& b) { return a.newest > b.newest; });

  TAVRIN_ASSIGN_OR_RETURN(
      auto events,
      conn.prepare("SELECT id, content_hash, start_ms, (TRIM(summary) = '' AND (description IS NULL OR "
                   "TRIM(description) = '')) FROM radar_events WHERE status != 'cancelled' AND start_ms >= ?1 ORDER "
                   "BY start_ms ASC"));
  TAVRIN_RETURN_IF_ERROR(events.bind(1, now_ms - kEventsSinceMs));
  TAVRIN_ASSIGN_OR_RETURN(auto event_rows, database::collect_rows<PendingSource>(events, [](RowReader& r) {
                            return PendingSource{.kind = "event", .id = r.text(0), .content_hash = r.text(1),
                                                 .messages = {}, .event_empty = r.int64(3) != 0, .newest = r.int64(2)};
                          }));
  std::vector<PendingSource> out = std::move(pending_threads);
  for (PendingSource& event : event_rows) {
    if (pending_by_rule(rows, "event", event.id, event.content_hash, now_ms)) out.push_back(std::move(event));
  }
  return out;
}

bool sender_has_accepted(const LearningProfile& profile, std::string_view address) {
  std::optional<std::string> normal = normalize_address(address);
  if (!normal) return false;
  auto found = profile.senders.find(*normal);
  return found != profile.senders.end() && found->second.accepted != 0;
}

std::optional<std::string> todo_skip_reason(const PendingSource& source, const LearningProfile& profile) {
  if (source.kind == "event") return source.event_empty ? std::optional<std::string>("empty") : std::nullopt;
  const auto& messages = source.messages;
  const std::optional<std::string> sender = thread_sender(source);
  auto every = [&](auto test) { return std::all_of(messages.begin(), messages.end(), test); };
  if (every([](const PendingMessage& m) { return m.is_list_mail; }) &&
      !std::any_of(messages.begin(), messages.end(),
                   [](const PendingMessage& m) { return has_action_words(m.subject) || has_action_words(m.text); }) &&
      (!sender || !sender_has_accepted(profile, *sender))) {
    return "list_mail";
  }
  if (every([](const PendingMessage& m) { return is_no_reply_sender(m.from_email); })) return "no_reply";
  if (every([](const PendingMessage& m) { return m.calendar_method.has_value(); })) return "calendar_mail";
  if (sender) {
    if (profile.muted.contains(unicode_lowercase(*sender, true))) return "muted";
    if (learned_skip_applies(profile, *sender)) return "learned_skip";
  }
  if (every([](const PendingMessage& m) { return m.is_empty; })) return "empty";
  return std::nullopt;
}

Status record_extraction_status(Connection& conn, std::int64_t now_ms, const std::optional<std::string>& error) {
  TAVRIN_RETURN_IF_ERROR(upsert_meta(conn, "todos.last_extract_at", std::to_string(now_ms)));
  if (error) return upsert_meta(conn, "todos.last_extract_error", *error);
  TAVRIN_ASSIGN_OR_RETURN(auto remove, conn.prepare("DELETE FROM radar_meta WHERE key = ?1"));
  TAVRIN_RETURN_IF_ERROR(remove.bind(1, "todos.last_extract_error"));
  return remove.run();
}

Result<std::uint64_t> store_pending_counts(Connection& conn, std::int64_t now_ms, bool mail, bool calendar) {
  TAVRIN_ASSIGN_OR_RETURN(auto pending, compute_pending_sources(conn, now_ms));
  const auto threads = static_cast<std::uint64_t>(
      std::count_if(pending.begin(), pending.end(), [](const PendingSource& s) { return s.kind == "thread"; }));
  const std::uint64_t events = pending.size() - threads;
  TAVRIN_RETURN_IF_ERROR(upsert_meta(conn, "todos.pending_sources",
                                     "{\"events\":" + std::to_string(events) + ",\"threads\":" + std::to_string(threads) + "}"));
  return (mail ? threads : 0) + (calendar ? events : 0);
}

}  // namespace tavrin::memory::radar::extraction
