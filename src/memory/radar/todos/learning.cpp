#include "memory/radar/todos/learning.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "database/app/bound_statement.hpp"
#include "database/record_fields.hpp"
#include "database/row_reader.hpp"
#include "memory/radar/todos/store.hpp"
#include "memory/radar/todos/transaction.hpp"

namespace tavrin::memory::radar::todos {
namespace {

using database::collect_rows;
using database::Connection;
using database::first_row;
using database::RowReader;
using database::Statement;

constexpr std::string_view kRefusalPrefix = "Invalid parameter name: ";
constexpr std::string_view kRefusalCode = "invalid_parameter_name";
constexpr std::int64_t kCorrectableMs = 7'776'000'000;  // 90 days

Result<std::vector<std::string>> returned_ids(Statement& statement) {
  return collect_rows<std::string>(statement, [](RowReader& row) { return row.text("id"); });
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
nlohmann::json optional_json(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// One value of a settings answer, or of a correction's record. Titles and addresses come from mail: a byte
// that is not UTF-8 becomes U+FFFD instead of failing the page or the correction.
std::string answer_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string epochs_tail(AccountEpochs epochs) {
  return ",\"gmailEpoch\":" + std::to_string(epochs.gmail) + ",\"calendarEpoch\":" + std::to_string(epochs.calendar) +
         "}";
}

}  // namespace

// Whole-text lower-casing, final sigma included: the form extraction stores and compares senders in.
std::string sender_normal_form(std::string_view text) { return unicode_lowercase(trim_unicode_space(text), true); }

Error radar_refusal(std::string_view text) {
  return Error(std::string(kRefusalPrefix) + std::string(text), std::string(kRefusalCode));
}

std::optional<std::string> refusal_text(const Error& error) {
  if (error.code() != kRefusalCode || !error.message().starts_with(kRefusalPrefix)) return std::nullopt;
  return error.message().substr(kRefusalPrefix.size());
}

Result<std::vector<std::string>> set_sender_preference(Connection& conn, std::string_view sender,
                                                       std::optional<std::string_view> mode,
                                                       std::optional<std::string_view> previous,
                                                       std::optional<AccountEpochs> epochs,
                                                       const integrations::google::GoogleServiceGenerations* accounts,
                                                       std::int64_t now_ms) {
  auto account_changed = [&] { return epochs && *epochs != account_epochs(accounts); };
  return in_transaction<std::vector<std::string>>(conn, [&]() -> Result<Outcome<std::vector<std::string>>> {
    if (account_changed()) return std::unexpected(radar_refusal(kPreferencesAccountChanged));
    if (mode && (!previous || *previous != sender)) {
      TAVRIN_ASSIGN_OR_RETURN(auto exists,
                              conn.prepare("SELECT EXISTS(SELECT 1 FROM radar_todo_mutes WHERE sender_email = ?1)"));
      TAVRIN_RETURN_IF_ERROR(exists.bind(1, sender));
      TAVRIN_ASSIGN_OR_RETURN(std::int64_t found, exists.query_int64());
      if (found != 0) return std::unexpected(radar_refusal(kPreferenceExists));
    }
    if (previous && *previous != sender) TAVRIN_RETURN_IF_ERROR(unmute_sender(conn, *previous, now_ms));

    auto upsert = [&]() -> Status {
      return database::app::exec_bound(
          conn,
          "INSERT INTO radar_todo_mutes (sender_email, mode, created_at) VALUES (?1, ?2, ?3) ON "
          "CONFLICT(sender_email) DO UPDATE SET mode = excluded.mode, created_at = excluded.created_at, "
          "source_feedback_id = NULL, previous_mode = NULL",
          sender, *mode, now_ms);
    };
    std::vector<std::string> dismissed;
    if (mode == "mute") {
      TAVRIN_RETURN_IF_ERROR(upsert());
      TAVRIN_ASSIGN_OR_RETURN(dismissed, dismiss_sender_suggestions(conn, sender, now_ms));
    } else {
      TAVRIN_RETURN_IF_ERROR(unmute_sender(conn, sender, now_ms));
      if (mode) TAVRIN_RETURN_IF_ERROR(upsert());
    }
    if (account_changed()) return std::unexpected(radar_refusal(kPreferencesAccountChanged));
    return Outcome<std::vector<std::string>>{std::move(dismissed)};
  });
}

Result<std::vector<std::string>> correct_review_feedback(Connection& conn, std::int64_t feedback_id,
                                                         std::int64_t revision, std::string_view action,
                                                         std::optional<std::string_view> reason, AccountEpochs epochs,
                                                         const integrations::google::GoogleServiceGenerations* accounts,
                                                         std::int64_t now_ms) {
  using Answer = Outcome<std::vector<std::string>>;
  return in_transaction<std::vector<std::string>>(conn, [&]() -> Result<Answer> {
    if (epochs != account_epochs(accounts)) return std::unexpected(radar_refusal(kHistoryAccountChanged));
    TAVRIN_ASSIGN_OR_RETURN(
        auto review,
        database::app::prepare_bound(
            conn,
            "SELECT f.action, f.reason, lower(trim(COALESCE(f.person_email, f.sender_email, "
            "t.person_email))), t.source_id, t.thread_id, COALESCE(f.source_kind, t.source_kind), f.detail "
            "FROM radar_todo_feedback f LEFT JOIN radar_todos t ON t.id = f.todo_id WHERE f.id = ?1 AND "
            "f.revision = ?2 AND f.action IN ('accept', 'edit_accept', 'dismiss') AND f.at >= ?3",
            feedback_id, revision, now_ms - kCorrectableMs));
    struct Reviewed {
      std::string action;
      std::optional<std::string> reason, sender, source_id, thread_id, source_kind, detail;
    };
    // The sender and the source kind are expressions without a name: they are read by place.
    TAVRIN_ASSIGN_OR_RETURN(auto found, first_row<Reviewed>(review, [](RowReader& row) {
                              return Reviewed{.action = row.text("action"),
                                              .reason = row.optional_text("reason"),
                                              .sender = row.optional_text(2),
                                              .source_id = row.optional_text("source_id"),
                                              .thread_id = row.optional_text("thread_id"),
                                              .source_kind = row.optional_text(5),
                                              .detail = row.optional_text("detail")};
                            }));
    if (!found) return std::unexpected(radar_refusal(kReviewChanged));
    review.reset();
    auto& [old_action, old_reason, snapshot_sender, source_id, thread_id, source_kind, old_detail] = *found;

    std::optional<std::string> message_sender;
    if (source_kind == "message") {
      TAVRIN_ASSIGN_OR_RETURN(message_sender, source_sender_email(conn, thread_id, source_id));
    }
    std::optional<std::string> sender;
    if (const auto& known = snapshot_sender ? snapshot_sender : message_sender) {
      std::string normal = sender_normal_form(*known);
      if (!normal.empty()) sender = std::move(normal);
    }
    if (reason == "never_from_sender" && !sender) return std::unexpected(radar_refusal(kNoSenderToMute));

    bool same_action = old_action == action || (old_action == "edit_accept" && action == "accept");
    bool same_reason = old_reason.has_value() == reason.has_value() && (!reason || *old_reason == *reason);
    if (same_action && same_reason) return Answer{{}, false};

    nlohmann::json detail = {{"feedbackId", feedback_id},
                             {"newAction", action},
                             {"newReason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)},
                             {"oldAction", old_action},
                             {"oldDetail", optional_json(old_detail)},
                             {"oldReason", optional_json(old_reason)}};
    TAVRIN_RETURN_IF_ERROR(database::app::exec_bound(
        conn,
        "INSERT INTO radar_todo_feedback (todo_id, action, at, detail, title, kind, person_name, "
        "person_email, source_kind, sender_email) SELECT f.todo_id, 'correction', ?2, ?3, "
        "COALESCE(f.title, t.title), COALESCE(f.kind, t.kind), COALESCE(f.person_name, t.person_name), "
        "COALESCE(f.person_email, t.person_email), COALESCE(f.source_kind, t.source_kind), "
        "f.sender_email FROM radar_todo_feedback f LEFT JOIN radar_todos t ON t.id = f.todo_id WHERE "
        "f.id = ?1",
        feedback_id, now_ms, answer_text(detail)));
    std::int64_t learning_id = conn.last_insert_rowid();

    TAVRIN_ASSIGN_OR_RETURN(
        auto rewrite,
        database::app::prepare_bound(
            conn,
            "UPDATE radar_todo_feedback AS f SET action = ?2, reason = ?3, detail = NULL, revision = "
            "f.revision + 1, corrected_at = ?4, learning_id = ?5, title = COALESCE(f.title, t.title), kind "
            "= COALESCE(f.kind, t.kind), person_name = COALESCE(f.person_name, t.person_name), person_email "
            "= COALESCE(f.person_email, t.person_email), source_kind = COALESCE(f.source_kind, "
            "t.source_kind), sender_email = COALESCE(f.sender_email, ?6) FROM radar_todo_feedback original "
            "LEFT JOIN radar_todos t ON t.id = original.todo_id WHERE f.id = original.id AND f.id = ?1",
            feedback_id, action));
    TAVRIN_RETURN_IF_ERROR(reason ? rewrite.bind(3, *reason) : rewrite.bind_null(3));
    TAVRIN_RETURN_IF_ERROR(rewrite.bind(4, now_ms));
    TAVRIN_RETURN_IF_ERROR(rewrite.bind(5, learning_id));
    TAVRIN_RETURN_IF_ERROR(rewrite.bind(6, message_sender));
    TAVRIN_RETURN_IF_ERROR(rewrite.run());

    if (old_reason == "never_from_sender") TAVRIN_RETURN_IF_ERROR(undo_sender_mute(conn, feedback_id));
    std::vector<std::string> dismissed;
    if (sender) {
      if (reason == "never_from_sender") {
        TAVRIN_ASSIGN_OR_RETURN(dismissed, mute_sender(conn, *sender, now_ms, feedback_id));
      }
      TAVRIN_RETURN_IF_ERROR(forget_sender_skips(conn, *sender));
    }
    if (epochs != account_epochs(accounts)) return std::unexpected(radar_refusal(kHistoryAccountChanged));
    return Answer{std::move(dismissed)};
  });
}

Result<std::optional<UndoneSenderMute>> undo_review_sender_mute(Connection& conn, std::int64_t feedback_id,
                                                                std::int64_t now_ms) {
  using Answer = Outcome<std::optional<UndoneSenderMute>>;
  return in_transaction<std::optional<UndoneSenderMute>>(conn, [&]() -> Result<Answer> {
    TAVRIN_ASSIGN_OR_RETURN(
        auto review,
        conn.prepare("SELECT todo_id, at, lower(trim(COALESCE(NULLIF(trim(person_email), ''), sender_email))) FROM "
                     "radar_todo_feedback WHERE id = ?1 AND action = 'dismiss' AND reason = 'never_from_sender' AND "
                     "revision = 0"));
    TAVRIN_RETURN_IF_ERROR(review.bind(1, feedback_id));
    struct Reviewed {
      std::string todo_id;
      std::int64_t at = 0;
      std::optional<std::string> sender;
    };
    // The sender is an expression without a name: it is read by place.
    TAVRIN_ASSIGN_OR_RETURN(auto found, first_row<Reviewed>(review, [](RowReader& row) {
                              return Reviewed{.todo_id = row.text("todo_id"),
                                              .at = row.int64("at"),
                                              .sender = row.optional_text(2)};
                            }));
    if (!found) return Answer{std::nullopt, false};
    review.reset();
    auto& [todo_id, reviewed_at, sender] = *found;

    TAVRIN_RETURN_IF_ERROR(undo_sender_mute(conn, feedback_id));
    TAVRIN_ASSIGN_OR_RETURN(auto undone, conn.prepare("UPDATE radar_todo_feedback SET action = 'undo' WHERE id = ?1"));
    TAVRIN_RETURN_IF_ERROR(undone.bind(1, feedback_id));
    TAVRIN_RETURN_IF_ERROR(undone.run());

    // The mute's dismissals carry the review's time as their decision time, so exactly they reopen.
    TAVRIN_ASSIGN_OR_RETURN(
        auto reopen,
        database::app::prepare_bound(
            conn,
            "UPDATE radar_todos SET status = 'suggested', dismiss_reason = NULL, decided_at = NULL, "
            "updated_at = ?1 WHERE status = 'dismissed' AND dismiss_reason = 'never_from_sender' AND "
            "decided_at = ?2 AND (id = ?3 OR lower(trim(person_email)) = ?4 OR thread_id IN (SELECT "
            "DISTINCT thread_id FROM radar_messages WHERE lower(trim(from_email)) = ?4 AND is_from_me = 0)) "
            "RETURNING id",
            now_ms, reviewed_at, todo_id, sender));
    TAVRIN_ASSIGN_OR_RETURN(auto ids, returned_ids(reopen));
    if (sender) TAVRIN_RETURN_IF_ERROR(forget_sender_skips(conn, *sender));

    UndoneSenderMute result{todo_id, {}};
    for (std::string& id : ids) {
      if (id != todo_id) result.reopened.push_back(std::move(id));
    }
    return Answer{std::move(result)};
  });
}

Result<std::vector<ReviewHistoryRow>> select_review_history(Connection& conn, std::int64_t window_start,
                                                            bool include_accepted,
                                                            std::optional<RadarFeedbackCursor> cursor,
                                                            std::string_view search) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto history,
      conn.prepare("WITH history AS (SELECT f.id, COALESCE(f.title, t.title) AS title, lower(trim(COALESCE("
                   "f.person_email, f.sender_email, t.person_email, (SELECT m.from_email FROM radar_messages m WHERE "
                   "m.is_from_me = 0 AND (m.thread_id = t.thread_id OR (t.thread_id IS NULL AND m.id = t.source_id)) "
                   "ORDER BY m.internal_date DESC, m.id DESC LIMIT 1)))) AS sender, CASE WHEN f.action IN ('accept', "
                   "'edit_accept') THEN 'accepted' ELSE COALESCE(f.reason, 'dismissed') END AS feedback, f.at, "
                   "f.revision, f.corrected_at FROM radar_todo_feedback f LEFT JOIN radar_todos t ON t.id = "
                   "f.todo_id WHERE f.action IN ('accept', 'edit_accept', 'dismiss') AND f.at >= ?1 AND (?2 OR "
                   "(f.action = 'dismiss' AND COALESCE(f.reason, '') != 'already_done')) AND (?3 IS NULL OR f.at < "
                   "?3 OR (f.at = ?3 AND f.id < ?4))) SELECT id, title, sender, feedback, at, revision, corrected_at "
                   "FROM history WHERE title IS NOT NULL AND (?5 = '' OR instr(lower(title), ?5) > 0 OR "
                   "instr(sender, ?5) > 0) ORDER BY at DESC, id DESC LIMIT 21"));
  TAVRIN_RETURN_IF_ERROR(history.bind(1, window_start));
  TAVRIN_RETURN_IF_ERROR(history.bind(2, include_accepted ? 1 : 0));
  if (cursor) {
    TAVRIN_RETURN_IF_ERROR(history.bind(3, cursor->at));
    TAVRIN_RETURN_IF_ERROR(history.bind(4, cursor->id));
  } else {
    TAVRIN_RETURN_IF_ERROR(history.bind_null(3));
    TAVRIN_RETURN_IF_ERROR(history.bind_null(4));
  }
  TAVRIN_RETURN_IF_ERROR(history.bind(5, search));
  return collect_rows<ReviewHistoryRow>(history, [](const Statement& row) {
    return database::read_record<ReviewHistoryRow>(
        row, TAVRIN_RECORD_FIELDS(id, title, sender, feedback, at, revision, corrected_at));
  });
}

Result<std::vector<SenderPreferenceRow>> list_sender_preferences(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(
      auto listed, conn.prepare("SELECT sender_email, mode, created_at FROM radar_todo_mutes ORDER BY sender_email"));
  return collect_rows<SenderPreferenceRow>(listed, [](const Statement& row) {
    return database::read_record<SenderPreferenceRow>(row, TAVRIN_RECORD_FIELDS(sender_email, mode, created_at));
  });
}

Result<std::unordered_set<std::string>> suggested_todo_ids(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto listed, conn.prepare("SELECT id FROM radar_todos WHERE status = 'suggested'"));
  TAVRIN_ASSIGN_OR_RETURN(auto ids, returned_ids(listed));
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

Result<std::vector<TodoSummaryRow>> todo_summary_rows(Connection& conn) {
  TAVRIN_ASSIGN_OR_RETURN(auto listed,
                          conn.prepare("SELECT id, kind, status, source_kind, due_at, snoozed_until FROM radar_todos"));
  return collect_rows<TodoSummaryRow>(listed, [](const Statement& row) {
    return database::read_record<TodoSummaryRow>(
        row, TAVRIN_RECORD_FIELDS(id, kind, status, source_kind, due_at, snoozed_until));
  });
}

Result<std::string> normalize_sender_email(std::string_view text) {
  std::string address = sender_normal_form(text);
  auto refuse = [] { return std::unexpected(Error(std::string(kInvalidSenderEmail))); };
  std::size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos)
    return refuse();
  if (address.size() >= 255) return refuse();
  for (std::size_t i = 0; i < address.size();) {
    std::size_t length = 1;
    std::optional<char32_t> c = decode_utf8_at(address, i, length);
    if (!c) return refuse();
    if (is_unicode_white_space(*c) || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) ||
        std::u32string_view(U"<>,;\"").find(*c) != std::u32string_view::npos)
      return refuse();
    i += length;
  }
  return address;
}

std::optional<LearnedSender> learned_sender(std::string_view email, std::uint32_t accepted, std::uint32_t dismissed,
                                            const std::unordered_set<std::string>& explicit_senders) {
  if (explicit_senders.contains(std::string(email)) || explicit_senders.contains(sender_normal_form(email)))
    return std::nullopt;
  std::string effect;
  std::uint64_t total = std::uint64_t{accepted} + dismissed;
  if (accepted == 0 && dismissed >= 3) {
    effect = "skip";
  } else if (total < 3) {
    return std::nullopt;
  } else if (static_cast<double>(accepted) / static_cast<double>(total) > 0.75) {
    effect = "more";
  } else if (static_cast<double>(accepted) / static_cast<double>(total) < 0.25) {
    effect = "fewer";
  } else {
    return std::nullopt;
  }
  return LearnedSender{std::string(email), accepted, dismissed, std::move(effect)};
}

std::string review_history_page_json(std::span<const ReviewHistoryRow> rows, AccountEpochs epochs) {
  constexpr std::size_t kPage = 20;
  std::span<const ReviewHistoryRow> shown = rows.first(std::min(rows.size(), kPage));
  std::string out = "{\"rows\":[";
  for (const ReviewHistoryRow& row : shown) {
    if (&row != shown.data()) out += ',';
    out += "{\"id\":" + std::to_string(row.id) + ",\"title\":" + answer_text(row.title) +
           ",\"senderEmail\":" + answer_text(optional_json(row.sender)) + ",\"feedback\":" +
           answer_text(row.feedback) + ",\"at\":" + std::to_string(row.at) +
           ",\"revision\":" + std::to_string(row.revision) +
           ",\"correctedAt\":" + answer_text(optional_json(row.corrected_at)) + "}";
  }
  out += "],\"nextCursor\":";
  if (rows.size() > kPage) {
    const ReviewHistoryRow& last = shown.back();
    out += "{\"at\":" + std::to_string(last.at) + ",\"id\":" + std::to_string(last.id) + "}";
  } else {
    out += "null";
  }
  return out + epochs_tail(epochs);
}

std::string sender_preferences_json(std::span<const SenderPreferenceRow> preferences,
                                    std::span<const LearnedSender> learned, AccountEpochs epochs) {
  std::string out = "{\"explicit\":[";
  for (std::size_t i = 0; i < preferences.size(); ++i) {
    const SenderPreferenceRow& row = preferences[i];
    if (i > 0) out += ',';
    out += "{\"email\":" + answer_text(row.sender_email) + ",\"mode\":" + answer_text(row.mode) +
           ",\"createdAt\":" + std::to_string(row.created_at) + "}";
  }
  out += "],\"learned\":[";
  for (std::size_t i = 0; i < learned.size(); ++i) {
    const LearnedSender& entry = learned[i];
    if (i > 0) out += ',';
    out += "{\"email\":" + answer_text(entry.email) + ",\"accepted\":" + std::to_string(entry.accepted) +
           ",\"dismissed\":" + std::to_string(entry.dismissed) + ",\"effect\":" + answer_text(entry.effect) +
           "}";
  }
  return out + "]" + epochs_tail(epochs);
}

nlohmann::json todo_summary_json(const TodoSummaryRow& row) {
  return {{"id", row.id},
          {"kind", row.kind},
          {"status", row.status},
          {"sourceKind", optional_json(row.source_kind)},
          {"dueAt", optional_json(row.due_at)},
          {"snoozedUntil", optional_json(row.snoozed_until)}};
}

}  // namespace tavrin::memory::radar::todos
