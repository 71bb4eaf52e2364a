#include "memory/radar/extraction/result_store.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/extraction/keys.hpp"
#include "memory/radar/extraction/pending.hpp"
#include "memory/radar/extraction/render.hpp"
#include "memory/radar/extraction/reply.hpp"
#include "memory/radar/todos/store.hpp"
#include "memory/radar/todos/transaction.hpp"

namespace tavrin::memory::radar::extraction {
namespace {

using database::Connection;
using database::RowReader;

std::optional<std::string> trimmed_lower_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = unicode_lowercase(trim_unicode_space(*text), true);
  if (out.empty()) return std::nullopt;
  return out;
}

struct Keys {
  std::string key;
  std::string title_form;
  std::optional<std::string> due_marker;
};

Keys candidate_keys(const CandidateRow& row, const LocalZone& zone) {
  Keys keys{todo_dedup_key(todo_kind_text(row.kind), row.title, row.person_name, row.person_email, row.amount,
                           row.due_at, zone),
            todos::normalize_todo_text(row.title), std::nullopt};
  if (row.kind == TodoKind::bill && row.due_at) {
    std::string day = due_date_text(row.due_at, zone);
    if (!day.empty()) keys.due_marker = std::move(day);
  }
  return keys;
}

Result<std::optional<ExistingTodo>> find_for(Connection& conn, const CandidateRow& row, const Keys& keys) {
  return find_existing_todo(conn, keys.key, row.source_kind == "event" ? std::nullopt : row.thread_id,
                            todo_kind_text(row.kind), keys.title_form, keys.due_marker);
}

// A muted-sender record still holds: the thread's sender, or a person the reply named, is muted.
bool mute_holds(const std::optional<std::string>& sender, const TodoSourceRecord& record,
                const LearningProfile& profile) {
  if (auto lowered = trimmed_lower_or_none(sender); lowered && profile.muted.contains(*lowered)) return true;
  if (!record.raw_json) return false;
  nlohmann::json parsed = tavrin::parse_json_or_discarded(*record.raw_json);
  if (!parsed.is_array()) return false;
  for (const auto& element : parsed) {
    if (!element.is_object()) continue;
    auto email = element.find("person_email");
    if (email == element.end() || !email->is_string()) continue;
    if (auto lowered = trimmed_lower_or_none(email->get<std::string>()); lowered && profile.muted.contains(*lowered)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> bill_occurrence_marker(std::string_view key) {
  if (!key.starts_with("bill|")) return std::nullopt;
  std::string_view rest = key.substr(5);
  std::string_view subject = rest.substr(0, rest.find('|'));
  std::size_t hash = subject.find('#');
  if (hash == std::string_view::npos || hash + 1 >= subject.size()) return std::nullopt;
  return std::string(subject.substr(hash + 1));
}

Result<std::optional<ExistingTodo>> find_existing_todo(Connection& conn, std::string_view key,
                                                       const std::optional<std::string>& thread_id,
                                                       std::string_view kind, std::string_view title_form,
                                                       const std::optional<std::string>& due_marker) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto stmt, database::app::prepare_bound(conn,
                                              "SELECT id, status, title, dedup_key FROM radar_todos WHERE dedup_key "
                                              "= ?1 OR (?2 IS NOT NULL AND thread_id = ?2 AND kind = ?3) ORDER BY "
                                              "updated_at DESC",
                                              key, thread_id, kind));
  struct Row {
    ExistingTodo todo;
    std::string title;
    std::optional<std::string> key;
  };
  TAVRIN_ASSIGN_OR_RETURN(auto rows, database::collect_rows<Row>(stmt, [](RowReader& r) {
                            return Row{{r.text(0), r.text(1)}, r.text(2), r.optional_text(3)};
                          }));
  const std::optional<std::string> marker = bill_occurrence_marker(key);
  for (Row& row : rows) {
    if (row.key && *row.key == key) return std::move(row.todo);
    if (row.key) {
      std::optional<std::string> stored = bill_occurrence_marker(*row.key);
      if (marker && stored && *marker != *stored && !(due_marker && *due_marker == *stored)) continue;
    }
    if (todos::normalize_todo_text(row.title) == title_form) return std::move(row.todo);
  }
  return std::nullopt;
}

Result<CandidateOutcome> upsert_todo_candidate(Connection& conn, const CandidateRow& row, const LocalZone& zone,
                                               std::int64_t now_ms) {
  const std::optional<std::string> hint = todo_hint_json(row.hint);
  const Keys keys = candidate_keys(row, zone);
  std::vector<std::string> senders;
  for (const auto& address : {row.person_email, row.thread_sender}) {
    if (auto lowered = trimmed_lower_or_none(address); lowered && (senders.empty() || senders.front() != *lowered)) {
      senders.push_back(std::move(*lowered));
    }
  }
  for (const std::string& sender : senders) {
    TAVRIN_ASSIGN_OR_RETURN(auto mute,
                            conn.prepare("SELECT 1 FROM radar_todo_mutes WHERE mode = 'mute' AND sender_email = ?1"));
    TAVRIN_RETURN_IF_ERROR(mute.bind(1, sender));
    TAVRIN_ASSIGN_OR_RETURN(bool found, mute.step());
    if (found) return CandidateOutcome::muted;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto existing, find_for(conn, row, keys));
  if (!existing) {
    std::optional<std::string> email;
    if (row.person_email) email = unicode_lowercase(*row.person_email, true);
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        conn,
        "INSERT INTO radar_todos (id, title, kind, status, due_at, due_all_day, due_inferred, person_name, "
        "person_email, amount, confidence, score, hint, source_kind, source_id, thread_id, source_snippet, "
        "dedup_key, created_at, updated_at) VALUES (?1, ?2, ?3, 'suggested', ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18)",
        new_uuid_v4(), row.title, todo_kind_text(row.kind), row.due_at, row.due_all_day ? 1 : 0,
        row.due_inferred ? 1 : 0, row.person_name, email, row.amount, row.confidence, row.score, hint, row.source_kind,
        row.source_id, row.thread_id, row.source_snippet, keys.key, now_ms));
    return CandidateOutcome::added;
  }
  if (existing->status == "done" || existing->status == "expired" || existing->status == "dismissed") {
    return CandidateOutcome::kept;
  }
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "UPDATE radar_todos SET source_kind = ?1, source_id = ?2, source_snippet = ?3, due_at = "
      "COALESCE(due_at, ?4), due_all_day = CASE WHEN due_at IS NULL AND ?4 IS NOT NULL THEN ?5 ELSE "
      "due_all_day END, due_inferred = CASE WHEN due_at IS NULL AND ?4 IS NOT NULL THEN ?6 ELSE "
      "due_inferred END, score = ?7, hint = ?8, updated_at = ?9, dedup_key = ?10 WHERE id = ?11",
      row.source_kind, row.source_id, row.source_snippet, row.due_at, row.due_all_day ? 1 : 0,
      row.due_inferred ? 1 : 0, row.score, hint, now_ms, keys.key, existing->id));
  return CandidateOutcome::updated;
}

Result<bool> expire_fulfilled_todo(Connection& conn, const CandidateRow& row, const LocalZone& zone,
                                   std::int64_t now_ms) {
  TAVRIN_ASSIGN_OR_RETURN(auto existing, find_for(conn, row, candidate_keys(row, zone)));
  if (!existing || existing->status != "suggested") return false;
  TAVRIN_ASSIGN_OR_RETURN(auto expire,
                          database::app::prepare_bound(conn,
                                                       "UPDATE radar_todos SET status = 'expired', updated_at = ?1, "
                                                       "decided_at = ?1 WHERE id = ?2 AND status = 'suggested'",
                                                       now_ms, existing->id));
  TAVRIN_RETURN_IF_ERROR(expire.run());
  if (conn.changes() == 0) return false;
  TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
      conn,
      "INSERT INTO radar_todo_feedback (todo_id, action, reason, at) "
      "VALUES (?1, 'expire', 'fulfilled', ?2)",
      existing->id, now_ms));
  return true;
}

Result<std::uint64_t> record_todo_sources(Connection& conn, const std::vector<TodoSourceRecord>& records,
                                          const LearningProfile& profile, std::int64_t now_ms) {
  std::uint64_t written = 0;
  for (const TodoSourceRecord& record : records) {
    if (record.skipped_reason == "muted" || record.skipped_reason == "learned_skip") {
      std::optional<std::string> sender;
      if (record.source_kind == "thread") {
        TAVRIN_ASSIGN_OR_RETURN(sender, todos::source_sender_email(conn, record.source_id, std::nullopt));
      }
      const bool holds = record.skipped_reason == "muted" ? mute_holds(sender, record, profile)
                                                          : sender && learned_skip_applies(profile, *sender);
      if (!holds) continue;
    }
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        conn,
        "INSERT INTO radar_todo_sources (source_kind, source_id, content_hash, extracted_at, model, "
        "skipped_reason, raw_json, error, prompt_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON "
        "CONFLICT(source_kind, source_id) DO UPDATE SET content_hash = excluded.content_hash, extracted_at "
        "= excluded.extracted_at, model = excluded.model, skipped_reason = excluded.skipped_reason, "
        "raw_json = excluded.raw_json, error = excluded.error, prompt_version = excluded.prompt_version",
        record.source_kind, record.source_id, record.content_hash, now_ms, record.model, record.skipped_reason,
        record.raw_json, record.error, record.prompt_version));
    written += static_cast<std::uint64_t>(conn.changes());
  }
  return written;
}

std::optional<std::string> extraction_thread_sender(const ExtractionSource& source) {
  if (source.kind != "thread") return std::nullopt;
  for (auto it = source.messages.rbegin(); it != source.messages.rend(); ++it) {
    if (!it->is_from_me && !trim_unicode_space(it->from_email).empty()) return it->from_email;
  }
  return std::nullopt;
}

CandidateRow build_suggestion_record(const TodoCandidate& candidate, const ExtractionSource& source,
                                     const std::optional<std::string>& thread_sender, const LocalZone& zone) {
  CandidateRow row{.due_at = candidate.due_at,
                   .score = std::nullopt,
                   .title = candidate.title,
                   .source_kind = source.kind == "event" ? "event" : "message",
                   .source_id = source.id,
                   .person_name = candidate.person,
                   .person_email = candidate.person_email,
                   .amount = candidate.amount,
                   .hint = std::nullopt,
                   .thread_id = std::nullopt,
                   .source_snippet = candidate.evidence,
                   .thread_sender = thread_sender,
                   .confidence = candidate.confidence,
                   .due_all_day = candidate.due_all_day,
                   .due_inferred = candidate.date_inferred,
                   .kind = candidate.kind};
  if (source.kind == "event" || source.messages.empty()) return row;
  row.thread_id = source.id;
  row.source_id = source.messages.back().id;
  if (candidate.evidence) {
    for (const ExtractionMessage& message : source.messages) {
      if (evidence_in_source(*candidate.evidence,
                             neutralize_source_tags(render_message_for_extraction(message, zone)))) {
        row.source_id = message.id;
        break;
      }
    }
  }
  return row;
}

Result<StoreAnswer> store_extraction_outcome(Connection& conn, const SourceOutcome& outcome,
                                             const ExtractionStoreContext& context) {
  auto moved = [&] { return context.current && context.current() != context.epochs; };
  if (moved()) return StoreAnswer{.account_changed = true, .stored = {}};
  return todos::in_transaction<StoreAnswer>(conn, [&]() -> Result<todos::Outcome<StoreAnswer>> {
    LearningProfileCache scratch;
    TAVRIN_ASSIGN_OR_RETURN(auto profile,
                            learning_profile_for_pass(context.cache ? *context.cache : scratch, conn, context.now_ms));
    const ExtractionSource& source = outcome.source;
    TodoSourceRecord record{.prompt_version = kPromptVersion,
                            .source_kind = source.kind,
                            .source_id = source.id,
                            .content_hash = source.content_hash,
                            .model = outcome.model,
                            .skipped_reason = std::nullopt,
                            .raw_json = std::nullopt,
                            .error = std::nullopt};
    StoredExtraction stored;
    if (outcome.failed) {
      record.raw_json = outcome.raw_reply;
      record.error = outcome.error.value_or("");
      stored.error = record.error;
    } else {
      const std::optional<std::string> sender = extraction_thread_sender(source);
      const std::optional<std::string> lowered_sender = trimmed_lower_or_none(sender);
      bool muted = false;
      const std::vector<TodoCandidate> none;
      const auto& candidates = outcome.parsed ? outcome.parsed->candidates : none;
      for (const TodoCandidate& candidate : candidates) {
        if (!candidate.fulfilled) {
          auto person = trimmed_lower_or_none(candidate.person_email);
          if ((person && profile->muted.contains(*person)) ||
              (lowered_sender && profile->muted.contains(*lowered_sender))) {
            muted = true;
            continue;
          }
        }
        const std::string_view kind = todo_kind_text(candidate.kind);
        TodoScore scored = score_todo(*profile, kind, candidate.person_email, sender, candidate.confidence);
        if (!candidate.fulfilled && scored.score < kMinSuggestionScore) continue;
        CandidateRow row = build_suggestion_record(candidate, source, sender, context.zone);
        row.score = scored.score;
        row.hint = std::move(scored.hints);
        if (candidate.fulfilled) {
          TAVRIN_ASSIGN_OR_RETURN(bool expired, expire_fulfilled_todo(conn, row, context.zone, context.now_ms));
          if (expired) {
            ++stored.updated;
            ++stored.fulfilled_expired;
          }
          continue;
        }
        if (row.due_at && *row.due_at < context.now_ms - kStaleDueMs) continue;
        TAVRIN_ASSIGN_OR_RETURN(CandidateOutcome done, upsert_todo_candidate(conn, row, context.zone, context.now_ms));
        if (done == CandidateOutcome::added) ++stored.added;
        if (done == CandidateOutcome::updated) ++stored.updated;
        if (done == CandidateOutcome::muted) muted = true;
      }
      if (muted) record.skipped_reason = "muted";
      record.raw_json = outcome.parsed ? outcome.parsed->raw_json : std::string("[]");
    }
    TAVRIN_ASSIGN_OR_RETURN(std::uint64_t written, record_todo_sources(conn, {record}, *profile, context.now_ms));
    (void)written;
    if (moved()) return todos::Outcome<StoreAnswer>{{.account_changed = true, .stored = {}}, false};
    return todos::Outcome<StoreAnswer>{{.account_changed = false, .stored = std::move(stored)}, true};
  });
}

Result<std::vector<ExtractionSource>> load_todo_sources(Connection& conn,
                                                        const std::vector<SelectedSource>& selected) {
  std::vector<const SelectedSource*> threads;
  std::vector<const SelectedSource*> events;
  for (const SelectedSource& pick : selected) (pick.kind == "thread" ? threads : events).push_back(&pick);
  // One statement per kind, its ids bound as ?1, ?2, ... in list order.
  auto prepare_in = [&](std::string_view head, std::string_view tail,
                        const std::vector<const SelectedSource*>& picks) -> Result<database::Statement> {
    std::string sql(head);
    for (std::size_t i = 1; i <= picks.size(); ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    sql += tail;
    TAVRIN_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
    for (std::size_t i = 0; i < picks.size(); ++i) TAVRIN_RETURN_IF_ERROR(stmt.bind(static_cast<int>(i + 1), picks[i]->id));
    return stmt;
  };

  std::vector<ExtractionSource> out;
  if (!threads.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(
        auto stmt, prepare_in("SELECT id, thread_id, account, from_name, COALESCE(from_email, ''), to_json, subject, "
                              "snippet, body_text, internal_date, is_from_me, is_list_mail, calendar_method, "
                              "content_hash FROM radar_messages WHERE thread_id IN (",
                              ") ORDER BY internal_date ASC, id ASC", threads));
    TAVRIN_ASSIGN_OR_RETURN(auto rows, database::collect_rows<ExtractionMessage>(stmt, [](RowReader& r) {
                              return ExtractionMessage{.id = r.text(0), .thread_id = r.text(1), .account = r.text(2),
                                                       .from_email = r.text(4), .from_name = r.optional_text(3),
                                                       .to_json = r.text(5), .subject = r.text(6),
                                                       .snippet = r.text(7), .body_text = r.optional_text(8),
                                                       .internal_date = r.int64(9), .is_from_me = r.int64(10) != 0};
                            }));
    std::map<std::string, std::vector<ExtractionMessage>, std::less<>> by_thread;
    for (ExtractionMessage& message : rows) by_thread[message.thread_id].push_back(std::move(message));
    // Kept in the order chosen, newest thread first; a thread with no cached message left is dropped.
    for (const SelectedSource* pick : threads) {
      auto found = by_thread.find(pick->id);
      if (found == by_thread.end()) continue;
      out.push_back(ExtractionSource{.kind = pick->kind, .id = pick->id, .content_hash = pick->content_hash,
                                     .messages = std::move(found->second), .event = std::nullopt});
      by_thread.erase(found);
    }
  }
  if (!events.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(
        auto stmt, prepare_in("SELECT id, content_hash, account, summary, description, start_ms, end_ms, "
                              "organizer_json, attendees_json, my_response, location FROM radar_events WHERE id IN (",
                              ")", events));
    using Loaded = std::pair<std::string, ExtractionEvent>;
    TAVRIN_ASSIGN_OR_RETURN(auto rows, database::collect_rows<Loaded>(stmt, [](RowReader& r) {
                              return Loaded{r.text(1),
                                            ExtractionEvent{.id = r.text(0), .account = r.text(2), .summary = r.text(3),
                                                            .description = r.optional_text(4),
                                                            .organizer_json = r.optional_text(7),
                                                            .attendees_json = r.text(8), .my_response = r.optional_text(9),
                                                            .location = r.optional_text(10), .start_ms = r.int64(5),
                                                            .end_ms = r.int64(6)}};
                            }));
    std::map<std::string, Loaded, std::less<>> by_id;
    for (Loaded& row : rows) {
      std::string id = row.second.id;
      by_id.emplace(std::move(id), std::move(row));
    }
    // In the order chosen (earliest start first), not the order the id lookup returns them in.
    for (const SelectedSource* pick : events) {
      auto found = by_id.find(pick->id);
      if (found == by_id.end()) continue;
      auto& [hash, event] = found->second;
      out.push_back(ExtractionSource{.kind = "event", .id = pick->id, .content_hash = std::move(hash),
                                     .messages = {}, .event = std::move(event)});
      by_id.erase(found);
    }
  }
  return out;
}

}  // namespace tavrin::memory::radar::extraction
